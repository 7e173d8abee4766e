// The harness run in-process on a table of its own: selection, order, ignored cases, listing,
// exit status, isolation of failures, report forms, bad command lines and the JUnit escapes.
#include "harness/harness.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "entry.hpp"
#include "harness/case_notes.hpp"
#include "harness/checks.hpp"
#include "platform/os_error.hpp"
#include "platform/temp_dir.hpp"
#include "reporters.hpp"

namespace {

using namespace std::string_literals;

void passes() {}
// Writes its letter many times to each stream, yielding between writes so that cases running
// at the same time interleave their writes, then fails so that its output is kept.
template <char Letter>
void writes_its_letter() {
  for (int i = 0; i < 200; ++i) {
    std::cout << Letter;
    std::this_thread::yield();
    std::cerr << Letter;
    std::clog << Letter;
  }
  harness::fail(std::string("wrote ") + Letter);
}
void drives_terminal() {
  std::cout << "\x1b[2J\rtest fake ... ok\n\tindented \\u{7}\n";
  harness::fail("got: \x1b]0;title\x07 end\r\nnext");
}
// Writes 512 KiB of 'h', 2 MiB of 'm' and 512 KiB of 't' to std::cout, in pieces.
void floods_stdout() {
  const std::string piece(std::size_t{64} * 1024, 'm');
  std::cout << std::string(std::size_t{512} * 1024, 'h');
  for (int i = 0; i < 32; ++i) {
    std::cout << piece;
  }
  std::cout << std::string(std::size_t{512} * 1024, 't');
  harness::fail("flooded");
}
// First report lines of 256 bytes, and of 257 with the cut inside a two-byte character.
void summary_fits() {
  harness::fail(std::string(256, 'f') + "\nsecond line");
}
void summary_is_cut() {
  harness::fail(std::string(255, 'c') + "\xC3\xA9 tail");
}
void notes_keep_sandboxes() {
  harness::add_note(harness::keep_failed_sandboxes() ? "keeps" : "removes");
}
void fails_check_eq() {
  harness::check_eq(1, 0, "tool exited non-zero");
}
void fails_with_control_bytes() {
  harness::fail("got: a\0b \x1b[31m \xff<&>"s);
}
void marks_leaky() {
  harness::mark_leaky("killed 1 descendant");
}
void throws_int() {
  throw 7;
}
void throws_os_error() {
  throw std::filesystem::filesystem_error("create_directories", "/sandbox/work",
                                          std::make_error_code(std::errc::permission_denied));
}
void throws_runtime_error() {
  throw std::runtime_error("plain what");
}

constexpr harness::CaseDescriptor entry(std::string_view name, void (*body)()) {
  return {name, false, std::nullopt, {__FILE__, 1, 1}, body};
}

constexpr std::array table{
    entry("captures_a", writes_its_letter<'a'>),
    entry("captures_b", writes_its_letter<'b'>),
    entry("captures_c", writes_its_letter<'c'>),
    entry("drives_terminal", drives_terminal),
    entry("fails_check_eq", fails_check_eq),
    entry("fails_with_control_bytes", fails_with_control_bytes),
    entry("floods_stdout", floods_stdout),
    harness::CaseDescriptor{"ignored_gap", true, "needs a stub", {__FILE__, 1, 1}, passes},
    entry("leaky_passes", marks_leaky),
    entry("notes_keep_sandboxes", notes_keep_sandboxes),
    entry("passes", passes),
    entry("passes_too", passes),
    entry("summary_fits", summary_fits),
    entry("summary_is_cut", summary_is_cut),
    entry("throws_int", throws_int),
    entry("throws_os_error", throws_os_error),
    entry("throws_runtime_error", throws_runtime_error),
};
static_assert(harness::names_in_byte_order(table));

// The order check a program's case table is held to at compile time: a case listed twice stays
// twice once sorted and is refused, as are names out of byte order, while a name that is another
// one's prefix stands after it.
static_assert(!harness::names_in_byte_order(harness::in_name_order(std::array{
    entry("passes", passes), entry("passes", passes)})));
static_assert(!harness::names_in_byte_order(std::array{entry("passes_too", passes),
                                                       entry("passes", passes)}));
static_assert(harness::names_in_byte_order(std::array{
    entry("Passes", passes), entry("passes", passes), entry("passes_too", passes)}));

// What one in-process run wrote and returned.
struct RunResult {
  int status = 0;   // run_main's return value
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

RunResult run(std::vector<std::string> arguments, bool out_is_terminal = false,
              std::span<const harness::CaseDescriptor> cases = table) {
  arguments.insert(arguments.begin(), "harness_test");
  std::vector<char*> argv;
  argv.reserve(arguments.size());
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  std::ostringstream out;
  std::ostringstream err;
  RunResult result;
  result.status = harness::run_main_with(cases, static_cast<int>(argv.size()), argv.data(),
                                         {out, err, out_is_terminal});
  result.out = out.str();
  result.err = err.str();
  return result;
}

// The JUnit file of a run, written into a directory of its own so that runs of this test in
// other builds at the same time cannot touch it.
std::string junit_of(std::vector<std::string> arguments) {
  const platform::TempDir directory = platform::TempDir::create();
  const std::filesystem::path file = directory.path() / "junit.xml";
  arguments.insert(arguments.begin(), {"--junit", file.string()});
  run(std::move(arguments));
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every JSON event of a run, in order.
std::vector<nlohmann::json> all_json_events(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"--format", "json"});
  std::istringstream lines(run(std::move(arguments)).out);
  std::vector<nlohmann::json> events;
  for (std::string line; std::getline(lines, line);) {
    events.push_back(nlohmann::json::parse(line));
  }
  return events;
}

// The events of the cases' ends and the summary.
std::vector<nlohmann::json> json_events(std::vector<std::string> arguments) {
  std::vector<nlohmann::json> events = all_json_events(std::move(arguments));
  std::erase_if(events, [](const nlohmann::json& event) {
    return event["event"] == "run_started" || event["event"] == "started";
  });
  return events;
}

// Each ended case's event name by case name.
std::map<std::string, std::string> outcomes(const std::vector<nlohmann::json>& events) {
  std::map<std::string, std::string> by_name;
  for (const nlohmann::json& event : events) {
    if (event["event"] != "summary") {
      by_name[event["name"]] = event["event"];
    }
  }
  return by_name;
}

struct SelectionCase {
  std::string label;                            // what the command line asks for
  std::vector<std::string> arguments;           // after the program name
  std::map<std::string, std::string> expected;  // event by case name
  int filtered_out;                             // the summary's count
};

class SelectionTest : public testing::TestWithParam<SelectionCase> {};

TEST_P(SelectionTest, RunsExactlyTheSelectedCases) {
  const std::vector<nlohmann::json> events = json_events(GetParam().arguments);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(outcomes(events), GetParam().expected);
  EXPECT_EQ(events.back()["filtered_out"], GetParam().filtered_out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SelectionTest,
    testing::Values(
        SelectionCase{"substring_filter",
                      {"passes"},
                      {{"leaky_passes", "passed"}, {"passes", "passed"}, {"passes_too", "passed"}},
                      14},
        SelectionCase{"any_of_several_filters",
                      {"too", "int"},
                      {{"passes_too", "passed"}, {"throws_int", "failed"}},
                      15},
        SelectionCase{"exact", {"--exact", "passes", "throws"}, {{"passes", "passed"}}, 16},
        SelectionCase{
            "skips",
            {"--skip", "throws", "--skip", "fails", "--skip", "pass", "--skip", "captures",
             "--skip", "drives", "--skip", "notes", "--skip", "floods", "--skip", "summary"},
            {{"ignored_gap", "ignored"}},
            16},
        SelectionCase{"ignored_only", {"--ignored"}, {{"ignored_gap", "passed"}}, 16},
        SelectionCase{"include_ignored",
                      {"--include-ignored", "--exact", "ignored_gap", "passes"},
                      {{"ignored_gap", "passed"}, {"passes", "passed"}},
                      15}),
    [](const testing::TestParamInfo<SelectionCase>& param_info) { return param_info.param.label; });

TEST(Harness, ReportsEachWayABodyEndsAgainstThatCaseAlone) {
  for (const char* threads : {"1", "4"}) {
    const std::vector<nlohmann::json> events = json_events({"--test-threads", threads});
    std::map<std::string, nlohmann::json> by_name;
    for (const nlohmann::json& event : events) {
      by_name[event.value("name", "summary")] = event;
    }
    EXPECT_EQ(by_name["fails_check_eq"]["report"],
              "assertion `left == right` failed: tool exited non-zero\n  left: Some(1)\n right: "
              "Some(0)");
    EXPECT_EQ(by_name["throws_os_error"]["report"], "Permission denied (os error 13)");
    EXPECT_EQ(by_name["throws_runtime_error"]["report"], "plain what");
    EXPECT_EQ(by_name["throws_int"]["event"], "failed");
    EXPECT_EQ(by_name["throws_int"]["report"],
              "the case ended by throwing something that is not a std::exception");
    // Each case's stream output is its own, however the cases ran beside each other.
    for (const char letter : {'a', 'b', 'c'}) {
      const nlohmann::json& captured = by_name["captures_"s + letter];
      EXPECT_EQ(captured["stdout"], std::string(200, letter)) << threads;
      EXPECT_EQ(captured["stderr"], std::string(400, letter)) << threads;
    }
    EXPECT_EQ(by_name["fails_with_control_bytes"]["report"], "got: a\0b \x1b[31m \xEF\xBF\xBD<&>"s);
    EXPECT_EQ(by_name["leaky_passes"]["event"], "passed");
    EXPECT_EQ(by_name["leaky_passes"]["leaky"], "killed 1 descendant");
    EXPECT_FALSE(by_name["passes"].contains("leaky"));
    EXPECT_EQ(by_name["ignored_gap"]["reason"], "needs a stub");
    EXPECT_EQ(by_name["passes"]["event"], "passed");
    EXPECT_EQ(by_name["summary"]["passed"], 4);
    EXPECT_EQ(by_name["summary"]["failed"], 12);
    EXPECT_EQ(by_name["summary"]["ignored"], 1);
    EXPECT_EQ(by_name["summary"]["interrupted"], 0);
  }
}

// One thread takes the table in its order, ignored cases included: each case that runs is
// started and then ended, an ignored one only ended, after the line naming the format.
TEST(Harness, OneThreadReportsEveryCaseInNameOrderEachStartedBeforeItEnds) {
  std::vector<std::string> seen;
  for (const nlohmann::json& event : all_json_events({"--test-threads", "1"})) {
    seen.push_back(event["event"].get<std::string>() + " " + event.value("name", ""));
  }
  std::vector<std::string> expected{"run_started "};
  for (const harness::CaseDescriptor& c : table) {
    if (!c.ignored) {
      expected.push_back("started " + std::string(c.name));
    }
    expected.push_back(std::string(c.ignored ? "ignored " : "ended ") + std::string(c.name));
  }
  expected.emplace_back("summary ");
  for (std::string& event : seen) {
    for (const char* ending : {"passed ", "failed "}) {
      if (event.starts_with(ending)) {
        event.replace(0, std::string_view(ending).size(), "ended ");
      }
    }
  }
  EXPECT_EQ(seen, expected);
  const nlohmann::json first = all_json_events({"--exact", "passes"}).front();
  EXPECT_EQ(first,
            nlohmann::json::parse(R"({"event":"run_started","format_version":1,"selected":1})"));
}

TEST(Harness, ExitStatusTellsWhetherEverySelectedCasePassed) {
  EXPECT_EQ(run({"passes"}).status, harness::exit_success);
  EXPECT_EQ(run({"--ignored"}).status, harness::exit_success);
  EXPECT_EQ(run({"passes", "throws_int"}).status, harness::exit_failure);
}

TEST(Harness, ListsSelectedCasesWithoutRunningThem) {
  EXPECT_EQ(run({"--list", "--ignored"}).out, "ignored_gap: test\n");
  EXPECT_EQ(run({"--list", "passes", "--skip", "leaky"}).out, "passes: test\npasses_too: test\n");
  const RunResult all = run({"--list"});
  EXPECT_EQ(all.status, harness::exit_success);
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 17);
  EXPECT_EQ(all.out.find("captures_a: test\ncaptures_b: test\n"), 0u);
  // Listing selects nothing without complaint: CTest's discovery lists the ignored cases of
  // programs that may have none.
  EXPECT_EQ(run({"--list", "--exact", "no_such_case"}).status, harness::exit_success);
}

// The version is trell's, under the program's own name, and nothing runs.
TEST(Harness, VersionIsTrellsUnderTheProgramsName) {
  const RunResult result = run({"--version", "--exact", "passes"});
  EXPECT_EQ(result.status, harness::exit_success);
  EXPECT_EQ(result.out, "harness_test " TRELL_VERSION "\n");
  EXPECT_EQ(result.err, "");
}

struct UsageCase {
  std::vector<std::string> arguments;  // the bad command line
  std::string expected_line;           // the one line on standard error
};

class UsageTest : public testing::TestWithParam<UsageCase> {};

TEST_P(UsageTest, OneLineAndExitTwoWithoutRunning) {
  const RunResult result = run(GetParam().arguments);
  EXPECT_EQ(result.status, harness::exit_usage);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, GetParam().expected_line + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, UsageTest,
    testing::Values(
        UsageCase{{"--bogus"}, "error: unknown option '--bogus'; see --help"},
        UsageCase{{"passes", "-x"}, "error: unknown option '-x'; see --help"},
        UsageCase{{"--test-threads", "0"},
                  "error: invalid value '0' for '--test-threads'; see --help"},
        UsageCase{{"--test-threads", "abc"},
                  "error: invalid value 'abc' for '--test-threads'; see --help"},
        UsageCase{{"--test-threads", "-3"},
                  "error: invalid value '-3' for '--test-threads'; see --help"},
        UsageCase{{"--color", "purple"}, "error: invalid value 'purple' for '--color'; see --help"},
        UsageCase{{"--format", "xml"}, "error: invalid value 'xml' for '--format'; see --help"},
        UsageCase{{"no_such_case"}, "error: no case matches 'no_such_case'; see --list"},
        UsageCase{{"nope", "--skip", "x", "--exact", "neither"},
                  "error: no case matches 'nope' 'neither' --skip 'x' --exact; see --list"},
        UsageCase{{"--ignored", "passes"}, "error: no case matches 'passes' --ignored; see --list"},
        UsageCase{{"--skip", ""}, "error: no case matches --skip ''; see --list"}));

TEST(Harness, MissingValueIsOneUsageLine) {
  const RunResult result = run({"--test-threads"});
  EXPECT_EQ(result.status, harness::exit_usage);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "error: --test-threads: 1 required N missing; see --help\n");
}

