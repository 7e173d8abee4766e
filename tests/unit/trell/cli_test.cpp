// The command line: what each accepted form configures, and that every malformed one is a usage
// error.
#include "cli.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace trell {
namespace {

// A parse and what it printed.
struct Parse {
  ParsedCommandLine parsed;  // what parse_command_line gave
  std::string out;           // what it printed on standard output
  std::string err;           // what it printed on standard error
};

// The program name goes in front of the given words and both output streams are captured around
// the one call to the parser, so a test can check the result and what was printed together. The
// vector is taken by value because the insertion changes it.
Parse parse_printing(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "trell");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The count is read after the insertion and so includes the program name: the words poll and a1
  // give 3.
  auto parsed = parse_command_line(static_cast<int>(arguments.size()), arguments.data());
  std::string out = ::testing::internal::GetCapturedStdout();
  // Items in a braced list are evaluated from left to right. Reading the captured standard error
  // here also ends that capture, so the next call can start a new one.
  return {std::move(parsed), std::move(out), ::testing::internal::GetCapturedStderr()};
}

// For tests that look only at the result. The output is still captured, which keeps the messages
// of malformed lines out of the test log.
ParsedCommandLine parse(std::vector<const char*> arguments) {
  return parse_printing(std::move(arguments)).parsed;
}

TEST(CommandLine, FillsTheConfigOfEachCommand) {
  // The numbers differ from the defaults checked in the next test (800 against 600, 3 against 5,
  // and 60 against 30 below), so an option that was accepted but ignored would fail here.
  auto listen =
      parse({"poll", "a1", "listen", "--setup", "--timeout", "800", "--pulse-interval", "3"});
  // An assertion rather than an expectation: the lines below dereference the config, which is
  // empty when the parse is refused.
  ASSERT_TRUE(listen.config);
  EXPECT_EQ(listen.config->command, Command::poll_listen);
  EXPECT_EQ(listen.config->agent_id, "a1");
  EXPECT_TRUE(listen.config->setup);
  EXPECT_EQ(listen.config->timeout_seconds, 800U);
  EXPECT_EQ(listen.config->pulse_seconds, 3U);

  auto download = parse({"live", "psyche-download", "a2"});
  ASSERT_TRUE(download.config);
  EXPECT_EQ(download.config->command, Command::psyche_download);
  EXPECT_EQ(download.config->agent_id, "a2");

  auto start = parse({"live", "start", "a3", "--period", "60"});
  ASSERT_TRUE(start.config);
  EXPECT_EQ(start.config->command, Command::live_start);
  EXPECT_EQ(start.config->period_seconds, 60U);
}

// The defaults and statuses README promises, written as the numbers it gives.
TEST(CommandLine, DefaultsAndExitStatusesAreTheDocumentedNumbers) {
  const auto listen = parse({"poll", "a1", "listen"});
  ASSERT_TRUE(listen.config);
  EXPECT_EQ(listen.config->pulse_seconds, 5U);
  EXPECT_EQ(listen.config->timeout_seconds, 600U);
  EXPECT_FALSE(listen.config->setup);
  const auto start = parse({"live", "start", "a1"});
  ASSERT_TRUE(start.config);
  EXPECT_EQ(start.config->period_seconds, 30U);
  // Zero is a valid timeout and is kept as 0, not replaced by the default of 600. The pulse
  // interval differs: a zero there is among the malformed lines below.
  EXPECT_EQ(parse({"poll", "a1", "listen", "--timeout", "0"}).config->timeout_seconds, 0U);

  // The constants are compared with plain numbers, so renumbering one fails here even if the rest
  // of the program still agrees with itself.
  EXPECT_EQ(exit_ok, 0);
  EXPECT_EQ(exit_failure, 1);
  EXPECT_EQ(exit_usage, 2);
  EXPECT_EQ(exit_timed_out, 3);
  EXPECT_EQ(exit_no_spool, 4);
  EXPECT_EQ(exit_signal_base, 128);
}

