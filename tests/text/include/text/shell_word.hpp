// A text as one word for a POSIX shell, whatever it holds.
#pragma once

#include <string>
#include <string_view>

namespace text {

// The text between single quotes, each single quote in it written '\'' (close, an escaped quote,
// open again), so that the shell reads it back byte for byte.
inline std::string shell_word(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += R"('\'')";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace text
