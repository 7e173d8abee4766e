// The text view of captured bytes: UTF-8 decoding that never fails.
//
// ICU's U8_NEXT_OR_FFFD consumes exactly one maximal subpart of an ill-formed sequence at a time
// and yields U+FFFD for it, which is the substitution the Unicode Standard recommends; valid code
// points are copied through as their original bytes, so valid input comes back unchanged.
#include "text/text_view.hpp"

#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace text {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The bytes as ICU's macros read them.
const std::uint8_t* as_bytes(std::string_view bytes) {
  return reinterpret_cast<const std::uint8_t*>(bytes.data());
}

// The length of bytes as ICU's 32-bit offsets; captures beyond 2 GiB are not expected.
std::int32_t length_of(std::string_view bytes) {
  return static_cast<std::int32_t>(bytes.size());
}

}  // namespace

std::string text_view(std::string_view bytes) {
  std::string decoded;
  decoded.reserve(bytes.size());
  const std::int32_t length = length_of(bytes);
  std::int32_t offset = 0;
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 code_point = 0;
    U8_NEXT_OR_FFFD(as_bytes(bytes), offset, length, code_point);
    const auto consumed = static_cast<std::size_t>(offset - start);
    const std::string_view sequence = bytes.substr(static_cast<std::size_t>(start), consumed);
    const bool replaced = code_point == 0xFFFD && sequence != replacement_character;
    decoded.append(replaced ? replacement_character : sequence);
  }
  return decoded;
}

bool is_valid_utf8(std::string_view bytes) {
  const std::int32_t length = length_of(bytes);
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 code_point = 0;
    U8_NEXT(as_bytes(bytes), offset, length, code_point);
    if (code_point < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace text