TEST(CommandLine, MalformedLinesAreUsageErrors) {
  // A negative timeout has to be refused as text; wrapped into an unsigned value, it would become
  // a huge one.
  const std::vector<std::vector<const char*>> lines = {
      {},
      {"frobnicate"},
      {"poll", "listen"},
      {"poll", "a1"},
      {"poll", "a1", "listen", "--timeout", "soon"},
      {"poll", "a1", "listen", "--timeout", "-1"},
      {"poll", "a1", "listen", "--pulse-interval", "0"},
      {"poll", "a1", "listen", "--bogus"},
      {"live", "start"},
      {"live", "start", "a1", "--period", "x"},
      {"live", "psyche-download"},
      {"live", "unknown", "a1"},
  };
  for (const auto& line : lines) {
    const auto parsed = parse(line);
    EXPECT_FALSE(parsed.config) << ::testing::PrintToString(line);
    EXPECT_EQ(parsed.exit_status, 2) << ::testing::PrintToString(line);
  }
}

// A wrong word is named, with where it stands and what may stand there, rather than hidden
// behind a missing command.
TEST(CommandLine, EachWrongWordGetsItsOwnMessage) {
  // Three cases share this message, one for each command that takes an id. Where an id is due, a
  // word such as -bad is reported as a bad id, not as an unknown option.
  const std::string bad_id =
      "trell: invalid agent id '-bad': use 1 to 128 letters, digits, '.', '_' or '-', not "
      "starting with '.' or '-' (see trell --help)\n";
  const struct {
    std::vector<const char*> line;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "trell: unknown option '--bogus' (see trell --help)\n"},
      {{"pol", "a1", "listen"},
       "trell: unknown command 'pol': use poll or live (see trell --help)\n"},
      {{"live", "strat", "a1"},
       "trell: unknown command 'strat' after 'live': use psyche-download or start (see trell "
       "--help)\n"},
      {{"poll", "a1", "lisen"},
       "trell: unknown command 'lisen' after 'poll a1': use listen (see trell --help)\n"},
      {{"poll", "-bad", "listen"}, bad_id},
      {{"live", "start", "-bad"}, bad_id},
      {{"live", "psyche-download", "-bad"}, bad_id},
      {{}, "trell: missing command: use poll or live (see trell --help)\n"},
      {{"poll"}, "trell: missing agent id after 'poll' (see trell --help)\n"},
      {{"live", "start"}, "trell: missing agent id after 'live start' (see trell --help)\n"},
      {{"poll", "a1"}, "trell: missing command after 'poll a1': use listen (see trell --help)\n"},
      {{"live", "--version"},
       "trell: unknown option '--version' after 'live' (see trell --help)\n"},
      {{"help", "pol"}, "trell: no help for 'pol': use poll or live (see trell --help)\n"},
  };
  for (const auto& c : cases) {
    const Parse result = parse_printing(c.line);
    EXPECT_FALSE(result.parsed.config) << ::testing::PrintToString(c.line);
    EXPECT_EQ(result.parsed.exit_status, 2) << ::testing::PrintToString(c.line);
    // The whole of standard error is compared, final line end included, so a second message or an
    // added usage text would fail.
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(result.out, "");
  }
}

// `help` is the help, and every usage line shows each word to type, the id included; the help
// says where the drops are.
TEST(CommandLine, HelpShowsEveryWordOfTheUsage) {
  const struct {
    std::vector<const char*> line;
    std::string usage;
  } cases[] = {
      {{"help"}, "Usage: trell [OPTIONS] SUBCOMMAND\n"},
      {{"--help"}, "Usage: trell [OPTIONS] SUBCOMMAND\n"},
      {{"poll", "a1", "listen", "--help"}, "Usage: trell poll ID listen [OPTIONS]\n"},
      {{"help", "poll", "listen"}, "Usage: trell poll ID listen [OPTIONS]\n"},
      {{"live", "start", "--help"}, "Usage: trell live start [OPTIONS] ID\n"},
      {{"help", "live", "psyche-download"}, "Usage: trell live psyche-download [OPTIONS] ID\n"},
  };
  for (const auto& c : cases) {
    const Parse result = parse_printing(c.line);
    // Help gives no config, just as an error does; only the exit status, 0 instead of 2, tells the
    // two apart.
    EXPECT_FALSE(result.parsed.config) << ::testing::PrintToString(c.line);
    EXPECT_EQ(result.parsed.exit_status, 0) << ::testing::PrintToString(c.line);
    // Only the usage line is searched for, because more help text may surround it.
    EXPECT_NE(result.out.find(c.usage), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
  }
  EXPECT_NE(parse_printing({"--help"}).out.find("WORKDIR is the working directory"),
            std::string::npos);
}

}  // namespace
}  // namespace trell
