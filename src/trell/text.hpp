// Small text helpers shared by the spool and the context: markup escaping, UTF-8 validation and
// UTC time stamps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trell {

// Escapes &, <, >, " and ' so that the result can stand as element content or as a quoted
// attribute value without closing or opening anything.
std::string escape_markup(std::string_view text);

// Escapes &, < and > only, for text that must not open or close markup but keeps its quotes.
std::string escape_markup_text(std::string_view text);

// True when `bytes` is well-formed UTF-8: no overlong forms, surrogates or code points past
// U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The instant `seconds` after 1970-01-01 as ISO 8601 in UTC, for example 2026-12-20T01:25:13Z.
std::string iso8601_utc(std::int64_t seconds);

}  // namespace trell