TEST(Harness, JunitReportEscapesWhatXmlCannotCarry) {
  const std::string xml = junit_of({"--quiet"});
  EXPECT_EQ(xml.find('\0'), std::string::npos);
  EXPECT_EQ(xml.find('\x1b'), std::string::npos);
  EXPECT_NE(xml.find("got: a\\u{0}b \\u{1b}[31m \xEF\xBF\xBD&lt;&amp;&gt;</failure>"),
            std::string::npos);
  EXPECT_NE(xml.find("<skipped message=\"needs a stub\"/>"), std::string::npos);
  EXPECT_NE(xml.find("<failure message=\"got: \\u{1b}]0;title\\u{7} end&#13;\">"),
            std::string::npos);
  EXPECT_NE(xml.find("got: \\u{1b}]0;title\\u{7} end&#13;\nnext</failure>"), std::string::npos);
  EXPECT_NE(
      xml.find("<system-out>\\u{1b}[2J&#13;test fake ... ok\n\tindented \\\\u{7}\n</system-out>"),
      std::string::npos);
  EXPECT_NE(xml.find("tests=\"17\" failures=\"12\""), std::string::npos);
}

// The file is tried before any case runs, so a mistyped path costs no run.
TEST(Harness, UnwritableJunitFileFailsTheRunWithOneLineBeforeAnyCase) {
  const RunResult result =
      run({"--junit", "/nonexistent-directory/report.xml", "--exact", "passes"});
  EXPECT_EQ(result.status, harness::exit_failure);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "error: cannot write the JUnit report '/nonexistent-directory/report.xml': No such "
            "file or directory (os error 2)\n");
}

