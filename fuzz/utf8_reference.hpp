// An independent, deliberately plain UTF-8 decoder that the fuzz targets compare the tree's code
// against. It follows the table of well-formed byte sequences of the Unicode Standard byte by
// byte, and treats every maximal subpart of an ill-formed sequence as one unit, which is what a
// text view replaces by one U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

// One unit of decoding: a whole code point, or one maximal subpart of an ill-formed sequence.
struct Sequence {
  char32_t code_point = 0;  // meaningful only when well_formed
  std::size_t length = 0;   // bytes consumed, at least one
  bool well_formed = false;
};

// The byte range a continuation byte may take, and how many follow a lead byte.
struct LeadRule {
  std::size_t continuation_count = 0;
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  char32_t payload_mask = 0;
};

inline bool lead_rule(std::uint8_t lead, LeadRule& rule) {
  if (lead >= 0xC2 && lead <= 0xDF) {
    rule = {1, 0x80, 0xBF, 0x1F};
  } else if (lead == 0xE0) {
    rule = {2, 0xA0, 0xBF, 0x0F};
  } else if (lead == 0xED) {
    rule = {2, 0x80, 0x9F, 0x0F};
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    rule = {2, 0x80, 0xBF, 0x0F};
  } else if (lead == 0xF0) {
    rule = {3, 0x90, 0xBF, 0x07};
  } else if (lead == 0xF4) {
    rule = {3, 0x80, 0x8F, 0x07};
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    rule = {3, 0x80, 0xBF, 0x07};
  } else {
    return false;
  }
  return true;
}

inline Sequence next_sequence(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<std::uint8_t>(bytes[at]);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  LeadRule rule;
  if (!lead_rule(lead, rule)) {
    return {0, 1, false};
  }
  char32_t code_point = lead & rule.payload_mask;
  for (std::size_t i = 1; i <= rule.continuation_count; ++i) {
    const std::uint8_t low = i == 1 ? rule.second_low : std::uint8_t{0x80};
    const std::uint8_t high = i == 1 ? rule.second_high : std::uint8_t{0xBF};
    if (at + i >= bytes.size()) {
      return {0, i, false};
    }
    const auto byte = static_cast<std::uint8_t>(bytes[at + i]);
    if (byte < low || byte > high) {
      return {0, i, false};
    }
    code_point = (code_point << 6) | (byte & 0x3Fu);
  }
  return {code_point, rule.continuation_count + 1, true};
}

inline bool is_well_formed(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Sequence sequence = next_sequence(bytes, at);
    if (!sequence.well_formed) {
      return false;
    }
    at += sequence.length;
  }
  return true;
}

inline void append_utf8(std::string& out, char32_t code_point) {
  const auto byte = [](char32_t bits) {
    return static_cast<char>(static_cast<std::uint8_t>(bits));
  };
  if (code_point < 0x80) {
    out += byte(code_point);
  } else if (code_point < 0x800) {
    out += byte(0xC0 | (code_point >> 6));
    out += byte(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += byte(0xE0 | (code_point >> 12));
    out += byte(0x80 | ((code_point >> 6) & 0x3F));
    out += byte(0x80 | (code_point & 0x3F));
  } else {
    out += byte(0xF0 | (code_point >> 18));
    out += byte(0x80 | ((code_point >> 12) & 0x3F));
    out += byte(0x80 | ((code_point >> 6) & 0x3F));
    out += byte(0x80 | (code_point & 0x3F));
  }
}

// The bytes with each maximal subpart of an ill-formed sequence replaced by one U+FFFD.
inline std::string substitute_maximal_subparts(std::string_view bytes) {
  std::string text;
  for (std::size_t at = 0; at < bytes.size();) {
    const Sequence sequence = next_sequence(bytes, at);
    append_utf8(text, sequence.well_formed ? sequence.code_point : U'\uFFFD');
    at += sequence.length;
  }
  return text;
}

}  // namespace fuzz
