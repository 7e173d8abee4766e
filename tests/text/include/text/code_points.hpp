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

}  // namespace text
