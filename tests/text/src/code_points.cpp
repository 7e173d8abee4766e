// The code-point walk shared by every escaping form: it runs over the text view, so the escapes
// only ever see Unicode scalar values.
#include "text/code_points.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "text/text_view.hpp"

namespace text {

std::string rewrite_code_points(std::string_view bytes,
                                const std::function<std::string(char32_t)>& escape_of) {
  const std::string valid = text_view(bytes);
  const auto* units = reinterpret_cast<const std::uint8_t*>(valid.data());
  const auto length = static_cast<std::int32_t>(valid.size());
  std::string rewritten;
  rewritten.reserve(valid.size());
  std::int32_t offset = 0;
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 code_point = 0;
    U8_NEXT_OR_FFFD(units, offset, length, code_point);
    const std::string escape = escape_of(static_cast<char32_t>(code_point));
    if (escape.empty()) {
      rewritten.append(valid, static_cast<std::size_t>(start),
                       static_cast<std::size_t>(offset - start));
    } else {
      rewritten += escape;
    }
  }
  return rewritten;
}

std::string unicode_escape(char32_t code_point) {
  return fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
}

}  // namespace text
