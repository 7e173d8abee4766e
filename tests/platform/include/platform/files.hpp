// Whole-file reads and writes that fail with the operating system's own error, so a report can
// show exactly what the system said ("Permission denied (os error 13)").
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The largest file read_file reads: far above any file the tool writes, yet small enough that a
// file the tool under test left growing, or a link to an endless device, cannot exhaust memory.
constexpr std::size_t read_limit_bytes = std::size_t{64} << 20;

// Creates the file (mode 0644 before the umask) or empties it, then makes bytes its whole
// content. Throws std::system_error with the failing call's errno.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Every byte of the regular file at path (a symbolic link is followed). Never blocks on what is
// not a regular file and never reads more than read_limit_bytes + 1 bytes. Throws
// std::system_error with the failing call's errno, or with EISDIR for a directory, ENXIO for
// anything else that is not a regular file (a FIFO, a device, a socket) and EFBIG for a file
// larger than read_limit_bytes, even one that grows while it is read.
std::string read_file(const std::filesystem::path& path);

}  // namespace platform
