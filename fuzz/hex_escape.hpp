// Reads the digits of a \u{hex} escape back, for the fuzz targets of the forms that write them.
#pragma once

#include <cstddef>
#include <string_view>

#include "check.hpp"

namespace fuzz {

// Reads the lower-case hexadecimal digits that stand at form[at] up to a closing brace, at most
// most_digits of them, and advances at past the brace.
inline char32_t read_hex_digits(std::string_view form, std::size_t& at, std::size_t most_digits) {
  char32_t code_point = 0;
  std::size_t digits = 0;
  for (; at < form.size() && form[at] != '}'; ++at, ++digits) {
    const char digit = form[at];
    const bool decimal = digit >= '0' && digit <= '9';
    require(decimal || (digit >= 'a' && digit <= 'f'), "\\u{} holds lower-case hex digits");
    code_point = code_point * 16 + static_cast<char32_t>(decimal ? digit - '0' : digit - 'a' + 10);
  }
  require(at < form.size() && digits >= 1 && digits <= most_digits,
          "\\u{} holds as many digits as its code point needs");
  ++at;
  return code_point;
}

}  // namespace fuzz
