// Shortening long texts for reports, at UTF-8 sequence boundaries so that the head and tail stay
// valid text.
#include "text/shortened.hpp"

#include <algorithm>
#include <string>

namespace text {

namespace {

bool is_continuation_byte(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U;
}

// The largest prefix length at most wanted that does not end inside a UTF-8 sequence.
std::size_t head_length(std::string_view text, std::size_t wanted) {
  std::size_t length = wanted;
  while (length > 0 && length < text.size() && is_continuation_byte(text[length])) {
    --length;
  }
  return length;
}

// The largest suffix length at most wanted that does not start inside a UTF-8 sequence.
std::size_t tail_length(std::string_view text, std::size_t wanted) {
  std::size_t start = text.size() - wanted;
  while (start < text.size() && is_continuation_byte(text[start])) {
    ++start;
  }
  return text.size() - start;
}

}  // namespace

std::string shortened(std::string_view text, std::uint64_t already_omitted) {
  if (already_omitted == 0 && text.size() <= report_text_limit) {
    return std::string(text);
  }
  const std::size_t half = report_text_limit / 2;
  const std::size_t head = head_length(text, std::min(half, text.size()));
  const std::size_t tail = tail_length(text, std::min(half, text.size() - head));
  const std::uint64_t not_shown = already_omitted + (text.size() - head - tail);
  std::string result;
  result.reserve(head + tail + 40);
  result.append(text.substr(0, head));
  result.append("\n[" + std::to_string(not_shown) + " bytes not shown]\n");
  result.append(text.substr(text.size() - tail));
  return result;
}

}  // namespace text
