// The one UTF-8 walk under the text view, the validity test and the escaping forms.
//
// ICU's U8_NEXT_OR_FFFD takes 32-bit offsets and lengths, so a text of 2 GiB or more cannot be
// handed to it whole. The walk gives it windows of at most window_bytes instead. A sequence ICU
// reads is at most four bytes long, so a window is only read up to four bytes before its end
// unless it is the text's last: every sequence then starts and ends inside one window, and the
// walk yields exactly what one pass over the whole text would.
#pragma once

#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace text {

// U+FFFD, what the text view puts for each maximal invalid subpart.
inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The longest sequence, whole or a maximal invalid subpart, that ICU reads at once.
inline constexpr std::size_t longest_sequence_bytes = 4;

// Calls visit(code_point, sequence) for each sequence of bytes in order: code_point is the scalar
// value of a well-formed sequence, or a negative value for one maximal invalid subpart; sequence
// is its bytes. window_bytes is taken as at least longest_sequence_bytes + 1, so that every window
// moves the walk on, and at most what ICU's int32 lengths hold.
template <class Visit>
void walk_utf8(std::string_view bytes, std::size_t window_bytes, Visit&& visit) {
  constexpr std::size_t largest_window = std::numeric_limits<std::int32_t>::max();
  window_bytes = std::clamp(window_bytes, longest_sequence_bytes + 1, largest_window);
  std::size_t window_start = 0;
  while (window_start < bytes.size()) {
    const std::size_t window_length = std::min(window_bytes, bytes.size() - window_start);
    const bool last_window = window_start + window_length == bytes.size();
    const auto length = static_cast<std::int32_t>(window_length);
    const std::int32_t read_until =
        last_window ? length : length - static_cast<std::int32_t>(longest_sequence_bytes);
    const auto* units = reinterpret_cast<const std::uint8_t*>(bytes.data() + window_start);
    std::int32_t offset = 0;
    while (offset < read_until) {
      const std::int32_t start = offset;
      UChar32 code_point = 0;
      U8_NEXT(units, offset, length, code_point);
      visit(code_point, bytes.substr(window_start + static_cast<std::size_t>(start),
                                     static_cast<std::size_t>(offset - start)));
    }
    window_start += static_cast<std::size_t>(offset);
  }
}

// The first offset at or after offset from which a walk yields the sequences that a walk from
// the start yields from there on: a byte that is no continuation byte always starts a sequence,
// and no sequence holds more than three continuation bytes, so the third continuation byte in a
// row after offset does too. Lets a text be walked in pieces, or from near its end.
inline std::size_t walk_resumes_at(std::string_view bytes, std::size_t offset) {
  const std::size_t last = std::min(bytes.size(), offset + longest_sequence_bytes - 1);
  for (std::size_t at = offset; at < last; ++at) {
    if ((static_cast<unsigned char>(bytes[at]) & 0xC0U) != 0x80U) {
      return at;
    }
  }
  return last;
}

}  // namespace text
