// Captured bytes as text: UTF-8 with every maximal invalid subpart replaced by one U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// How many bytes the decoder is given at once. Its offsets are 32-bit, so longer texts (a
// capture may hold gigabytes) are decoded window by window; the result does not depend on it.
inline constexpr std::size_t decode_window_bytes = std::size_t{1} << 30;

// Decodes bytes as UTF-8, replacing each maximal invalid subpart by U+FFFD; never fails, and
// returns the input unchanged when it is valid UTF-8.
std::string text_view(std::string_view bytes);

// Whether bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The same two with a window of window_bytes (taken as at least 5), so that tests can put the
// joins between windows anywhere in a small text.
std::string text_view(std::string_view bytes, std::size_t window_bytes);
bool is_valid_utf8(std::string_view bytes, std::size_t window_bytes);

}  // namespace text
