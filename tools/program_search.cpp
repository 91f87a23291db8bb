// PATH lookup shared by the command interpreter stand-in, the sender adapter and the test caller.
#include "tools/program_search.h"

#include <climits>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

bool is_executable_file(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

bool is_this_program(const std::string& path)
{
    struct stat self {
    }, other{};
    return stat("/proc/self/exe", &self) == 0 && stat(path.c_str(), &other) == 0 &&
           self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

static std::vector<std::string> path_directories()
{
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::vector<std::string> directories;
    while (true) {
        const size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        directories.emplace_back(entry.empty() ? "." : entry);
        if (colon == std::string_view::npos)
            return directories;
        rest.remove_prefix(colon + 1);
    }
}

std::optional<std::string> find_in_directory(const std::string& directory,
                                             const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        std::string candidate = directory + "/" + name;
        if (is_executable_file(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> find_on_path(const std::vector<std::string>& names)
{
    for (const std::string& directory : path_directories())
        if (std::optional<std::string> found = find_in_directory(directory, names))
            return found;
    return std::nullopt;
}

std::string own_directory()
{
    char self[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, length > 0 ? size_t(length) : 0);
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::vector<char*> pointers_to(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

void exec_program(const std::string& path, std::vector<std::string> arguments)
{
    execv(path.c_str(), pointers_to(arguments).data());
}
