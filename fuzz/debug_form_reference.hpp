// Which characters the debug form shows as themselves and how it writes the others, stated apart
// from the code that writes it: category by category of ICU's general categories (u_charType,
// not the category masks the debug form uses), and the six short escapes. The debug-form fuzzer
// and the debug form's unit test take their expectations from here.
#pragma once

#include <unicode/uchar.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fuzz {

// Whether a report shows the code point as itself inside a quoted text, leaving aside the quote
// and the backslash, which take a backslash before them.
inline bool shows_as_itself(char32_t code_point) {
  if (code_point == U' ') {
    return true;
  }
  switch (static_cast<UCharCategory>(u_charType(static_cast<UChar32>(code_point)))) {
    // Letters, digits and numbers, punctuation and symbols of every script are visible.
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    // Marks fuse with what stands before them (the opening quote, say).
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    // Separators other than the blank are invisible or break the line.
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    // Controls, format characters, surrogates, private use and unassigned code points show
    // nothing a reader could name.
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return false;
    default:
      break;
  }
  return false;
}

// The short escape of the code point, for the six characters that have one.
inline std::optional<std::string_view> short_escape(char32_t code_point) {
  constexpr std::array<std::pair<char32_t, std::string_view>, 6> short_escapes{{
      {U'"', R"(\")"},
      {U'\\', R"(\\)"},
      {U'\n', R"(\n)"},
      {U'\r', R"(\r)"},
      {U'\t', R"(\t)"},
      {U'\0', R"(\0)"},
  }};
  for (const auto& [character, escape] : short_escapes) {
    if (character == code_point) {
      return escape;
    }
  }
  return std::nullopt;
}

}  // namespace fuzz
