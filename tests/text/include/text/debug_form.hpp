// How failure reports show values they do not insert as plain text.
//
// A text or a path stands in double quotes with backslash and double quote escaped; line feed,
// carriage return, tab and NUL read \n, \r, \t and \0; other control characters (C0, DEL, C1),
// format characters, separators other than the blank, unassigned and private-use code points and
// combining marks read \u{hex} in lower case; printable characters of any script stay as they
// are. Bytes that are not valid UTF-8 are shown as their text view, U+FFFD. A list is [a, b];
// an optional exit code is Some(n) or None; a number is decimal.
#pragma once

#include <concepts>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace text {

std::string debug(std::string_view value);
std::string debug(const char* value);
std::string debug(const std::string& value);
std::string debug(const std::filesystem::path& value);
std::string debug(std::span<const std::string> values);
std::string debug(std::span<const std::filesystem::path> values);
std::string debug(std::optional<int> exit_code);

// shortened(debug(value)), built without ever holding the whole debug form: for values a tool
// made (its spool's bodies, a directory it filled), however large.
std::string debug_shortened(std::span<const std::string> values);
std::string debug_shortened(std::span<const std::filesystem::path> values);

template <std::integral Number>
requires(!std::same_as<Number, bool> && !std::same_as<Number, char>) std::string
    debug(Number value) {
  return std::to_string(value);
}

}  // namespace text
