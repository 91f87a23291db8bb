// Writing to the non-blocking descriptors of the test caller (the line, rz's input) without
// ever waiting forever.
#pragma once

#include <string_view>

// Writes all of `bytes`, waiting at most `timeout_ms` whenever the descriptor is full; false
// when it fails or stays full.
bool write_all(int fd, std::string_view bytes, int timeout_ms);

// Makes the descriptor non-blocking; false when that fails.
bool make_non_blocking(int fd);
