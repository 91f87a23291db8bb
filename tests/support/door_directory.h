// A node as a BBS sets one up for the built door: a temporary base directory holding the door's
// directory (the example pages, settings file and a DOOR.SYS for COM1 at 38400) and the
// directory the caller receives into, with the environment the door is started in.
#pragma once

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

extern const std::string EXAMPLES;  // the example door directory in the source tree
extern const std::string INTRO_END; // the last text of the intro the caller waits for

class DoorDirectory : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // PATH with the built tools, HOME in the base directory, no console; then `more`.
    std::vector<std::string> environment(const std::vector<std::string>& more = {}) const;
    // Every file the caller received is whole, and nothing else arrived.
    void expect_received_whole(const std::vector<std::string>& names) const;
    // Line `number` (1-based) of DOOR.SYS replaced by `text`.
    void set_drop_file_line(size_t number, const std::string& text) const;
    // DOOR.SYS was written back at the door's end: changed, and all of its 52 lines.
    bool drop_file_rewritten() const;
    bool drop_file_rewritten_in(const std::filesystem::path& node) const; // the same there
    // The three images made a kilobyte or two each, the size at which a sender that falls a
    // reply behind the receiver reports a whole file as failed.
    void make_images_a_kilobyte_or_two() const;
    // The child log of a session holds `transfers` good transfers and no word of a failure.
    void expect_clean_transfers_in(const std::filesystem::path& child_log, size_t transfers) const;

    std::filesystem::path base, door_dir, got;
};

} // namespace testing_support
