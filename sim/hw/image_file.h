// The host file behind a device's medium (an SD card's blocks, a disc's sectors): opened once
// for the run and locked against a second one that would write it (an exclusive lock
// read-write, a shared one read-only).  Each device states its own size rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// Opens a regular, non-empty file and locks it; the descriptor and the size, or -1 with the
// reason in `error` ("PATH: why": missing, not a regular file, locked, empty).
int open_image_file(const std::string &path, bool read_only, uint64_t &size, std::string &error);

// A whole read at a byte offset; what lies past the end of a file cut short meanwhile reads 0.
// false on a host I/O failure.
bool read_image_file(int fd, uint64_t offset, void *buf, size_t len);

} // namespace sim
