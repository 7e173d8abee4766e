// Implements the text helpers: escaping, UTF-8 checks and time stamps.
#include "text.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

namespace trell {
namespace {

// The number of continuation bytes a UTF-8 lead byte announces, or -1 when it cannot lead.
int continuation_count(unsigned char lead) {
  if (lead < 0x80) {
    return 0;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    return 1;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    return 2;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return 3;
  }
  return -1;
}

// The allowed range of the byte after a lead byte; it excludes overlong forms, surrogates and
// code points past U+10FFFF.
bool second_byte_allowed(unsigned char lead, unsigned char next) {
  if (lead == 0xE0) {
    return next >= 0xA0 && next <= 0xBF;
  }
  if (lead == 0xED) {
    return next >= 0x80 && next <= 0x9F;
  }
  if (lead == 0xF0) {
    return next >= 0x90 && next <= 0xBF;
  }
  if (lead == 0xF4) {
    return next >= 0x80 && next <= 0x8F;
  }
  return next >= 0x80 && next <= 0xBF;
}

// Writes &, < and > as entities, and with `quotes` also " and '.
std::string escape_markup_characters(std::string_view text, bool quotes) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += quotes ? "&quot;" : "\"";
        break;
      case '\'':
        escaped += quotes ? "&apos;" : "'";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::string escape_markup_text(std::string_view text) {
  return escape_markup_characters(text, false);
}

std::string escape_markup(std::string_view text) {
  return escape_markup_characters(text, true);
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const int more = continuation_count(lead);
    if (more < 0 || bytes.size() - i <= static_cast<std::size_t>(more)) {
      return false;
    }
    for (int k = 1; k <= more; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
      const bool allowed = k == 1 ? second_byte_allowed(lead, next) : (next & 0xC0) == 0x80;
      if (!allowed) {
        return false;
      }
    }
    i += static_cast<std::size_t>(more) + 1;
  }
  return true;
}

std::string iso8601_utc(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&time, &utc);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", utc);
}

}  // namespace trell
