// Fuzzes the visible form a terminal report and the JUnit file use for a case's texts. The form
// is read back by a parser of its own rules, with expectations from ICU's categories and the
// reference decoder, none from the code under test: a control character (category Cc) other than
// line feed and tab never stands raw (else it was under-escaped); \u{hex} names only such a
// character (else it was over-escaped); a run of backslashes before "u{" is doubled, with one
// more for an escape of its own, so no text can pass for an escape; and the form reads back as
// the reference decoder's text view of the input.
#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "hex_escape.hpp"
#include "text/code_points.hpp"
#include "utf8_reference.hpp"

namespace {

bool must_be_escaped(char32_t code_point) {
  return code_point != U'\n' && code_point != U'\t' &&
         u_charType(static_cast<UChar32>(code_point)) == U_CONTROL_CHAR;
}

// Reads the digits and the closing brace of an escape whose "u{" ends before at.
char32_t read_escape_digits(std::string_view form, std::size_t& at) {
  const char32_t code_point = fuzz::read_hex_digits(form, at, 2);
  fuzz::require(must_be_escaped(code_point), "\\u{} names only a control to escape");
  return code_point;
}

// Reads a run of backslashes at form[at] and what it stands for.
void read_backslashes(std::string_view form, std::size_t& at, std::string& text) {
  std::size_t run = 0;
  while (at < form.size() && form[at] == '\\') {
    ++run;
    ++at;
  }
  if (!form.substr(at).starts_with("u{")) {
    text.append(run, '\\');
    return;
  }
  at += 2;
  text.append(run / 2, '\\');
  if (run % 2 == 0) {
    text += "u{";
    return;
  }
  fuzz::append_utf8(text, read_escape_digits(form, at));
}

std::string read_form(std::string_view form) {
  std::string text;
  std::size_t at = 0;
  while (at < form.size()) {
    if (form[at] == '\\') {
      read_backslashes(form, at, text);
      continue;
    }
    const fuzz::Sequence sequence = fuzz::next_sequence(form, at);
    fuzz::require(sequence.well_formed, "the visible form is valid UTF-8");
    fuzz::require(!must_be_escaped(sequence.code_point), "no control but LF and TAB stands raw");
    text.append(form.substr(at, sequence.length));
    at += sequence.length;
  }
  return text;
}

}  // namespace

// libFuzzer calls its entry point by this name.
extern "C" int LLVMFuzzerTestOneInput(  // NOLINT(readability-identifier-naming)
    const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  fuzz::require(
      read_form(text::with_visible_controls(bytes)) == fuzz::substitute_maximal_subparts(bytes),
      "the visible form reads back as the text view");
  return 0;
}
