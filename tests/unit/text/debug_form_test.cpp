// The debug form of texts, paths, lists, optional exit codes and numbers.
#include "text/debug_form.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

TEST(DebugForm, PathsAreQuotedLikeTexts) {
  EXPECT_EQ(text::debug(std::filesystem::path("/tmp/a \"b\"")), R"("/tmp/a \"b\"")");
}

TEST(DebugForm, ListsSeparateItemsByCommaAndBlank) {
  const std::vector<std::string> none;
  const std::vector<std::string> two{"a", "b\n"};
  const std::vector<std::filesystem::path> paths{"/x", "y"};
  EXPECT_EQ(text::debug(std::span<const std::string>(none)), "[]");
  EXPECT_EQ(text::debug(std::span<const std::string>(two)), R"(["a", "b\n"])");
  EXPECT_EQ(text::debug(std::span<const std::filesystem::path>(paths)), R"(["/x", "y"])");
}

TEST(DebugForm, OptionalExitCodesAndNumbers) {
  EXPECT_EQ(text::debug(std::optional<int>(0)), "Some(0)");
  EXPECT_EQ(text::debug(std::optional<int>(-9)), "Some(-9)");
  EXPECT_EQ(text::debug(std::optional<int>()), "None");
  EXPECT_EQ(text::debug(42u), "42");
  EXPECT_EQ(text::debug(-7L), "-7");
}

}  // namespace
