// Rewriting a text code point by code point, for the escaping forms of reports and XML.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace text {

// The text view of bytes with every code point for which escape_of returns a non-empty text
// replaced by that text; the others keep their bytes.
std::string rewrite_code_points(std::string_view bytes,
                                const std::function<std::string(char32_t)>& escape_of);

// A code point as a visible escape: a backslash, u, and its lower-case hexadecimal in braces.
std::string unicode_escape(char32_t code_point);

// rewrite_code_points for forms whose escapes begin with a backslash (\u{hex}) while the
// backslash itself stands as itself (escape_of gives nothing for it): every run of backslashes
// of the text that stands before "u{", or before a character written as a backslash escape, is
// doubled, so that no text can pass for an escape. Read back, a run of 2n backslashes before
// "u{" stands for n backslashes and the letters "u{"; a run of 2n + 1 for n backslashes and an
// escape: \u{1b} is an escape, \\u{1b} the text "\u{1b}" itself.
std::string rewrite_unambiguously(std::string_view bytes,
                                  const std::function<std::string(char32_t)>& escape_of);

// The text view of bytes with every control character but line feed and tab (C0, DEL, C1) written
// as \u{hex}, unambiguously as above, so that a terminal shows the controls instead of obeying
// them.
std::string with_visible_controls(std::string_view bytes);

}  // namespace text
