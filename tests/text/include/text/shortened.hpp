// Long texts as a report shows them: whole up to a limit, else their head, a line that says how
// many bytes are not shown, and their tail, so that a tool that floods its output cannot make a
// report of gigabytes while what it wrote last (often the clue) stays visible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

// The most bytes of one text that a report shows whole.
constexpr std::size_t report_text_limit = std::size_t{1} << 20;

// text unchanged when it fits report_text_limit and nothing was left out before; otherwise its
// first and last report_text_limit / 2 bytes (cut back to whole UTF-8 sequences) around the line
// "\n[N bytes not shown]\n", where N counts the bytes cut here plus already_omitted, those that
// were left out of text before it got here (by a bounded capture, say). A text that fits but had
// bytes left out is split in its middle, where a capture that keeps a head and a tail of one size
// left them out.
std::string shortened(std::string_view text, std::uint64_t already_omitted = 0);

// A text that is shortened while it is built: appending keeps at most a few MiB whatever the
// length of the whole, and str() gives exactly what shortened() would give for everything
// appended. For reports built from what a tool left (its spool, its files), which may be far
// larger than what a report can show.
class ShortenedText {
 public:
  void append(std::string_view piece);

  // shortened() of everything appended.
  std::string str() const;

 private:
  std::string whole_;         // everything appended, while it fits report_text_limit
  std::string head_;          // the first bytes appended, enough to cut the head as shortened()
  std::string tail_;          // the last bytes appended, enough to cut the tail; may hold more
  std::uint64_t length_ = 0;  // how many bytes were appended in all
};

// The length of the longest prefix of text of at most max_bytes that does not end inside a UTF-8
// sequence. It is at most three bytes shorter than max_bytes: bytes that are not UTF-8 at all are
// cut where they stand.
std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes);

}  // namespace text
