// The JUnit XML report. XML 1.0 cannot carry some characters at all (most C0 controls, U+FFFE,
// U+FFFF), not even as character references, and a report may hold any of them, or invalid
// UTF-8. So each text goes through the text view first and every character XML forbids is
// written as a visible \u{hex} escape, with a backslash doubled where the text itself already
// read like one; markup characters become entities. A carriage return is always a character
// reference, since a parser turns a raw one into a line feed, and in attributes line feeds and
// tabs are references too, so that parsers keep them.
//
// Each testcase carries its position (file, line, column), its notes as properties, its failure
// with the report's first line as the message CI pages show and the whole report as the text, and
// what the body wrote to the C++ streams as system-out and system-err.
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "reporters.hpp"
#include "text/code_points.hpp"
#include "text/shortened.hpp"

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
    case '\r':
      return "&#13;";
    case '\n':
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
  return text::rewrite_unambiguously(
      raw, [place](char32_t code_point) { return xml_escape_of(code_point, place); });
}

std::string attribute(std::string_view raw) {
  return xml_text(raw, XmlPlace::attribute);
}

std::string content(std::string_view raw) {
  return xml_text(raw, XmlPlace::content);
}

// The most bytes of a report's first line that a failure's message attribute carries.
constexpr std::size_t summary_limit = 256;

// A report's first line, cut after summary_limit bytes (between UTF-8 sequences) with an
// ellipsis, as dashboards show a failure's summary on one line.
std::string summary_of(std::string_view report) {
  std::string_view line = report.substr(0, report.find('\n'));
  if (line.size() <= summary_limit) {
    return std::string(line);
  }
  return std::string(line.substr(0, text::utf8_prefix_length(line, summary_limit))) + "\u2026";
}

// One property element, indented by indent blanks.
std::string property(std::size_t indent, std::string_view name, std::string_view value) {
  return fmt::format("{:{}}<property name=\"{}\" value=\"{}\"/>\n", "", indent, name,
                     attribute(value));
}

std::string properties_of(const CaseResult& result) {
  if (!result.leaky_note && result.notes.empty()) {
    return {};
  }
  std::string properties = "      <properties>\n";
  if (result.leaky_note) {
    properties += property(8, "leaky", *result.leaky_note);
  }
  for (const std::string& note : result.notes) {
    properties += property(8, "note", note);
  }
  return properties + "      </properties>\n";
}

std::string outcome_element(const CaseResult& result) {
  switch (result.outcome) {
    case Outcome::passed:
      return {};
    case Outcome::failed:
      return "      <failure message=\"" + attribute(summary_of(result.report)) + "\">" +
             content(result.report) + "</failure>\n";
    case Outcome::ignored:
      return "      <skipped message=\"" + attribute(result.ignore_reason) + "\"/>\n";
    case Outcome::interrupted:
      return "      <error message=\"interrupted\"/>\n";
  }
  return {};
}

std::string captured_element(std::string_view element, const std::string& captured) {
  if (captured.empty()) {
    return {};
  }
  return fmt::format("      <{0}>{1}</{0}>\n", element, content(captured));
}

std::string testcase_element(const std::string& suite_name, const CaseResult& result) {
  const std::string element = fmt::format(
      "    <testcase name=\"{}\" classname=\"{}\" time=\"{:.3f}\" file=\"{}\" line=\"{}\" "
      "column=\"{}\"",
      attribute(result.name), attribute(suite_name), result.duration.count(),
      attribute(result.file), result.line, result.column);
  const std::string children = properties_of(result) + outcome_element(result) +
                               captured_element("system-out", result.captured_out) +
                               captured_element("system-err", result.captured_err);
  if (children.empty()) {
    return element + "/>\n";
  }
  return element + ">\n" + children + "    </testcase>\n";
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
  // JUnit has no attribute for the cases the selection left out; a property carries the count.
  document += "    <properties>\n" +
              property(6, "filtered_out", std::to_string(summary.filtered_out)) +
              "    </properties>\n";
  for (const CaseResult& result : results) {
    document += testcase_element(suite_name, result);
  }
  document += "  </testsuite>\n</testsuites>\n";
  return document;
}

}  // namespace harness
