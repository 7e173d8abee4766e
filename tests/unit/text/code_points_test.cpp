// The visible forms a terminal report and the JUnit file use: controls as \u{hex}, and the
// backslashes that already stood before "u{" doubled so that the two cannot be confused.
#include "text/code_points.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

struct FormCase {
  std::string label;     // what the text holds
  std::string text;      // the input
  std::string expected;  // with_visible_controls of it
};

class VisibleControlsTest : public testing::TestWithParam<FormCase> {};

TEST_P(VisibleControlsTest, ShowsControlsAndMarksLookalikes) {
  EXPECT_EQ(text::with_visible_controls(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VisibleControlsTest,
    testing::Values(
        FormCase{"line_feed_and_tab_stay", "a\n\tb", "a\n\tb"},
        FormCase{"c0_del_c1", "\0\x1b[2J\r\x7f\xC2\x9B"s, R"(\u{0}\u{1b}[2J\u{d}\u{7f}\u{9b})"},
        FormCase{"printable_unicode_stays", "\xC3\xA9 \xE2\x80\x8B", "\xC3\xA9 \xE2\x80\x8B"},
        FormCase{"invalid_bytes_as_fffd", "a\xFF", "a\xEF\xBF\xBD"},
        FormCase{"lookalike_doubled", R"(\u{1b})", R"(\\u{1b})"},
        FormCase{"backslash_run_before_lookalike_doubled", R"(\\u{7} x\\\u{})",
                 R"(\\\\u{7} x\\\\\\u{})"},
        FormCase{"other_backslashes_stay", R"(C:\dir\u \"q\" end\)", R"(C:\dir\u \"q\" end\)"},
        FormCase{"lookalike_and_control_together", "\\u{1b}\x1b", R"(\\u{1b}\u{1b})"},
        FormCase{"backslashes_before_an_escaped_control", "\\\x18 \\\\\x7f end\\",
                 R"(\\\u{18} \\\\\u{7f} end\)"}),
    [](const testing::TestParamInfo<FormCase>& param_info) { return param_info.param.label; });

}  // namespace
