// Finding a helper program from where the door's own program is, so that neither a build tree
// nor an installed door needs any PATH change. OMBREL_HELPERS_FROM_BIN is the libexec
// directory as the install lays it out, relative to the directory the door is installed in.

#include "vpc/host/helpers.h"

#include <filesystem>
#include <unistd.h>

namespace vpc::host {

namespace {

const char* const HELPER_DIRECTORIES[] = {".", "tools", "../tools", OMBREL_HELPERS_FROM_BIN};

} // namespace

std::string find_helper(const std::string& name, std::string& looked_in)
{
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    looked_in.clear();
    for (const char* relative : HELPER_DIRECTORIES) {
        std::filesystem::path directory =
            std::filesystem::weakly_canonical(self.parent_path() / relative, ec);
        std::filesystem::path candidate = directory / name;
        if (access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate, ec))
            return candidate.string();
        looked_in += (looked_in.empty() ? "" : ", ") + directory.string();
    }
    return "";
}

} // namespace vpc::host
