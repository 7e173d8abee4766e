// The text view of captured bytes: UTF-8 decoding that never fails.
//
// ICU consumes exactly one maximal subpart of an ill-formed sequence at a time, which is the unit
// the Unicode Standard recommends replacing by one U+FFFD; valid code points are copied through
// as their original bytes, so valid input comes back unchanged.
#include "text/text_view.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "utf8_walk.hpp"

namespace text {

namespace {

// How many bytes at the start are ASCII, looked at eight at a time: a flooded capture of tens of
// MiB is most often plain ASCII, and this passes over it far sooner than the walk does.
std::size_t ascii_prefix_length(std::string_view bytes) {
  constexpr std::uint64_t high_bits = 0x8080808080808080U;
  std::size_t at = 0;
  for (std::uint64_t word = 0; at + sizeof word <= bytes.size(); at += sizeof word) {
    std::memcpy(&word, bytes.data() + at, sizeof word);
    if ((word & high_bits) != 0) {
      break;
    }
  }
  while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) < 0x80U) {
    ++at;
  }
  return at;
}

}  // namespace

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

// An ASCII byte is a whole sequence of its own, so the walk can start at the first byte that is
// not one and still see every sequence as a walk over the whole text would.
bool is_valid_utf8(std::string_view bytes) {
  return is_valid_utf8(bytes.substr(ascii_prefix_length(bytes)), decode_window_bytes);
}

}  // namespace text
