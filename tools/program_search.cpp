// PATH lookup shared by the command interpreter stand-in, the sender adapter and the test caller.
#include "tools/program_search.h"

#include "tools/path_hash.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

// Finds a program by trying candidate names in each PATH directory or in one given directory, and
// can replace the process with the result. Every candidate passes the same test: a regular file
// with execute permission. The link /proc/self/exe identifies the running binary, both to
// recognise a path leading to it and to tell its directory.
bool is_executable_file(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// The file this process was started from, looked up once: a fork runs the same program, so the
// resident's copies have it from the resident.
static const struct stat& this_program()
{
    static const struct stat self = [] {
        struct stat info {};
        if (stat("/proc/self/exe", &info) != 0)
            info.st_ino = 0; // no file has it, so none is taken for this one
        return info;
    }();
    return self;
}

void know_this_program()
{
    this_program();
}

bool is_this_program(const std::string& path)
{
    struct stat other {};
    return this_program().st_ino != 0 && stat(path.c_str(), &other) == 0 &&
           this_program().st_dev == other.st_dev && this_program().st_ino == other.st_ino;
}

static std::string_view path_setting()
{
    const char* path = std::getenv("PATH");
    return path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
}

static std::vector<std::string> path_directories()
{
    std::string_view rest = path_setting();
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

static std::optional<std::string> search_path(const std::vector<std::string>& directories,
                                              const std::vector<std::string>& names)
{
    for (const std::string& directory : directories)
        if (std::optional<std::string> found = find_in_directory(directory, names))
            return found;
    return std::nullopt;
}

// What a search of PATH for `names` is remembered by; empty when PATH has a directory relative
// to the current one, as the search must then be made wherever the process is.
static std::string hash_key(const std::vector<std::string>& directories,
                            const std::vector<std::string>& names)
{
    if (!std::all_of(directories.begin(), directories.end(),
                     [](const std::string& directory) { return directory.starts_with('/'); }))
        return "";
    std::string key(path_setting());
    for (const std::string& name : names)
        key.append(1, '\0').append(name);
    return key;
}

std::optional<std::string> find_on_path(const std::vector<std::string>& names)
{
    const std::vector<std::string> directories = path_directories();
    const std::string key = hash_key(directories, names);
    if (key.empty())
        return search_path(directories, names);
    if (std::optional<std::string> hashed = hashed_path(key)) {
        if (is_executable_file(*hashed))
            return hashed;
        forget_path(key);
    }
    std::optional<std::string> found = search_path(directories, names);
    if (found)
        hash_path(key, *found);
    return found;
}

std::string own_directory()
{
    char self[PATH_MAX] = {};
    // readlink adds no terminating NUL, so the string is built from the returned length; on
    // failure it is empty and the result is ".".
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
    // The arguments are this function's own copy, so the pointers into them stay good throughout
    // the call.
    execv(path.c_str(), pointers_to(arguments).data());
}
