// The directory a fuzz target works in: made under TMPDIR (or /tmp) when the run starts and
// removed with everything in it when the run ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz_support {

inline std::filesystem::path& work_directory()
{
    static std::filesystem::path directory;
    return directory;
}

inline void remove_work_directory()
{
    std::error_code ec;
    std::filesystem::remove_all(work_directory(), ec);
}

// Makes the directory once, named after the target; the process's exit removes it.
inline const std::filesystem::path& make_work_directory(const char* target)
{
    if (work_directory().empty()) {
        const char* tmpdir = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/" + target + "-XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        work_directory() = pattern;
        std::atexit(remove_work_directory);
    }
    return work_directory();
}

} // namespace fuzz_support
