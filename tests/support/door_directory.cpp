// The node directory for process tests.

#include "tests/support/door_directory.h"
#include "tests/support/files.h"

#include "tests/support/process.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace testing_support {

// Builds a throwaway node from the example files, gives the environment to start the door in, and
// checks afterwards what the caller received and what the door left behind. SetUp fills door_dir
// but does not create got. The methods that change pages or DOOR.SYS work on the copies in
// door_dir, so they must run before the door reads them, and received files are compared with
// those same copies.
const std::string EXAMPLES = std::string(OMBREL_SOURCE_DIR) + "/examples";
const std::string INTRO_END = "Hit $ or q";

namespace {

const std::string PAGES[] = {"bbs.htm",  "horse.gif",   "second.htm",  "hyper.htm",
                             "bkg4.gif", "texture.htm", "myrrbkg.gif", "quit.htm"};
constexpr long DOOR_SYS_LINES = 52;

} // namespace

void DoorDirectory::SetUp()
{
    base = testing_support::make_temporary_directory("ombrel-line");
    // With an empty base the paths below would be relative to the test's working directory.
    ASSERT_FALSE(base.empty());
    door_dir = base / "door";
    got = base / "got";
    fs::create_directory(door_dir);
    for (const std::string& page : PAGES)
        fs::copy_file(EXAMPLES + "/" + page, door_dir / page);
    fs::copy_file(EXAMPLES + "/ombrel13.ini", door_dir / "ombrel13.ini");
    fs::copy_file(EXAMPLES + "/drop/pty/DOOR.SYS", door_dir / "DOOR.SYS");
}

void DoorDirectory::TearDown()
{
    fs::remove_all(base);
}

std::vector<std::string> DoorDirectory::environment(const std::vector<std::string>& more) const
{
    // The built tools come first in PATH, so they are found before system programs of the same
    // name.
    std::vector<std::string> env{"PATH=" + built("tools") + ":/usr/bin:/bin",
                                 "HOME=" + base.string(), "VPC_CONSOLE=none"};
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

void DoorDirectory::expect_received_whole(const std::vector<std::string>& names) const
{
    for (const std::string& name : names)
        EXPECT_EQ(read_file(got / name), read_file(door_dir / name)) << name;
    // A missing directory counts as no files, so an empty `names` also passes when nothing was
    // received. A name listed twice would make the counts differ.
    size_t files =
        fs::exists(got)
            ? size_t(std::distance(fs::directory_iterator(got), fs::directory_iterator()))
            : 0;
    EXPECT_EQ(files, names.size());
}

void DoorDirectory::make_images_a_kilobyte_or_two() const
{
    size_t size = 1100;
    for (const char* image : {"horse.gif", "bkg4.gif", "myrrbkg.gif"}) {
        std::string bytes(size, '\0');
        // The bytes depend on the index alone, so each run gives the same files: index 0 gives 0,
        // index 1 gives 239. The sizes are 1100, 1500 and 1900.
        for (size_t i = 0; i < size; ++i)
            bytes[i] = char((i * 2654435761u) >> 11);
        std::ofstream(door_dir / image, std::ios::binary) << bytes;
        size += 400;
    }
}

void DoorDirectory::expect_clean_transfers_in(const fs::path& child_log, size_t transfers) const
{
    const std::string text = read_file(child_log);
    size_t complete = 0;
    for (size_t at = text.find("Transfer complete"); at != std::string::npos;
         at = text.find("Transfer complete", at + 1))
        ++complete;
    EXPECT_EQ(complete, transfers) << text;
    for (const char* alarm : {"skipped", "ERROR", "Retry"})
        EXPECT_EQ(text.find(alarm), std::string::npos) << alarm << " in:\n" << text;
}

void DoorDirectory::set_drop_file_line(size_t number, const std::string& text) const
{
    std::istringstream lines(read_file(door_dir / "DOOR.SYS"));
    std::string rewritten;
    size_t at = 0;
    // getline drops the line feed but keeps the carriage return, so the other lines keep their
    // endings and the new text needs its own "\r". A number past the last line replaces nothing.
    for (std::string line; std::getline(lines, line);)
        rewritten += (++at == number ? text + "\r" : line) + "\n";
    std::ofstream(door_dir / "DOOR.SYS", std::ios::binary) << rewritten;
}

bool DoorDirectory::drop_file_rewritten() const
{
    return drop_file_rewritten_in(door_dir);
}

bool DoorDirectory::drop_file_rewritten_in(const std::filesystem::path& node) const
{
    std::string now = read_file(node / "DOOR.SYS");
    // Counting line feeds tells a complete file from one cut short, which would also differ from
    // the example.
    return now != read_file(EXAMPLES + "/drop/pty/DOOR.SYS") &&
           std::count(now.begin(), now.end(), '\n') == DOOR_SYS_LINES;
}

} // namespace testing_support
