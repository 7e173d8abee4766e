// The JUnit XML report. XML 1.0 cannot carry some characters at all (most C0 controls, U+FFFE,
// U+FFFF), not even as character references, and a report may hold any of them, or invalid
// UTF-8. So each text goes through the text view first and every character XML forbids is
// written as a visible \u{hex} escape; markup characters become entities, and in attributes
// line breaks and tabs become character references so that parsers keep them.
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "reporters.hpp"
#include "text/code_points.hpp"

namespace harness {

namespace {

bool allowed_in_xml(char32_t code_point) {
  return code_point == 0x9 || code_point == 0xA || code_point == 0xD ||
         (code_point >= 0x20 && code_point <= 0xD7FF) ||
         (code_point >= 0xE000 && code_point <= 0xFFFD) ||
         (code_point >= 0x10000 && code_point <= 0x10FFFF);
}

enum class XmlPlace { content, attribute };

// The escape of one code point, or an empty text when it stands as itself.
std::string xml_escape_of(char32_t code_point, XmlPlace place) {
  switch (code_point) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return place == XmlPlace::attribute ? "&quot;" : "";
    case '\n':
    case '\r':
    case '\t':
      return place == XmlPlace::attribute
                 ? fmt::format("&#{};", static_cast<std::uint32_t>(code_point))
                 : "";
    default:
      break;
  }
  return allowed_in_xml(code_point) ? "" : text::unicode_escape(code_point);
}

std::string xml_text(std::string_view raw, XmlPlace place) {
  return text::rewrite_code_points(
      raw, [place](char32_t code_point) { return xml_escape_of(code_point, place); });
}

std::string attribute(std::string_view raw) {
  return xml_text(raw, XmlPlace::attribute);
}

std::string content(std::string_view raw) {
  return xml_text(raw, XmlPlace::content);
}

std::string testcase_element(const std::string& suite_name, const CaseResult& result) {
  std::string element =
      fmt::format("    <testcase name=\"{}\" classname=\"{}\" time=\"{:.3f}\"",
                  attribute(result.name), attribute(suite_name), result.duration.count());
  switch (result.outcome) {
    case Outcome::passed:
      return element + "/>\n";
    case Outcome::failed:
      return element + ">\n      <failure message=\"failed\">" + content(result.report) +
             "</failure>\n    </testcase>\n";
    case Outcome::ignored:
      return element + ">\n      <skipped message=\"" + attribute(result.ignore_reason) +
             "\"/>\n    </testcase>\n";
    case Outcome::interrupted:
      return element + ">\n      <error message=\"interrupted\"/>\n    </testcase>\n";
  }
  return element + "/>\n";
}

}  // namespace

std::string junit_document(const std::string& suite_name, const RunSummary& summary,
                           std::span<const CaseResult> results) {
  std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
  document += fmt::format(
      "  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"{}\" skipped=\"{}\" "
      "time=\"{:.3f}\">\n",
      attribute(suite_name), results.size(), summary.failed, summary.interrupted, summary.ignored,
      summary.duration.count());
  for (const CaseResult& result : results) {
    document += testcase_element(suite_name, result);
  }
  document += "  </testsuite>\n</testsuites>\n";
  return document;
}

}  // namespace harness
