// A captured stream as the checks see it: needles found in the text view of the head or of the
// tail but never across the seam where bytes were left out, positions counted in the view, and
// a shown form that is bounded whatever the bytes and says where bytes went.
#include "text/captured_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "text/shortened.hpp"
#include "utf8_reference.hpp"

namespace {

using namespace std::string_literals;

constexpr std::size_t npos = std::string::npos;
constexpr std::size_t half = text::report_text_limit / 2;

std::string not_shown_line(std::uint64_t bytes) {
  return "\n[" + std::to_string(bytes) + " bytes not shown]\n";
}

struct FindCase {
  std::string label;      // what the case exercises
  std::string kept;       // the bytes a capture kept
  std::size_t seam;       // where it left bytes out
  std::uint64_t omitted;  // how many
  std::string needle;     // what a check looks for
  std::size_t expected;   // where the text view holds it, or npos
};

class CapturedTextFind : public testing::TestWithParam<FindCase> {};

TEST_P(CapturedTextFind, FindsInTheViewOfHeadOrTailOnly) {
  const FindCase& c = GetParam();
  const text::CapturedText captured(c.kept, c.seam, c.omitted);
  EXPECT_EQ(captured.find(c.needle), c.expected);
  EXPECT_EQ(captured.contains(c.needle), c.expected != npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CapturedTextFind,
    testing::Values(
        FindCase{"whole_stream", "xx marker yy", 6, 0, "marker", 3},
        FindCase{"in_the_head", "a marker|tail", 9, 5, "marker", 2},
        FindCase{"in_the_tail_after_the_head_view", "\xFFhead|a marker", 6, 5, "marker", 10},
        FindCase{"never_across_the_seam", "xx marker yy", 6, 1'000'000, "marker", npos},
        FindCase{"never_across_the_seam_in_the_view", "\xFFmarker", 4, 1, "\xEF\xBF\xBDmarker",
                 npos},
        FindCase{"across_a_seam_that_lost_nothing", "xx marker yy", 6, 0, "marker", 3},
        FindCase{"after_invalid_bytes", "\xFF\xFFsignoff", 9, 0, "signoff", 6},
        FindCase{"non_ascii_after_a_lone_lead", "\xC3\xC3\xA9", 3, 0, "\xC3\xA9", 3},
        FindCase{"replacement_character_stands_for_invalid_bytes", "ok\xFF!", 4, 0, "\xEF\xBF\xBD!",
                 2},
        FindCase{"replacement_character_in_the_tail", "head\xFF!", 4, 3, "\xEF\xBF\xBD!", 4},
        FindCase{"replacement_character_not_for_bytes_of_its_own", "a\xEF\xBF\xBD", 4, 0,
                 "\xEF\xBF\xBD", 1},
        FindCase{"invalid_needle_is_never_in_a_view", "a\xFF", 2, 0, "\xFF", npos},
        FindCase{"empty_needle_is_everywhere", "", 0, 0, "", 0},
        FindCase{"empty_stream", "", 0, 0, "x", npos}),
    [](const testing::TestParamInfo<FindCase>& param_info) { return param_info.param.label; });

// A needle that holds U+FFFD is looked for in the decoded view, window by window: found
// however far in, and where a window ends too.
TEST(CapturedText, ReplacementNeedlesAreFoundAcrossDecodingWindows) {
  for (const std::size_t before : {0UL, 1UL, 17UL, 4095UL, 70'000UL}) {
    const std::string kept = std::string(before, 'a') + "\xFF\xFE" + "end";
    const text::CapturedText captured(kept, kept.size(), 0);
    EXPECT_EQ(captured.find("\xEF\xBF\xBD\xEF\xBF\xBD"
                            "end"),
              before)
        << before;
  }
}

struct ShownCase {
  std::string label;      // what the case exercises
  std::string kept;       // the bytes a capture kept
  std::size_t seam;       // where it left bytes out
  std::uint64_t omitted;  // how many
  std::string expected;   // the shown form
};

class CapturedTextShown : public testing::TestWithParam<ShownCase> {};

TEST_P(CapturedTextShown, ShowsTheViewWithTheLostBytesWhereTheyWent) {
  const ShownCase& c = GetParam();
  EXPECT_EQ(text::CapturedText(c.kept, c.seam, c.omitted).shown(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CapturedTextShown,
    testing::Values(
        ShownCase{"whole",
                  "a\xFF"
                  "b",
                  3, 0,
                  "a\xEF\xBF\xBD"
                  "b"},
        ShownCase{"empty", "", 0, 0, ""},
        ShownCase{"bytes_left_out_at_the_seam", "headtail", 4, 7,
                  "head" + not_shown_line(7) + "tail"},
        ShownCase{"seam_off_the_middle", "h|tail", 2, 9, "h|" + not_shown_line(9) + "tail"},
        ShownCase{"seam_inside_a_sequence",
                  "h\xE2\x82\xAC"
                  "t",
                  2, 5, "h\xEF\xBF\xBD" + not_shown_line(7) + "t"},
        ShownCase{"long_valid_text_as_shortened", std::string(half + 3, 'h') + "xyz", 0, 0,
                  text::shortened(std::string(half + 3, 'h') + "xyz")},
        ShownCase{"long_text_cut_in_its_middle",
                  std::string(half, 'h') + "mid" + std::string(half, 't'), 0, 0,
                  std::string(half, 'h') + not_shown_line(3) + std::string(half, 't')},
        // Each 0xFF is three bytes in the view: a third of a half of them per side.
        ShownCase{"invalid_bytes_that_fit_in_bytes_but_not_in_the_view", std::string(half, '\xFF'),
                  0, 0,
                  fuzz::substitute_maximal_subparts(std::string(half / 3, '\xFF')) +
                      not_shown_line(half - 2 * (half / 3)) +
                      fuzz::substitute_maximal_subparts(std::string(half / 3, '\xFF'))}),
    [](const testing::TestParamInfo<ShownCase>& param_info) { return param_info.param.label; });

// However the bytes run (floods of invalid bytes, of stray continuation bytes, of four-byte
// sequences, a seam or none), the shown form stays within the report limit and the line that
// counts the bytes not shown, and is the reference's view of the bytes it shows.
TEST(CapturedText, ShownFormIsBoundedWhateverTheBytes) {
  const std::string floods[] = {
      std::string(std::size_t{3} << 19, '\xFF'),
      std::string(std::size_t{3} << 19, '\x80'),
      [] {
        std::string grins;
        while (grins.size() < (std::size_t{3} << 19)) {
          grins += "\xF0\x9F\x98\x80\xE2\x82";
        }
        return grins;
      }(),
  };
  for (const auto& flood : floods) {
    for (const std::uint64_t omitted : {0ULL, 12345ULL}) {
      const auto shown = text::CapturedText(flood, flood.size() / 2, omitted).shown();
      const auto line = shown.find("\n[");
      ASSERT_NE(line, npos);
      const auto line_end = shown.find("]\n", line) + 2;
      EXPECT_LE(line, half);
      EXPECT_LE(shown.size() - line_end, half);
      EXPECT_TRUE(fuzz::is_well_formed(shown));
      const std::uint64_t not_shown = std::stoull(shown.substr(line + 2));
      // What is shown is the reference's view of the head's start and of the tail's end.
      const auto seam = omitted == 0 ? flood.size() : flood.size() / 2;
      const auto head_view = fuzz::substitute_maximal_subparts(flood.substr(0, seam));
      const auto tail_view =
          fuzz::substitute_maximal_subparts(omitted == 0 ? flood : flood.substr(seam));
      EXPECT_TRUE(head_view.starts_with(shown.substr(0, line)));
      EXPECT_TRUE(tail_view.ends_with(shown.substr(line_end)));
      EXPECT_GT(not_shown, omitted);
      EXPECT_LT(not_shown, flood.size() + omitted);
    }
  }
}

TEST(CapturedText, ViewLengthCountsThreeBytesForEachInvalidSubpart) {
  EXPECT_EQ(text::text_view_length(""), 0U);
  EXPECT_EQ(text::text_view_length("abc"), 3U);
  EXPECT_EQ(text::text_view_length("a\xFF\xE2\x82"
                                   "b"),
            8U);
  EXPECT_EQ(text::text_view_length("\xF0\x8F\xBF\xBF"), 12U);
}

}  // namespace
