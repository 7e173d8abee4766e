// Reads back the escaped markup trell writes: the five entities of escaped text, and the start
// tag of an element as a list of attributes. Anything else where an escape or an attribute
// should stand breaks a property, so a raw '&', '<', '>' or quote in a value is caught.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"

namespace fuzz {

// Undoes &amp; &lt; &gt; &quot; &apos;, and requires that no markup character stands raw.
inline std::string unescape_markup(std::string_view escaped) {
  constexpr std::array<std::pair<std::string_view, char>, 5> entities{
      {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}}};
  std::string text;
  for (std::size_t at = 0; at < escaped.size();) {
    const char c = escaped[at];
    require(c != '<' && c != '>' && c != '"' && c != '\'',
            "no raw markup character in escaped text");
    if (c != '&') {
      text += c;
      ++at;
      continue;
    }
    bool known = false;
    for (const auto& [entity, character] : entities) {
      if (escaped.substr(at).starts_with(entity)) {
        text += character;
        at += entity.size();
        known = true;
        break;
      }
    }
    require(known, "every '&' starts a known entity");
  }
  return text;
}

struct Attribute {
  std::string name;
  std::string value;  // unescaped
};

// The attributes of a start tag's inside, ` name="value"` after ` name="value"`.
inline std::vector<Attribute> read_attributes(std::string_view inside) {
  std::vector<Attribute> attributes;
  while (!inside.empty()) {
    require(inside.starts_with(' '), "attributes are separated by a blank");
    const std::size_t equals = inside.find("=\"");
    require(equals != std::string_view::npos, "an attribute has a quoted value");
    const std::size_t close = inside.find('"', equals + 2);
    require(close != std::string_view::npos, "an attribute value is closed");
    attributes.push_back({std::string(inside.substr(1, equals - 1)),
                          unescape_markup(inside.substr(equals + 2, close - equals - 2))});
    inside.remove_prefix(close + 1);
  }
  return attributes;
}

inline std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace fuzz
