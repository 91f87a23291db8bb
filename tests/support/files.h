// Files and directories of the tests: reading a file whole, and a temporary directory of the
// test's own under TMPDIR (or /tmp), made fresh and taken away with everything in it.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// The whole content of the file at `path`, byte for byte; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// A new directory named after `prefix` in the temporary directory TMPDIR names (or /tmp);
// empty when none could be made.
std::filesystem::path make_temporary_directory(const std::string& prefix);

// A temporary directory that lives as long as this object.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const std::string& prefix);
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace testing_support
