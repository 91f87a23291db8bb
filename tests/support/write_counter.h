// Counts how often a file is given new contents, whether it is written in place or written
// beside and renamed over it, by watching its directory with inotify. Opening the file for
// writing without changing it does not count.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

class WriteCounter {
public:
    // `name` is compared without regard to case, as DOS names are.
    WriteCounter(const std::filesystem::path& directory, std::string name);
    ~WriteCounter();
    WriteCounter(const WriteCounter&) = delete;
    WriteCounter& operator=(const WriteCounter&) = delete;

    int writes(); // new versions of the file seen so far

private:
    int fd_;
    std::string name_;
    bool modified_ = false;
    int count_ = 0;
};

} // namespace testing_support
