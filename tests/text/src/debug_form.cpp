// The debug form of texts, paths, lists and optional exit codes in failure reports.
//
// A text is first made valid through the text view, so invalid bytes read as U+FFFD, and then
// walked code point by code point: quote and backslash get a backslash, the four common controls
// their short escapes, and every character that would not show as itself (controls, format
// characters, separators other than the blank, unassigned and private-use code points, and
// combining marks, which would otherwise fuse with the quote or the character before them) is
// written as \u{hex}. Printable characters of any script stay as they are.
#include "text/debug_form.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <string>

#include "text/code_points.hpp"
#include "text/shortened.hpp"
#include "utf8_walk.hpp"

namespace text {

namespace {

// The general categories whose characters a report shows as \u{hex}.
constexpr std::uint32_t escaped_categories =
    U_GC_C_MASK | U_GC_M_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK | U_GC_ZS_MASK;

bool shows_as_itself(char32_t code_point) {
  if (code_point == ' ') {
    return true;
  }
  const auto category = static_cast<std::uint32_t>(U_GET_GC_MASK(static_cast<UChar32>(code_point)));
  return (category & escaped_categories) == 0;
}

// The escape of one code point, or an empty text when it stands as itself.
std::string escape_of(char32_t code_point) {
  switch (code_point) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\0':
      return "\\0";
    default:
      break;
  }
  if (shows_as_itself(code_point)) {
    return {};
  }
  return unicode_escape(code_point);
}

template <class Item>
std::string debug_list(std::span<const Item> items) {
  std::string listed = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      listed += ", ";
    }
    listed += debug(items[i]);
  }
  listed += "]";
  return listed;
}

// How many bytes of a value are escaped at a time when a shortened form is built.
constexpr std::size_t escape_piece_bytes = std::size_t{64} << 10;

// Whether a byte is an ASCII character that stands as itself in the debug form.
bool is_plain_ascii(char byte) {
  return byte >= ' ' && byte <= '~' && byte != '"' && byte != '\\';
}

// Appends the debug form of value piece by piece: runs of plain ASCII as they are, the rest
// escaped at most escape_piece_bytes at a time. Each piece ends where a walk of the whole value
// has a sequence start (an ASCII byte always is one), so the pieces' forms joined are the whole
// value's.
void append_debug(ShortenedText& form, std::string_view value) {
  form.append("\"");
  while (!value.empty()) {
    const auto plain =
        static_cast<std::size_t>(std::ranges::find_if_not(value, is_plain_ascii) - value.begin());
    form.append(value.substr(0, plain));
    value.remove_prefix(plain);
    if (value.empty()) {
      break;
    }
    std::size_t end =
        static_cast<std::size_t>(std::ranges::find_if(value, is_plain_ascii) - value.begin());
    if (end > escape_piece_bytes) {
      end = walk_resumes_at(value, escape_piece_bytes);
    }
    form.append(rewrite_code_points(value.substr(0, end), escape_of));
    value.remove_prefix(end);
  }
  form.append("\"");
}

template <class Item>
std::string debug_list_shortened(std::span<const Item> items) {
  ShortenedText form;
  form.append("[");
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      form.append(", ");
    }
    if constexpr (std::same_as<Item, std::filesystem::path>) {
      append_debug(form, items[i].native());
    } else {
      append_debug(form, items[i]);
    }
  }
  form.append("]");
  return form.str();
}

}  // namespace

std::string debug_shortened(std::span<const std::string> values) {
  return debug_list_shortened(values);
}

std::string debug_shortened(std::span<const std::filesystem::path> values) {
  return debug_list_shortened(values);
}

std::string debug(std::string_view value) {
  return "\"" + rewrite_code_points(value, escape_of) + "\"";
}

std::string debug(const char* value) {
  return debug(std::string_view(value));
}

std::string debug(const std::string& value) {
  return debug(std::string_view(value));
}

std::string debug(const std::filesystem::path& value) {
  return debug(value.native());
}

std::string debug(std::span<const std::string> values) {
  return debug_list(values);
}

std::string debug(std::span<const std::filesystem::path> values) {
  return debug_list(values);
}

std::string debug(std::optional<int> exit_code) {
  if (!exit_code) {
    return "None";
  }
  return fmt::format("Some({})", *exit_code);
}

}  // namespace text
