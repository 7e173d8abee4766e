// The text view against the Unicode Standard's substitution of maximal subparts, and the
// validity test that goes with it.
#include "text/text_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

constexpr std::string_view fffd = "\xEF\xBF\xBD";

std::string replacements(int count) {
  std::string repeated;
  for (int i = 0; i < count; ++i) {
    repeated += fffd;
  }
  return repeated;
}

struct DecodingCase {
  std::string label;     // what the bytes exercise
  std::string bytes;     // the captured input
  std::string expected;  // its text view
  bool valid;            // whether the input is well-formed UTF-8
};

class TextViewTest : public testing::TestWithParam<DecodingCase> {};

TEST_P(TextViewTest, ReplacesEachMaximalSubpartOnce) {
  const DecodingCase& c = GetParam();
  EXPECT_EQ(text::text_view(c.bytes), c.expected);
  EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid);
  EXPECT_TRUE(text::is_valid_utf8(text::text_view(c.bytes)));
}

// The validity test passes over leading ASCII eight bytes at a time; behind ASCII prefixes that
// end at every offset of a word, it must still see the case's bytes as they are.
TEST_P(TextViewTest, ValidityBehindAsciiPrefixes) {
  const DecodingCase& c = GetParam();
  for (std::size_t padding = 0; padding < 17; ++padding) {
    SCOPED_TRACE(testing::Message() << "padding " << padding);
    EXPECT_EQ(text::is_valid_utf8(std::string(padding, 'x') + c.bytes), c.valid);
  }
}

// Long texts are decoded in windows; with windows of a few bytes and the case's bytes shifted by
// every padding length, a join between windows falls at every offset of every sequence.
TEST_P(TextViewTest, WindowJoinsChangeNothing) {
  const DecodingCase& c = GetParam();
  for (std::size_t padding = 0; padding < 9; ++padding) {
    const std::string prefix(padding, 'x');
    // Windows below five bytes are taken as five, so the walk always moves on.
    for (std::size_t window = 0; window < 10; ++window) {
      SCOPED_TRACE(testing::Message() << "padding " << padding << ", window " << window);
      EXPECT_EQ(text::text_view(prefix + c.bytes + "yz", window), prefix + c.expected + "yz");
      EXPECT_EQ(text::is_valid_utf8(prefix + c.bytes, window), c.valid);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TextViewTest,
    testing::Values(
        DecodingCase{"standard_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                     "a" + replacements(3) + "b" + replacements(1) + "c" + replacements(2) + "d",
                     false},
        DecodingCase{"overlong_slash", "\xC0\xAF", replacements(2), false},
        DecodingCase{"overlong_three_byte", "\xE0\x80\x80", replacements(3), false},
        DecodingCase{"overlong_four_byte", "\xF0\x8F\xBF\xBF", replacements(4), false},
        DecodingCase{"shortest_four_byte", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80", true},
        DecodingCase{"leads_that_never_start_a_sequence", "\xC1\xBF\xF5\x80\xFF", replacements(5),
                     false},
        DecodingCase{"lone_continuation_first",
                     "\x80\xBF"
                     "a",
                     replacements(2) + "a", false},
        DecodingCase{"surrogate", "\xED\xA0\x80", replacements(3), false},
        DecodingCase{"past_last_code_point", "\xF4\x90\x80\x80", replacements(4), false},
        DecodingCase{"truncated_at_end", "ok\xE6\x97", "ok" + replacements(1), false},
        DecodingCase{"lone_lead_then_ascii", "\xE6x", replacements(1) + "x", false},
        DecodingCase{"nul_kept", "a\0b"s, "a\0b"s, true},
        DecodingCase{"multibyte_unchanged", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
                     "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", true},
        DecodingCase{"replacement_character_unchanged", std::string(fffd), std::string(fffd), true},
        DecodingCase{"empty", "", "", true},
        DecodingCase{"every_length_in_a_row",
                     "\xF0\x9F\x98\x80\xE6\x97\xA5\xC3\xA9"
                     "a\xF0\x9F\x98\xE6\x97\xC3",
                     "\xF0\x9F\x98\x80\xE6\x97\xA5\xC3\xA9"
                     "a" +
                         replacements(3),
                     false}),
    [](const testing::TestParamInfo<DecodingCase>& param_info) { return param_info.param.label; });

}  // namespace
