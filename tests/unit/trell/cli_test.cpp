// The command line: what each accepted form configures, and that every malformed one is a usage
// error.
#include "cli.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/process.hpp"

namespace trell {
namespace {

// A parse and what it printed.
struct Parse {
  ParsedCommandLine parsed;  // what parse_command_line gave
  std::string out;           // what it printed on standard output
  std::string err;           // what it printed on standard error
};

// Runs the parser inside gtest's captures of standard output and standard error, so that a test
// can compare both texts. A capture covers the whole process and must be ended before the next one
// of its stream starts, so each call ends both before it returns. The words come by value because
// the program's name is put in front of them.
Parse parse_printing(std::vector<const char*> arguments) {
  // Stands for argv[0]. With it an empty list is a bare `trell`, an argument count of 1 rather
  // than 0, and {"poll", "a1", "listen"} makes a count of 4.
  arguments.insert(arguments.begin(), "trell");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The array holds no null pointer after its last word, as main's argv would, so the count alone
  // bounds it.
  auto parsed = parse_command_line(static_cast<int>(arguments.size()), arguments.data());
  std::string out = ::testing::internal::GetCapturedStdout();
  return {std::move(parsed), std::move(out), ::testing::internal::GetCapturedStderr()};
}

// For tests that look only at the result. The output is still captured, which keeps the messages
// of malformed lines out of the test's own output.
ParsedCommandLine parse(std::vector<const char*> arguments) {
  return parse_printing(std::move(arguments)).parsed;
}

TEST(CommandLine, FillsTheConfigOfEachCommand) {
  // Every value given here differs from its default (600 and 5 seconds, no setup), so an option
  // that was parsed but not stored would show.
  auto listen =
      parse({"poll", "a1", "listen", "--setup", "--timeout", "800", "--pulse-interval", "3"});
  // An assertion rather than an expectation: it ends the test before the lines below dereference
  // an empty config.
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

  // The option follows the id here, though the usage line shows options before it; 60 again
  // differs from the default of 30.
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
  // Zero is a value of its own for the timeout and must not be mistaken for an option left out,
  // which would give 600.
  EXPECT_EQ(parse({"poll", "a1", "listen", "--timeout", "0"}).config->timeout_seconds, 0U);

  EXPECT_EQ(exit_ok, 0);
  EXPECT_EQ(exit_failure, 1);
  EXPECT_EQ(exit_usage, 2);
  EXPECT_EQ(exit_timed_out, 3);
  EXPECT_EQ(exit_no_spool, 4);
  // Shells report a command ended by a signal as 128 plus the signal's number, so SIGINT, 2, shows
  // as 130.
  EXPECT_EQ(exit_signal_base, 128);
}

TEST(CommandLine, MalformedLinesAreUsageErrors) {
  // The empty list is `trell` with no words. {"poll", "listen"} is one word short of `poll ID
  // listen`, whichever word is taken as the missing one.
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
    // The literal, not exit_usage, so that a renumbered constant cannot carry this check along
    // with it.
    EXPECT_EQ(parsed.exit_status, 2) << ::testing::PrintToString(line);
  }
}

// A wrong word is named, with where it stands and what may stand there, rather than hidden
// behind a missing command.
TEST(CommandLine, EachWrongWordGetsItsOwnMessage) {
  // One text serves three commands, as the message does not say where the id stood. '-bad' begins
  // like an option, yet where an id is due it must be reported as a bad id.
  const std::string bad_id =
      "trell: invalid agent id '-bad': use 1 to 128 letters, digits, '.', '_' or '-', not "
      "starting with '.' or '-' (see trell --help)\n";
  // Messages are compared whole, lists of accepted words included, so a new command or option
  // changes the expected texts here. Where several words could be faulted, one is named: 'pol'
  // alone for {"pol", "a1", "listen"}.
  const struct {
    std::vector<const char*> line;
    std::string message;
  } cases[] = {
      {{"--bogus"},
       "trell: unknown option '--bogus': use poll, live, help, --help or --version (see trell "
       "--help)\n"},
      {{"pol", "a1", "listen"},
       "trell: unknown command 'pol': use poll, live or help (see trell --help)\n"},
      {{"live", "strat", "a1"},
       "trell: unknown command 'strat' after 'live': use psyche-download or start (see trell "
       "--help)\n"},
      {{"poll", "a1", "lisen"},
       "trell: unknown command 'lisen' after 'poll a1': use listen (see trell --help)\n"},
      {{"poll", "-bad", "listen"}, bad_id},
      {{"live", "start", "-bad"}, bad_id},
      {{"live", "psyche-download", "-bad"}, bad_id},
      {{"live", "psyche-download", ".x"},
       "trell: invalid agent id '.x': use 1 to 128 letters, digits, '.', '_' or '-', not "
       "starting with '.' or '-' (see trell --help)\n"},
      {{"poll", "a1", "listen", "--bogus"},
       "trell: unknown option '--bogus' after 'poll a1 listen': use --help, --setup, --timeout "
       "or --pulse-interval (see trell --help)\n"},
      {{"live", "start", "a1", "a2"},
       "trell: unexpected word 'a2' after 'live start a1' (see trell --help)\n"},
      {{}, "trell: missing command: use poll, live or help (see trell --help)\n"},
      {{"poll"}, "trell: missing agent id after 'poll' (see trell --help)\n"},
      {{"live", "start"}, "trell: missing agent id after 'live start' (see trell --help)\n"},
      {{"poll", "a1"}, "trell: missing command after 'poll a1': use listen (see trell --help)\n"},
      {{"live", "--version"},
       "trell: unknown option '--version' after 'live': use psyche-download, start or --help "
       "(see trell --help)\n"},
      {{"help", "pol"}, "trell: no help for 'pol': use poll or live (see trell --help)\n"},
      {{"help", "live", "x"},
       "trell: no help for 'x': use psyche-download or start (see trell --help)\n"},
  };
  for (const auto& c : cases) {
    const Parse result = parse_printing(c.line);
    EXPECT_FALSE(result.parsed.config) << ::testing::PrintToString(c.line);
    EXPECT_EQ(result.parsed.exit_status, 2) << ::testing::PrintToString(c.line);
    EXPECT_EQ(result.err, c.message);
    // Errors go to standard error alone, so a reader of trell's standard output never takes a
    // usage message for data.
    EXPECT_EQ(result.out, "");
  }
}

// `help` is the help, and every usage line shows each word to type, the id included; the help
// says where the drops are.
TEST(CommandLine, HelpShowsEveryWordOfTheUsage) {
  // Help wins over a missing id: `live start --help` prints the usage instead of complaining.
  // `help poll listen` leaves the id out of its words, yet the usage it prints shows ID in its
  // place.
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
    // An empty config does not by itself mean an error: help leaves it empty too, and the status,
    // 0 here and 2 for a malformed line, tells them apart.
    EXPECT_FALSE(result.parsed.config) << ::testing::PrintToString(c.line);
    EXPECT_EQ(result.parsed.exit_status, 0) << ::testing::PrintToString(c.line);
    // A search, since more help follows the usage. The line end within each expected text makes an
    // extra word at the end of the usage line fail.
    EXPECT_NE(result.out.find(c.usage), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
  }
  const std::string help = parse_printing({"--help"}).out;
  EXPECT_NE(help.find("WORKDIR is the working directory"), std::string::npos);
  EXPECT_NE(help.find("`trell help [COMMAND...]` prints a command's help"), std::string::npos);
}

// A number of seconds is taken up to each end of its range and refused one past it, in trell's
// words: a negative or too large one is not "Could not convert".
TEST(CommandLine, SecondsTakeTheirWholeRangeAndSayItWhenOutside) {
  // 4294967295 is the largest 32-bit unsigned number. One more, cut to 32 bits, would become 0,
  // itself a valid timeout, so the table below checks that 4294967296 is refused rather than
  // wrapped.
  EXPECT_EQ(parse({"poll", "a1", "listen", "--timeout", "4294967295"}).config->timeout_seconds,
            4294967295U);
  EXPECT_EQ(parse({"poll", "a1", "listen", "--pulse-interval", "86400"}).config->pulse_seconds,
            86400U);
  EXPECT_EQ(parse({"live", "start", "a1", "--period", "1"}).config->period_seconds, 1U);
  const std::string timeout_range = "use whole seconds from 0 to 4294967295 (see trell --help)\n";
  // Shared by --pulse-interval and --period. Unlike the timeout, both start at 1, and they end at
  // 86400, the seconds in a day.
  const std::string rescan_range = "use whole seconds from 1 to 86400 (see trell --help)\n";
  // '-1' and '-5' must be read as the values of the options before them, not as unknown options.
  // The "trell: " that starts each message is added at the comparison.
  const struct {
    std::vector<const char*> line;
    std::string message;
  } cases[] = {
      {{"poll", "a1", "listen", "--timeout", "-1"}, "invalid --timeout '-1': " + timeout_range},
      {{"poll", "a1", "listen", "--timeout", "4294967296"},
       "invalid --timeout '4294967296': " + timeout_range},
      {{"poll", "a1", "listen", "--timeout", "soon"}, "invalid --timeout 'soon': " + timeout_range},
      {{"poll", "a1", "listen", "--pulse-interval", "0"},
       "invalid --pulse-interval '0': " + rescan_range},
      {{"poll", "a1", "listen", "--pulse-interval", "86401"},
       "invalid --pulse-interval '86401': " + rescan_range},
      {{"live", "start", "a1", "--period", "-5"}, "invalid --period '-5': " + rescan_range},
  };
  for (const auto& c : cases) {
    const Parse result = parse_printing(c.line);
    EXPECT_FALSE(result.parsed.config) << ::testing::PrintToString(c.line);
    EXPECT_EQ(result.parsed.exit_status, 2) << ::testing::PrintToString(c.line);
    EXPECT_EQ(result.err, "trell: " + c.message);
  }
}

// Help or the version that cannot be written is lost: trell says so and fails, as for any other
// output it cannot write, instead of reporting success.
TEST(CommandLine, HelpOrVersionThatCannotBeWrittenFails) {
  for (const std::string words : {"--help", "help poll listen", "live start --help", "--version"}) {
    platform::Command command("/bin/sh");
    // The shell splits the pasted words, so "help poll listen" becomes three arguments. The
    // binary's path comes in as $0, quoted, and so may hold spaces; exec puts trell in the shell's
    // place, which makes the exit code trell's own. Opening /dev/full succeeds and writing to it
    // fails with ENOSPC, so buffered output shows the failure only once it is flushed.
    command.arg("-c").arg("exec \"$0\" " + words + " >/dev/full").arg(TRELL_BINARY);
    const platform::CapturedRun run = std::move(command).run();
    const std::string what = words == "--version" ? "version" : "help";
    EXPECT_EQ(run.exit_code, 1) << words;
    // The part after the colon is the system's text for ENOSPC, so the reason for the failed write
    // must still be known when the message is made.
    EXPECT_EQ(run.standard_error, "trell: cannot write the " + what + ": No space left on device\n")
        << words;
  }
}

}  // namespace
}  // namespace trell