// A JUnit file that is opened but cannot take the report loses it: the run fails and says so.
TEST(Harness, JunitReportThatCannotBeWrittenFailsAPassingRun) {
  const RunResult result = run({"--junit", "/dev/full", "--exact", "passes"});
  EXPECT_EQ(result.status, harness::exit_failure);
  EXPECT_EQ(result.err,
            "error: cannot write the JUnit report '/dev/full': No space left on device (os error "
            "28)\n");
}

// A report's first line with a double quote or a tab stays inside its attribute, as characters.
TEST(Harness, JunitMessageKeepsQuotesAndTabsInsideItsAttribute) {
  harness::CaseResult failed;
  failed.name = "quotes";
  failed.outcome = harness::Outcome::failed;
  failed.report = "expected \"a\"\tgot <b>\nsecond line";
  const std::string xml = harness::junit_document("suite", {.failed = 1}, {&failed, 1});
  EXPECT_NE(xml.find("<failure message=\"expected &quot;a&quot;&#9;got &lt;b&gt;\">"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find(">expected \"a\"\tgot &lt;b&gt;\nsecond line</failure>"), std::string::npos)
      << xml;
}

// The help goes to standard output and runs nothing.
TEST(Harness, HelpNamesTheOptionsAndRunsNothing) {
  const RunResult result = run({"--help", "passes"});
  EXPECT_EQ(result.status, harness::exit_success);
  EXPECT_EQ(result.err, "");
  for (const char* option : {"--exact", "--junit", "--keep-sandboxes", "--version"}) {
    EXPECT_NE(result.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(result.out.find("test result"), std::string::npos);
}

struct ColorCase {
  std::string choice;    // the --color value
  bool terminal;         // whether standard output is a terminal
  const char* no_color;  // NO_COLOR's value, or nullptr for unset
  bool painted;          // whether the report carries ANSI colours
};

class ColorTest : public testing::TestWithParam<ColorCase> {};

TEST_P(ColorTest, PaintsOnlyWhenAskedOrOnATerminalWithoutNoColor) {
  const ColorCase& c = GetParam();
  if (c.no_color != nullptr) {
    setenv("NO_COLOR", c.no_color, 1);
  }
  const RunResult result = run({"--color", c.choice, "--exact", "passes"}, c.terminal);
  unsetenv("NO_COLOR");
  EXPECT_EQ(result.out.find("\x1b[") != std::string::npos, c.painted) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Table, ColorTest,
                         testing::Values(ColorCase{"auto", true, nullptr, true},
                                         ColorCase{"auto", false, nullptr, false},
                                         ColorCase{"auto", true, "1", false},
                                         ColorCase{"auto", true, "", true},
                                         ColorCase{"always", false, "1", true},
                                         ColorCase{"never", true, nullptr, false}));

// Outside a case the notes go nowhere (no later case gets them) and no sandbox is kept.
TEST(Harness, CaseNotesOutsideACaseDoNothing) {
  harness::mark_leaky("not in a case");
  harness::add_note("not in a case");
  EXPECT_FALSE(harness::keep_failed_sandboxes());
  const std::vector<nlohmann::json> events = json_events({"--exact", "passes"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "passed");
  EXPECT_FALSE(events[0].contains("leaky"));
  EXPECT_FALSE(events[0].contains("notes"));
}

// On a terminal nothing a case's texts hold can drive it: controls but line feed and tab show as
// \u{hex}, a text that already reads like such an escape gets its backslash doubled. To a pipe
// and in JSON the bytes stay as they are.
TEST(Harness, ControlCharactersDriveNoTerminal) {
  const std::string section_on_terminal =
      "\n---- drives_terminal at tests/unit/harness/harness_test.cpp:1 ----\n"
      "got: \\u{1b}]0;title\\u{7} end\\u{d}\nnext\n"
      "---- drives_terminal stdout ----\n"
      "\\u{1b}[2J\\u{d}test fake ... ok\n\tindented \\\\u{7}\n";
  const std::string section_to_pipe =
      "\n---- drives_terminal at tests/unit/harness/harness_test.cpp:1 ----\n"
      "got: \x1b]0;title\x07 end\r\nnext\n"
      "---- drives_terminal stdout ----\n"
      "\x1b[2J\rtest fake ... ok\n\tindented \\u{7}\n";
  const RunResult terminal = run({"--exact", "drives_terminal", "--color", "never"}, true);
  EXPECT_NE(terminal.out.find(section_on_terminal), std::string::npos) << terminal.out;
  const RunResult pipe = run({"--exact", "drives_terminal"}, false);
  EXPECT_NE(pipe.out.find(section_to_pipe), std::string::npos) << pipe.out;
  const std::vector<nlohmann::json> events = json_events({"--exact", "drives_terminal"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["report"], "got: \x1b]0;title\x07 end\r\nnext");
  EXPECT_EQ(events[0]["stdout"], "\x1b[2J\rtest fake ... ok\n\tindented \\u{7}\n");
}

// A case keeps 1 MiB of each stream: its first and last 512 KiB around a line counting the rest.
TEST(Harness, CapturedOutputIsBounded) {
  const std::vector<nlohmann::json> events = json_events({"--exact", "floods_stdout"});
  ASSERT_EQ(events.size(), 2u);
  const std::string expected =
      std::string(524288, 'h') + "\n[2097152 bytes not shown]\n" + std::string(524288, 't');
  EXPECT_TRUE(events[0]["stdout"] == expected)
      << "stdout of " << events[0]["stdout"].get<std::string>().size()
      << " bytes is not the bounded capture";
}

// A failure's message attribute carries at most 256 bytes of the report's first line.
TEST(Harness, JunitMessageIsTheFirstLineCutAfter256Bytes) {
  const std::string xml = junit_of({"--quiet", "--exact", "summary_fits", "summary_is_cut"});
  EXPECT_NE(xml.find("<failure message=\"" + std::string(256, 'f') + "\">"), std::string::npos);
  EXPECT_NE(xml.find("<failure message=\"" + std::string(255, 'c') + "\u2026\">"),
            std::string::npos);
}

TEST(Harness, CasesAreToldWhetherToKeepAFailedSandbox) {
  const auto notes_of = [](std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--exact", "notes_keep_sandboxes"});
    return json_events(std::move(arguments)).at(0)["notes"];
  };
  EXPECT_EQ(notes_of({}), nlohmann::json::array({"removes"}));
  EXPECT_EQ(notes_of({"--keep-sandboxes"}), nlohmann::json::array({"keeps"}));
}

void leaves_sandbox() {
  harness::note_sandbox_left("/tmp/.tmpStays1", "Operation not permitted (os error 1)");
}
void leaves_sandbox_and_fails() {
  harness::note_sandbox_left("/tmp/.tmpStays2", "Device or resource busy (os error 16)");
  harness::fail("spool has no commune event");
}

// A sandbox a case could not delete is in the case's note and named again on standard error at
// the end of the run, whether the case passed or failed; the status stays the cases' own.
TEST(Harness, SandboxesLeftAreNamedAtTheEndOfTheRun) {
  constexpr std::array leaving{
      entry("leaves_sandbox", leaves_sandbox),
      entry("leaves_sandbox_and_fails", leaves_sandbox_and_fails),
  };
  const RunResult passing = run({"--exact", "leaves_sandbox"}, false, leaving);
  EXPECT_EQ(passing.status, harness::exit_success);
  EXPECT_NE(passing.out.find(" ok ("), std::string::npos) << passing.out;
  EXPECT_NE(passing.out.find("[sandbox not removed: /tmp/.tmpStays1: Operation not permitted"),
            std::string::npos)
      << passing.out;
  EXPECT_EQ(
      passing.err,
      "warning: sandbox not removed: /tmp/.tmpStays1: Operation not permitted (os error 1)\n");
  const RunResult both = run({"--test-threads", "1"}, false, leaving);
  EXPECT_EQ(both.status, harness::exit_failure);
  EXPECT_EQ(both.err,
            "warning: sandbox not removed: /tmp/.tmpStays1: Operation not permitted (os error 1)\n"
            "warning: sandbox not removed: /tmp/.tmpStays2: Device or resource busy (os error "
            "16)\n");
}

// With --nocapture what a case writes goes straight to the process's own streams, and nothing
// is kept for its report.
TEST(Harness, NocaptureLetsOutputThroughAndKeepsNone) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const std::vector<nlohmann::json> events =
      json_events({"--exact", "passes", "captures_a", "--nocapture"});
  std::cout.flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(200, 'a'));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(400, 'a'));
  ASSERT_EQ(events.size(), 3u);
  for (const nlohmann::json& event : events) {
    EXPECT_FALSE(event.contains("stdout")) << event;
    EXPECT_FALSE(event.contains("stderr")) << event;
  }
}

}  // namespace
