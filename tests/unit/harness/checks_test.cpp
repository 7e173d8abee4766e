// The exact report texts of the three check forms.
#include "harness/checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace {

// The report of the CheckFailure a check throws, or nothing when it did not throw.
std::optional<std::string> report_of(const std::function<void()>& check) {
  // Only CheckFailure is turned into a report. An exception of another type passes through to
  // GoogleTest and fails the case, so it cannot be mistaken for a check that held.
  try {
    check();
  } catch (const harness::CheckFailure& failure) {
    return failure.report();
  }
  // Reached only when the check returned normally. An empty optional differs from an empty report,
  // so a check that throws without text still does not count as holding.
  return std::nullopt;
}

struct ReportCase {
  std::string label;                    // which check and what it sees
  // Kept as a callable so that the check runs inside report_of, not while the table is being
  // built.
  std::function<void()> check;          // the check made
  std::optional<std::string> expected;  // its report, or nothing when it holds
};

class CheckReportTest : public testing::TestWithParam<ReportCase> {};

TEST_P(CheckReportTest, ReportsExactly) {
  EXPECT_EQ(report_of(GetParam().check), GetParam().expected);
}

// Labels become the test names, as in Table/CheckReportTest.ReportsExactly/eq_holds, so each must
// be unique and hold only letters, digits and underscores. In the expected texts, left has two
// blanks before it and right one, which lines up their colons.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckReportTest,
    testing::Values(
        ReportCase{"eq_holds", [] { harness::check_eq(0, 0, "unused"); }, std::nullopt},
        ReportCase{"eq_present_codes", [] { harness::check_eq(1, 0, "MESSAGE"); },
                   "assertion `left == right` failed: MESSAGE\n  left: Some(1)\n right: Some(0)"},
        ReportCase{"eq_absent_code",
                   [] { harness::check_eq(std::nullopt, 0, "listener got code=None"); },
                   "assertion `left == right` failed: listener got code=None\n  left: None\n "
                   "right: Some(0)"},
        ReportCase{"eq_negative_code", [] { harness::check_eq(-1, 0, "m"); },
                   "assertion `left == right` failed: m\n  left: Some(-1)\n right: Some(0)"},
        ReportCase{"condition_holds", [] { harness::check(true, "unused"); }, std::nullopt},
        ReportCase{"condition_fails", [] { harness::check(false, "!bodies.empty()"); },
                   "assertion failed: !bodies.empty()"},
        ReportCase{"fail_message_alone", [] { harness::fail("expected x: got: y"); },
                   "expected x: got: y"},
        ReportCase{"check_that_text", [] { harness::check_that(false, "plain message"); },
                   "plain message"},
        ReportCase{"check_that_callable",
                   [] { harness::check_that(false, [] { return std::string("made late"); }); },
                   "made late"},
        ReportCase{"check_that_holds_without_calling",
                   [] {
                     harness::check_that(true, []() -> std::string {
                       // Throws a type report_of does not catch, so building the message too early
                       // fails this case.
                       throw std::logic_error("message built although the check held");
                     });
                   },
                   std::nullopt}),
    [](const testing::TestParamInfo<ReportCase>& param_info) { return param_info.param.label; });

}  // namespace
