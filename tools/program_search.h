// Finding programs on the Linux PATH, the way the tools need it: the first directory that holds
// any of several candidate names wins, so a DOS-style name and its lower-case form are looked up
// together, directory by directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The full path of the first executable regular file named by one of `names` in the PATH
// directories, trying every name in each directory before the next one; an empty PATH entry is
// the current directory.
std::optional<std::string> find_on_path(const std::vector<std::string>& names);

// The same in one directory only.
std::optional<std::string> find_in_directory(const std::string& directory,
                                             const std::vector<std::string>& names);

// The directory this program itself was started from.
std::string own_directory();

// True when `path` is the very file this process was started from.
bool is_this_program(const std::string& path);

// Looks up which file that is now, for this process and every fork of it after.
void know_this_program();

// True when `path` is a regular file this process may execute.
bool is_executable_file(const std::string& path);

// The argv (or envp) of `texts`: a pointer to each, then a null one. They stay valid while
// `texts` does and is not changed.
std::vector<char*> pointers_to(std::vector<std::string>& texts);

// Replaces this process with the program at `path`, given `arguments` (argv[0] first); returns
// only when that fails, with errno set.
void exec_program(const std::string& path, std::vector<std::string> arguments);
