// The text view of captured bytes: UTF-8 decoding that never fails.
//
// ICU consumes exactly one maximal subpart of an ill-formed sequence at a time, which is the unit
// the Unicode Standard recommends replacing by one U+FFFD; valid code points are copied through
// as their original bytes, so valid input comes back unchanged.
#include "text/text_view.hpp"

#include <string>
#include <string_view>

#include "utf8_walk.hpp"

namespace text {

std::string text_view(std::string_view bytes, std::size_t window_bytes) {
  std::string decoded;
  decoded.reserve(bytes.size());
  walk_utf8(bytes, window_bytes, [&decoded](std::int32_t code_point, std::string_view sequence) {
    decoded.append(code_point < 0 ? replacement_character : sequence);
  });
  return decoded;
}

bool is_valid_utf8(std::string_view bytes, std::size_t window_bytes) {
  bool valid = true;
  walk_utf8(bytes, window_bytes, [&valid](std::int32_t code_point, std::string_view) {
    valid = valid && code_point >= 0;
  });
  return valid;
}

std::string text_view(std::string_view bytes) {
  return text_view(bytes, decode_window_bytes);
}

bool is_valid_utf8(std::string_view bytes) {
  return is_valid_utf8(bytes, decode_window_bytes);
}

}  // namespace text
