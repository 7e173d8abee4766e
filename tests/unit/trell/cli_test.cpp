// The command line: what each accepted form configures, and that every malformed one is a usage
// error.
#include "cli.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace trell {
namespace {

ParsedCommandLine parse(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "trell");
  ::testing::internal::CaptureStderr();
  auto parsed = parse_command_line(static_cast<int>(arguments.size()), arguments.data());
  ::testing::internal::GetCapturedStderr();
  return parsed;
}

TEST(CommandLine, FillsTheConfigOfEachCommand) {
  auto listen =
      parse({"poll", "a1", "listen", "--setup", "--timeout", "800", "--pulse-interval", "3"});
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
  EXPECT_EQ(parse({"poll", "a1", "listen", "--timeout", "0"}).config->timeout_seconds, 0U);

  EXPECT_EQ(exit_ok, 0);
  EXPECT_EQ(exit_failure, 1);
  EXPECT_EQ(exit_usage, 2);
  EXPECT_EQ(exit_timed_out, 3);
  EXPECT_EQ(exit_no_spool, 4);
  EXPECT_EQ(exit_signal_base, 128);
}

TEST(CommandLine, MalformedLinesAreUsageErrors) {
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

}  // namespace
}  // namespace trell
