// Captured bytes as text: UTF-8 with every maximal invalid subpart replaced by one U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Decodes bytes as UTF-8, replacing each maximal invalid subpart by U+FFFD; never fails, and
// returns the input unchanged when it is valid UTF-8.
std::string text_view(std::string_view bytes);

// Whether bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace text
