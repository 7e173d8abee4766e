// Searching and showing a captured stream without making its whole text view.
#include "text/captured_text.hpp"

#include <algorithm>
#include <string>

#include "text/shortened.hpp"
#include "text/text_view.hpp"
#include "utf8_walk.hpp"

namespace text {

namespace {

// The bytes of one walked sequence in the text view: its own when valid, U+FFFD's when not.
std::size_t view_bytes_of(std::int32_t code_point, std::string_view sequence) {
  return code_point < 0 ? replacement_character.size() : sequence.size();
}

// Whether a search over the bytes finds needle exactly where the text view holds it: it must be
// valid UTF-8 and hold no U+FFFD, which stands for bytes of another kind.
bool searchable_in_bytes(std::string_view needle) {
  return is_valid_utf8(needle) && needle.find(replacement_character) == std::string_view::npos;
}

// Where needle first occurs in the text view of bytes, counted in the view's bytes, or npos;
// decodes a window at a time, for needles the bytes cannot be searched for.
std::size_t find_in_view(std::string_view bytes, std::string_view needle) {
  if (needle.empty()) {
    return 0;
  }
  std::string window;  // the view from window_start on
  std::size_t window_start = 0;
  std::size_t found = std::string::npos;
  walk_utf8(bytes, decode_window_bytes, [&](std::int32_t code_point, std::string_view sequence) {
    if (found != std::string::npos) {
      return;
    }
    window.append(code_point < 0 ? replacement_character : sequence);
    if (window.size() < 2 * needle.size() + longest_sequence_bytes) {
      return;
    }
    if (const auto at = window.find(needle); at != std::string::npos) {
      found = window_start + at;
      return;
    }
    const std::size_t dropped = window.size() - (needle.size() - 1);
    window.erase(0, dropped);
    window_start += dropped;
  });
  if (found == std::string::npos) {
    if (const auto at = window.find(needle); at != std::string::npos) {
      found = window_start + at;
    }
  }
  return found;
}

// Where needle first occurs in the text view of bytes, in the view's bytes, or npos.
std::size_t find_in(std::string_view bytes, std::string_view needle) {
  if (!searchable_in_bytes(needle)) {
    return find_in_view(bytes, needle);
  }
  const auto at = bytes.find(needle);
  return at == std::string_view::npos ? at : text_view_length(bytes.substr(0, at));
}

// How many bytes of the start of bytes have a text view of at most max_view bytes and end
// between two sequences.
std::size_t head_within(std::string_view bytes, std::size_t max_view) {
  std::size_t taken = 0;
  std::size_t view = 0;
  bool full = false;
  walk_utf8(bytes.substr(0, max_view + longest_sequence_bytes), decode_window_bytes,
            [&](std::int32_t code_point, std::string_view sequence) {
              full = full || view + view_bytes_of(code_point, sequence) > max_view;
              if (!full) {
                view += view_bytes_of(code_point, sequence);
                taken += sequence.size();
              }
            });
  return taken;
}

// Where the shortest end of bytes starts whose text view has at most max_view bytes and starts
// a sequence.
std::size_t tail_within(std::string_view bytes, std::size_t max_view) {
  std::size_t start = walk_resumes_at(bytes, bytes.size() - std::min(bytes.size(), max_view));
  std::size_t view = text_view_length(bytes.substr(start));
  if (view <= max_view) {
    return start;
  }
  walk_utf8(bytes.substr(start), decode_window_bytes,
            [&](std::int32_t code_point, std::string_view sequence) {
              if (view > max_view) {
                view -= view_bytes_of(code_point, sequence);
                start += sequence.size();
              }
            });
  return start;
}

}  // namespace

std::size_t text_view_length(std::string_view bytes) {
  if (is_valid_utf8(bytes)) {
    return bytes.size();
  }
  std::size_t length = 0;
  walk_utf8(bytes, decode_window_bytes, [&](std::int32_t code_point, std::string_view sequence) {
    length += view_bytes_of(code_point, sequence);
  });
  return length;
}

CapturedText::CapturedText(std::string kept, std::size_t seam, std::uint64_t omitted)
    : kept_(std::move(kept)),
      seam_(omitted == 0 ? kept_.size() : std::min(seam, kept_.size())),
      omitted_(omitted) {}

std::string_view CapturedText::head() const {
  return std::string_view(kept_).substr(0, seam_);
}

std::string_view CapturedText::tail() const {
  return std::string_view(kept_).substr(seam_);
}

bool CapturedText::contains(std::string_view needle) const {
  return find(needle) != std::string::npos;
}

std::size_t CapturedText::find(std::string_view needle) const {
  if (const auto in_head = find_in(head(), needle); in_head != std::string::npos) {
    return in_head;
  }
  if (tail().empty()) {
    return std::string::npos;
  }
  const auto in_tail = find_in(tail(), needle);
  return in_tail == std::string::npos ? in_tail : text_view_length(head()) + in_tail;
}

std::string CapturedText::shown() const {
  const std::size_t half = report_text_limit / 2;
  const auto whole = head();
  if (omitted_ == 0 && whole.size() <= report_text_limit &&
      text_view_length(whole) <= report_text_limit) {
    return text_view(whole);
  }
  // With nothing left out the one text is cut in two, as a capture's head and tail.
  const auto first = whole;
  const auto last = omitted_ == 0 ? whole : tail();
  const std::size_t head_shown = head_within(first, half);
  const std::size_t tail_start = tail_within(last, half);
  const std::uint64_t not_shown =
      omitted_ == 0 ? tail_start - head_shown : omitted_ + (first.size() - head_shown) + tail_start;
  return text_view(first.substr(0, head_shown)) + "\n[" + std::to_string(not_shown) +
         " bytes not shown]\n" + text_view(last.substr(tail_start));
}

}  // namespace text
