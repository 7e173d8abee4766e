// The debug form of texts, paths, lists, optional exit codes and numbers.
#include "text/debug_form.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "debug_form_reference.hpp"
#include "text/shortened.hpp"
#include "utf8_reference.hpp"

namespace {

using namespace std::string_literals;

struct TextCase {
  std::string label;     // what the text exercises
  std::string value;     // the text shown
  std::string expected;  // its debug form
};

class DebugTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(DebugTextTest, QuotesAndEscapes) {
  EXPECT_EQ(text::debug(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DebugTextTest,
    testing::Values(TextCase{"plain", "hello", R"("hello")"}, TextCase{"empty", "", R"("")"},
                    TextCase{"quote_and_backslash", R"(a"b\c)", R"("a\"b\\c")"},
                    TextCase{"short_escapes", "l\nc\rt\tz\0"s, R"("l\nc\rt\tz\0")"},
                    TextCase{"c0_del_c1", "\x1b\x7f\xC2\x85", R"("\u{1b}\u{7f}\u{85}")"},
                    TextCase{"combining_mark", "e\xCC\x81", R"("e\u{301}")"},
                    TextCase{"format_and_separator", "a\xE2\x80\x8B\xE2\x80\xA8\xC2\xA0",
                             R"("a\u{200b}\u{2028}\u{a0}")"},
                    TextCase{"printable_non_ascii",
                             "\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
                             "\"\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
                    TextCase{"invalid_bytes_through_text_view", "a\xFF", "\"a\xEF\xBF\xBD\""}),
    [](const testing::TestParamInfo<TextCase>& param_info) { return param_info.param.label; });

// The form of one code point inside quotes, by the reference statement alone.
std::string expected_form(char32_t code_point) {
  if (const auto escape = fuzz::short_escape(code_point)) {
    return std::string(*escape);
  }
  if (fuzz::shows_as_itself(code_point)) {
    std::string bytes;
    fuzz::append_utf8(bytes, code_point);
    return bytes;
  }
  return fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code_point));
}

// Every scalar value, in one text, against the reference: a character escaped that shows as
// itself, or one shown raw that does not, is named with the first place the forms part.
TEST(DebugForm, EscapesExactlyWhatTheCategoriesSay) {
  std::string all;
  std::vector<char32_t> code_points;
  for (char32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
    if (code_point < 0xD800 || code_point > 0xDFFF) {
      fuzz::append_utf8(all, code_point);
      code_points.push_back(code_point);
    }
  }
  const std::string form = text::debug(all);
  ASSERT_TRUE(form.starts_with('"') && form.ends_with('"'));
  std::size_t at = 1;
  for (const char32_t code_point : code_points) {
    const std::string expected = expected_form(code_point);
    if (form.compare(at, expected.size(), expected) != 0) {
      FAIL() << fmt::format("U+{:04X} should read {:?}, the form has {:?} there",
                            static_cast<std::uint32_t>(code_point), expected,
                            form.substr(at, expected.size() + 8));
    }
    at += expected.size();
  }
  EXPECT_EQ(at, form.size() - 1);
}

TEST(DebugForm, PathsAreQuotedLikeTexts) {
  EXPECT_EQ(text::debug(std::filesystem::path("/tmp/a \"b\"")), R"("/tmp/a \"b\"")");
}

TEST(DebugForm, ListsSeparateItemsByCommaAndBlank) {
  const std::vector<std::string> none;
  const std::vector<std::string> two{"a", "b\n"};
  const std::vector<std::string> lookalike{R"(a", "b)", "]"};
  const std::vector<std::filesystem::path> paths{"/x", "y"};
  EXPECT_EQ(text::debug(std::span<const std::string>(none)), "[]");
  EXPECT_EQ(text::debug(std::span<const std::string>(two)), R"(["a", "b\n"])");
  // An item that holds the separator or the bracket cannot pass for two items or the end.
  EXPECT_EQ(text::debug(std::span<const std::string>(lookalike)), R"(["a\", \"b", "]"])");
  EXPECT_EQ(text::debug(std::span<const std::filesystem::path>(paths)), R"(["/x", "y"])");
}

// The shortened debug form of a list, built piece by piece, is the whole form shortened: with
// escapes, multi-byte characters and invalid bytes where the pieces meet, runs that need escapes
// longer than a piece, and items far past what a report shows.
TEST(DebugForm, ShortenedListIsTheWholeFormShortened) {
  const std::size_t piece = std::size_t{64} << 10;
  std::string escapes_at_joins;
  while (escapes_at_joins.size() < 3 * piece) {
    escapes_at_joins +=
        std::string(piece - 1 - escapes_at_joins.size() % piece, 'a') + "\"\xE2\x82\xAC\x1b";
  }
  std::string long_escaped_run;
  while (long_escaped_run.size() < 3 * piece) {
    long_escaped_run += "\xC3\xA9\xCC\x81\n";
  }
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"a", "b\n"},
      {escapes_at_joins, long_escaped_run},
      {std::string(3 * piece + 1, '\x80'), std::string(piece + 2, '\xFF') + "\xE2\x82"},
      std::vector<std::string>(3, std::string(std::size_t{1} << 20, 'x') + "\\"),
  };
  for (const auto& list : lists) {
    const std::span<const std::string> items(list);
    EXPECT_EQ(text::debug_shortened(items), text::shortened(text::debug(items)))
        << list.size() << " items";
  }
  const std::vector<std::filesystem::path> paths{"/x", "/y \"z\""};
  EXPECT_EQ(text::debug_shortened(std::span<const std::filesystem::path>(paths)),
            R"(["/x", "/y \"z\""])");
}

TEST(DebugForm, OptionalExitCodesAndNumbers) {
  EXPECT_EQ(text::debug(std::optional<int>(0)), "Some(0)");
  EXPECT_EQ(text::debug(std::optional<int>(-9)), "Some(-9)");
  EXPECT_EQ(text::debug(std::optional<int>()), "None");
  EXPECT_EQ(text::debug(42u), "42");
  EXPECT_EQ(text::debug(-7L), "-7");
}

}  // namespace
