// The code-point walk shared by every escaping form: each maximal invalid subpart reaches the
// escape as U+FFFD, so the escapes only ever see Unicode scalar values, as in the text view.
#include "text/code_points.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "text/text_view.hpp"
#include "utf8_walk.hpp"

namespace text {

std::string rewrite_code_points(std::string_view bytes,
                                const std::function<std::string(char32_t)>& escape_of) {
  std::string rewritten;
  rewritten.reserve(bytes.size());
  walk_utf8(bytes, decode_window_bytes, [&](std::int32_t code_point, std::string_view sequence) {
    const bool valid = code_point >= 0;
    const std::string escape = escape_of(valid ? static_cast<char32_t>(code_point) : U'\uFFFD');
    if (!escape.empty()) {
      rewritten += escape;
    } else {
      rewritten.append(valid ? sequence : replacement_character);
    }
  });
  return rewritten;
}

std::string unicode_escape(char32_t code_point) {
  return fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
}

namespace {

// text with every run of backslashes doubled that stands before "u{".
std::string mark_escape_lookalikes(std::string_view text) {
  std::string marked;
  marked.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t run_end = text.find_first_not_of('\\', at);
    if (run_end == at) {
      marked += text[at++];
      continue;
    }
    const std::size_t end = run_end == std::string_view::npos ? text.size() : run_end;
    const bool before_lookalike = text.substr(end).starts_with("u{");
    marked.append((end - at) * (before_lookalike ? 2 : 1), '\\');
    at = end;
  }
  return marked;
}

}  // namespace

std::string rewrite_unambiguously(std::string_view bytes,
                                  const std::function<std::string(char32_t)>& escape_of) {
  const std::string marked = mark_escape_lookalikes(bytes);
  std::string rewritten;
  rewritten.reserve(marked.size());
  // The backslashes seen since the last other character: how many to write depends on whether
  // what follows them is written as a backslash escape.
  std::size_t backslashes = 0;
  walk_utf8(marked, decode_window_bytes, [&](std::int32_t code_point, std::string_view sequence) {
    if (code_point == '\\') {
      ++backslashes;
      return;
    }
    const bool valid = code_point >= 0;
    const std::string escape = escape_of(valid ? static_cast<char32_t>(code_point) : U'\uFFFD');
    rewritten.append(backslashes * (escape.starts_with('\\') ? 2 : 1), '\\');
    backslashes = 0;
    if (!escape.empty()) {
      rewritten += escape;
    } else {
      rewritten.append(valid ? sequence : replacement_character);
    }
  });
  rewritten.append(backslashes, '\\');
  return rewritten;
}

std::string with_visible_controls(std::string_view bytes) {
  return rewrite_unambiguously(bytes, [](char32_t code_point) {
    const bool control = code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
    return control && code_point != '\n' && code_point != '\t' ? unicode_escape(code_point)
                                                               : std::string();
  });
}

}  // namespace text
