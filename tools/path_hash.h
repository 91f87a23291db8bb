// The command hash of the resident interpreter: where PATH searches found programs, remembered
// in memory that the resident shares with all its copies, so that a copy finds a program where
// an earlier copy found it with one look instead of a search of every PATH directory. As a
// shell's hash, an entry whose program is no longer there is dropped and the search made again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// From now on, what this process and its forks find is remembered for all of them.
void share_path_hash();

// Where a search that `key` names found its program, if one was remembered.
std::optional<std::string> hashed_path(std::string_view key);

// Remembers `path` for `key` (replacing what was, if anything); a key or path too long to keep,
// or a hash that is full, is not remembered.
void hash_path(std::string_view key, std::string_view path);

// Drops what was remembered for `key`, found to be no longer there.
void forget_path(std::string_view key);
