// Whole-file reads and writes that fail with the operating system's own error, so a report can
// show exactly what the system said ("Permission denied (os error 13)").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Creates the file (mode 0644 before the umask) or empties it, then makes bytes its whole
// content. Throws std::system_error with the failing call's errno.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Every byte of the file. Throws std::system_error with the failing call's errno.
std::string read_file(const std::filesystem::path& path);

}  // namespace platform
