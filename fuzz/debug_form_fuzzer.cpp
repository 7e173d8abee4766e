// Fuzzes the debug form of texts and lists of texts. The form is read back by a strict parser of
// its own grammar, with every expectation taken from the reference statements and none from the
// code under test: only the escapes \\ \" \n \r \t \0 and \u{lower-case hex}; a character
// stands raw only if it shows as itself by its general category (else it was under-escaped), and
// \u{} names only a character that does not and has no short escape (else it was over-escaped);
// unescaped, the form gives back exactly the reference decoder's text view of the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "debug_form_reference.hpp"
#include "hex_escape.hpp"
#include "text/debug_form.hpp"
#include "utf8_reference.hpp"

namespace {

// Reads the \u{hex} escape whose 'u' is at form[at]; advances at past its closing brace.
char32_t read_code_point_escape(std::string_view form, std::size_t& at) {
  fuzz::require(at + 1 < form.size() && form[at + 1] == '{', "\\u is followed by a brace");
  at += 2;
  const char32_t code_point = fuzz::read_hex_digits(form, at, 6);
  fuzz::require(code_point <= 0x10FFFF && (code_point < 0xD800 || code_point > 0xDFFF),
                "\\u{} names a scalar value");
  fuzz::require(!fuzz::shows_as_itself(code_point),
                "\\u{} names no character that shows as itself");
  fuzz::require(!fuzz::short_escape(code_point), "\\u{} names no character with a short escape");
  return code_point;
}

char32_t read_escape(std::string_view form, std::size_t& at) {
  fuzz::require(at < form.size(), "a backslash is followed by an escape");
  switch (form[at]) {
    case '\\':
    case '"':
      return static_cast<char32_t>(form[at++]);
    case 'n':
      ++at;
      return U'\n';
    case 'r':
      ++at;
      return U'\r';
    case 't':
      ++at;
      return U'\t';
    case '0':
      ++at;
      return U'\0';
    case 'u':
      return read_code_point_escape(form, at);
    default:
      fuzz::require(false, "only known escapes follow a backslash");
      return 0;
  }
}

// Reads one quoted text starting at form[at]; advances at past its closing quote and returns the
// text it stands for.
std::string read_quoted(std::string_view form, std::size_t& at) {
  fuzz::require(at < form.size() && form[at] == '"', "a text opens with a double quote");
  ++at;
  std::string text;
  while (true) {
    fuzz::require(at < form.size(), "a text closes with a double quote");
    if (form[at] == '"') {
      ++at;
      return text;
    }
    if (form[at] == '\\') {
      ++at;
      fuzz::append_utf8(text, read_escape(form, at));
      continue;
    }
    const fuzz::Sequence sequence = fuzz::next_sequence(form, at);
    fuzz::require(sequence.well_formed, "the debug form is valid UTF-8");
    fuzz::require(fuzz::shows_as_itself(sequence.code_point),
                  "only characters that show as themselves stand raw");
    text.append(form.substr(at, sequence.length));
    at += sequence.length;
  }
}

void check_text(std::string_view bytes) {
  const std::string form = text::debug(bytes);
  std::size_t at = 0;
  const std::string text = read_quoted(form, at);
  fuzz::require(at == form.size(), "nothing follows the closing quote");
  fuzz::require(text == fuzz::substitute_maximal_subparts(bytes),
                "the debug form reads back as the text view");
}

void check_list(const std::vector<std::string>& items) {
  const std::string form = text::debug(std::span<const std::string>(items));
  std::size_t at = 0;
  fuzz::require(form.starts_with('['), "a list opens with a bracket");
  ++at;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      fuzz::require(form.substr(at, 2) == ", ", "list items are separated by a comma and a blank");
      at += 2;
    }
    fuzz::require(read_quoted(form, at) == fuzz::substitute_maximal_subparts(items[i]),
                  "a list item reads back as its text view");
  }
  fuzz::require(form.substr(at) == "]", "a list closes with a bracket and nothing follows");
}

}  // namespace

// libFuzzer calls its entry point by this name.
extern "C" int LLVMFuzzerTestOneInput(  // NOLINT(readability-identifier-naming)
    const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  if (provider.ConsumeBool()) {
    std::vector<std::string> items(provider.ConsumeIntegralInRange<std::size_t>(0, 6));
    for (std::string& item : items) {
      item = provider.ConsumeRandomLengthString();
    }
    check_list(items);
  } else {
    check_text(provider.ConsumeRemainingBytesAsString());
  }
  return 0;
}
