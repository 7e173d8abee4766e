// Shortening long texts for reports. The cuts move back to the start of a UTF-8 sequence, so that
// the head and the tail stay valid text; they move at most three bytes, the most a sequence has
// after its lead byte, so bytes that are not UTF-8 at all are still cut where they were meant to
// be.
#include "text/shortened.hpp"

#include <algorithm>
#include <string>

namespace text {

namespace {

// The most continuation bytes that follow one lead byte.
constexpr std::size_t most_continuation_bytes = 3;

bool is_continuation_byte(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U;
}

// Where a UTF-8 sequence starts at offset or up to three bytes after it; offset when none does.
std::size_t sequence_start_at_or_after(std::string_view text, std::size_t offset) {
  for (std::size_t ahead = 0; ahead <= most_continuation_bytes && offset + ahead <= text.size();
       ++ahead) {
    const std::size_t at = offset + ahead;
    if (at == text.size() || !is_continuation_byte(text[at])) {
      return at;
    }
  }
  return offset;
}

}  // namespace

std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes) {
  const std::size_t wanted = std::min(max_bytes, text.size());
  for (std::size_t back = 0; back <= most_continuation_bytes && back <= wanted; ++back) {
    const std::size_t at = wanted - back;
    if (at == text.size() || !is_continuation_byte(text[at])) {
      return at;
    }
  }
  return wanted;
}

std::string shortened(std::string_view text, std::uint64_t already_omitted) {
  if (already_omitted == 0 && text.size() <= report_text_limit) {
    return std::string(text);
  }
  // A text that fits but lost bytes before (a capture keeps its head and its tail) is shown whole,
  // with the line in its middle, where those bytes were.
  const bool fits = text.size() <= report_text_limit;
  const std::size_t half = report_text_limit / 2;
  const std::size_t head = utf8_prefix_length(text, fits ? text.size() / 2 : half);
  const std::size_t tail_start = fits ? head : sequence_start_at_or_after(text, text.size() - half);
  const std::uint64_t not_shown = already_omitted + (tail_start - head);
  std::string result;
  result.reserve(head + (text.size() - tail_start) + 40);
  result.append(text.substr(0, head));
  result.append("\n[" + std::to_string(not_shown) + " bytes not shown]\n");
  result.append(text.substr(tail_start));
  return result;
}

namespace {

// How many bytes each end keeps beyond the half it shows: the cuts look up to three bytes past
// the half for the start of a sequence.
constexpr std::size_t kept_per_end = report_text_limit / 2 + most_continuation_bytes + 1;

}  // namespace

void ShortenedText::append(std::string_view piece) {
  length_ += piece.size();
  if (length_ <= report_text_limit) {
    whole_.append(piece);
  } else if (!whole_.empty()) {
    whole_.clear();
    whole_.shrink_to_fit();
  }
  if (head_.size() < kept_per_end) {
    head_.append(piece.substr(0, kept_per_end - head_.size()));
  }
  // The tail keeps its last kept_per_end bytes, trimmed only once it holds twice that, so that
  // appending small pieces costs no more than copying them.
  tail_.append(piece.size() > kept_per_end ? piece.substr(piece.size() - kept_per_end) : piece);
  if (tail_.size() > 2 * kept_per_end) {
    tail_.erase(0, tail_.size() - kept_per_end);
  }
}

std::string ShortenedText::str() const {
  if (length_ <= report_text_limit) {
    return whole_;
  }
  const std::size_t half = report_text_limit / 2;
  const std::size_t head = utf8_prefix_length(head_, half);
  const std::size_t tail_start = sequence_start_at_or_after(tail_, tail_.size() - half);
  const std::size_t tail = tail_.size() - tail_start;
  std::string result;
  result.reserve(head + tail + 40);
  result.append(head_, 0, head);
  result.append("\n[" + std::to_string(length_ - head - tail) + " bytes not shown]\n");
  result.append(tail_, tail_start);
  return result;
}

}  // namespace text
