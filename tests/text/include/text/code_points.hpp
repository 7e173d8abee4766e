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

// text with every backslash doubled that stands before "u{", directly or through more
// backslashes, so that a \u{hex} escape written afterwards cannot be taken for the same letters
// already in the text: \u{1b} is an escape, \\u{1b} the text "\u{1b}" itself.
std::string mark_escape_lookalikes(std::string_view text);

// The text view of bytes with every control character but line feed and tab (C0, DEL, C1) written
// as \u{hex}, and escape lookalikes marked as above, so that a terminal shows the controls instead
// of obeying them.
std::string with_visible_controls(std::string_view bytes);

}  // namespace text
