// The child-process runner against small scripted children: what the child is given
// (environment, directory, streams, signal state, descriptors), what comes back (exit code, raw
// bytes), how limits, lingering descendants and interruption end a run, and that nothing of a run
// stays behind.
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/temp_dir.hpp"
#include "platform/this_process.hpp"
#include "scoped_variable.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far beyond any run here on a quiet machine, yet well short of the children's sleeps.
constexpr auto generous = 10s;

platform::Command shell(const std::string& script) {
  platform::Command command("/bin/sh");
  command.args({"-c", script}).time_limit(20s);
  return command;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Whether the process has ended (gone, or a zombie waiting for its reaper) within the timeout.
bool ends_within(pid_t pid, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  for (;;) {
    std::ifstream stat(stat_path);
    std::string line;
    if (!std::getline(stat, line)) {
      return true;
    }
    const std::size_t after_name = line.rfind(')');
    if (after_name != std::string::npos && line.compare(after_name, 3, ") Z") == 0) {
      return true;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// The tests run as the program does: as the child subreaper, so that what escapes a run's group
// is adopted by this process and can be found.
class AsSubreaper : public ::testing::Environment {
 public:
  void SetUp() override { platform::become_child_subreaper(); }
};
const auto* const subreaper = ::testing::AddGlobalTestEnvironment(new AsSubreaper);

// Whether the process is gone or a zombie right now.
bool has_ended(pid_t pid) {
  return ends_within(pid, Clock::duration::zero());
}

// Every test ends with no child of this process left, running or zombie.
class Runner : public ::testing::Test {
 protected:
  void TearDown() override {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "a child or zombie outlived its run";
  }
};

TEST_F(Runner, ChildSeesTheInheritedEnvironmentWithSetEntriesOnTopInOrder) {
  const ScopedVariable kept("PLATFORM_TEST_KEPT", "inherited value");
  const ScopedVariable replaced("PLATFORM_TEST_REPLACED", "old");
  const ScopedVariable twice("PLATFORM_TEST_TWICE", "older");
  std::map<std::string, std::string> expected;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    expected.emplace(text.substr(0, text.find('=')), text.substr(text.find('=') + 1));
  }
  expected["PLATFORM_TEST_REPLACED"] = "new";
  expected["PLATFORM_TEST_TWICE"] = "last";
  expected["PLATFORM_TEST_ADDED"] = "a=b";
  expected["PLATFORM_TEST_EMPTY"] = "";

  const platform::CapturedRun run = platform::Command("/usr/bin/env")
                                        .arg("-0")
                                        .env("PLATFORM_TEST_REPLACED", "new")
                                        .env("PLATFORM_TEST_TWICE", "first")
                                        .env("PLATFORM_TEST_ADDED", "a=b")
                                        .env("PLATFORM_TEST_EMPTY", "")
                                        .env("PLATFORM_TEST_TWICE", "last")
                                        .time_limit(20s)
                                        .run();

  ASSERT_EQ(run.exit_code, 0) << run.standard_error;
  std::map<std::string, std::string> seen;
  std::istringstream entries(run.standard_output);
  for (std::string entry; std::getline(entries, entry, '\0');) {
    EXPECT_TRUE(
        seen.emplace(entry.substr(0, entry.find('=')), entry.substr(entry.find('=') + 1)).second)
        << "named twice: " << entry;
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(Runner, ChildRunsInItsWorkingDirectoryAndOursStays) {
  const platform::TempDir directory = platform::TempDir::create();
  const std::filesystem::path ours = std::filesystem::current_path();
  const platform::CapturedRun run = shell("pwd").current_dir(directory.path()).run();
  EXPECT_EQ(run.standard_output, directory.path().string() + "\n");
  EXPECT_EQ(std::filesystem::current_path(), ours);
}

// A child that ends by itself: its status (none when a signal ended it) and its output as given.
struct EndCase {
  std::string script;                // what the child runs
  std::optional<int> exit_code;      // the code the run must report
  std::optional<int> ending_signal;  // the signal it must report
  std::string standard_output;       // what it writes to standard output
  std::string standard_error;        // what it writes to standard error
};

TEST_F(Runner, ReportsHowTheChildEndedAndEveryByteAsWritten) {
  const EndCase cases[] = {
      {"exit 0", 0, std::nullopt, "", ""},
      {"printf out; printf err >&2; exit 1", 1, std::nullopt, "out", "err"},
      {"exit 255", 255, std::nullopt, "", ""},
      {"printf 'line\\n'; kill -9 $$", std::nullopt, SIGKILL, "line\n", ""},
      {"kill -SEGV $$", std::nullopt, SIGSEGV, "", ""},
      {"printf '\\377\\376a\\300'; printf '\\355\\240\\200\\0' >&2", 0, std::nullopt,
       "\xff\xfe"
       "a\xc0",
       std::string("\xed\xa0\x80\0", 4)},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.script);
    const platform::CapturedRun run = shell(c.script).run();
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.ending_signal, c.ending_signal);
    EXPECT_EQ(run.standard_output, c.standard_output);
    EXPECT_EQ(run.standard_error, c.standard_error);
    EXPECT_FALSE(run.timed_out);
    EXPECT_FALSE(run.killed_descendants);
  }
}

TEST_F(Runner, StandardInputIsAtItsEndAtOnce) {
  const auto start = Clock::now();
  const platform::CapturedRun run = shell("cat; echo done").run();
  EXPECT_LT(Clock::now() - start, generous);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.standard_output, "done\n");
}

TEST_F(Runner, ReadsTenMegabytesOnBothStreamsAtOnce) {
  constexpr std::size_t size = std::size_t{10} << 20U;
  const platform::CapturedRun run = shell(
                                        "head -c 10485760 /dev/zero | tr '\\0' e >&2 & "
                                        "head -c 10485760 /dev/zero | tr '\\0' o; wait")
                                        .time_limit(60s)
                                        .run();
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.standard_output, std::string(size, 'o'));
  EXPECT_EQ(run.standard_error, std::string(size, 'e'));
}

// How late a run may come back after the moment it promises. Far above what a quiet machine
// needs (a few milliseconds), yet well below the seconds a missed kill or grace costs.
constexpr auto lateness_bound = 300ms;

TEST_F(Runner, AtTheLimitTheWholeGroupIsKilledAtOnceAndEarlierOutputKept) {
  const auto start = Clock::now();
  const platform::CapturedRun run =
      shell("sleep 30 & echo $!; echo before; echo partial >&2; wait").time_limit(500ms).run();
  const auto took = Clock::now() - start;
  ASSERT_EQ(lines_of(run.standard_output).size(), 2U) << run.standard_output;
  // At return, not after a grace: the group got its kill with the child.
  EXPECT_TRUE(has_ended(std::stoi(lines_of(run.standard_output)[0]))) << "the grandchild runs on";
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 500ms + lateness_bound);
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.exit_code, std::nullopt);
  EXPECT_EQ(run.ending_signal, SIGKILL);
  EXPECT_EQ(lines_of(run.standard_output)[1], "before");
  EXPECT_EQ(run.standard_error, "partial\n");
  EXPECT_FALSE(run.killed_descendants);
}

// A sanitizer checks every byte copied, so copying what a flood leaves costs a build with one
// several times as much.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int copy_slowdown = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr int copy_slowdown = 4;
#else
constexpr int copy_slowdown = 1;
#endif
#else
constexpr int copy_slowdown = 1;
#endif

// A child that floods both streams past the capture limit is stopped as promptly: keeping the
// head and tail costs copies, never a pass over every byte kept.
TEST_F(Runner, AFloodingChildIsStoppedAtItsLimitPromptly) {
  const auto start = Clock::now();
  const platform::CapturedRun run = shell("cat /dev/zero & cat /dev/zero >&2").time_limit(1s).run();
  const auto took = Clock::now() - start;
  EXPECT_TRUE(run.timed_out);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 1s + 2 * copy_slowdown * lateness_bound);
  // A build with a sanitizer may read less than the limit in the second; a plain one fills it.
  EXPECT_LE(run.standard_output.size(), platform::capture_limit_bytes);
  EXPECT_LE(run.standard_error.size(), platform::capture_limit_bytes);
}

TEST_F(Runner, TheDefaultGraceIsOneSecondOnBothSidesOfItsEnd) {
  EXPECT_EQ(platform::ProcessOptions{}.grace, 1000ms);
  // A descendant that lets go of the pipes within the second is waited for and not killed.
  auto start = Clock::now();
  platform::CapturedRun run = shell("(sleep 0.7; echo late) & echo $!").run();
  auto took = Clock::now() - start;
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 1000ms);
  EXPECT_EQ(lines_of(run.standard_output).size(), 2U) << run.standard_output;
  EXPECT_FALSE(run.killed_descendants);
  // One that holds them past it is killed at the second, and is gone at return.
  start = Clock::now();
  run = shell("sleep 30 & echo $!").run();
  took = Clock::now() - start;
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 1000ms + lateness_bound);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_FALSE(run.timed_out);
  EXPECT_TRUE(run.killed_descendants);
  EXPECT_FALSE(run.abandoned_descendants);
  EXPECT_TRUE(has_ended(std::stoi(run.standard_output))) << "the holder runs on";
}

TEST_F(Runner, ABackgroundProcessThatLetGoOfThePipesEndsWithTheRun) {
  const platform::CapturedRun run = shell("sleep 30 </dev/null >/dev/null 2>&1 & echo $!").run();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_FALSE(run.killed_descendants);
  EXPECT_EQ(run.ended_escaped_descendants, 0U);
  EXPECT_TRUE(has_ended(std::stoi(run.standard_output))) << "background survived";
}

// A descendant that leaves the child's process group, and what the run must say it did.
struct EscapeCase {
  std::string what;                 // how it escapes
  std::string script;               // prints the escaped process's id, then ends or waits
  std::chrono::milliseconds limit;  // the run's time limit
  bool holds_pipes;                 // it keeps the output pipes open
};

TEST_F(Runner, ADescendantThatLeftTheGroupIsFoundAndEndedByTheEndOfItsRun) {
  const EscapeCase cases[] = {
      // The pauses let the escape happen before the child ends; a process still in the group
      // then would simply be killed with it.
      {"setsid, pipes closed", "setsid sleep 30 </dev/null >/dev/null 2>&1 & echo $!; sleep 0.2",
       20s, false},
      {"setsid, pipes held", "setsid sleep 30 & echo $!; sleep 0.2", 20s, true},
      {"double fork into a new session", "setsid sh -c 'sleep 30 & echo $!' </dev/null; sleep 0.2",
       20s, true},
      {"setsid while the child is killed at its limit", "setsid sleep 30 & echo $!; exec sleep 30",
       500ms, true},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    const platform::CapturedRun run = shell(c.script).time_limit(c.limit).grace(300ms).run();
    const auto took = Clock::now() - start;
    ASSERT_FALSE(run.standard_output.empty());
    const pid_t escaped = std::stoi(lines_of(run.standard_output).back());
    EXPECT_TRUE(has_ended(escaped)) << "the escaped process runs on";
    ::kill(escaped, SIGKILL);
    EXPECT_EQ(run.ended_escaped_descendants, 1U);
    EXPECT_EQ(run.killed_descendants, c.holds_pipes);
    EXPECT_FALSE(run.abandoned_descendants);
    const auto promised = (c.limit < 20s ? c.limit : 200ms) + (c.holds_pipes ? 300ms : 0ms);
    EXPECT_LT(took, promised + lateness_bound);
  }
}

TEST_F(Runner, AnOrphanOfOverlappingRunsIsEndedByTheLastOfThemAndClaimedByNone) {
  platform::RunningChild longer = shell("sleep 30").start();
  const platform::CapturedRun shorter =
      shell("setsid sleep 30 </dev/null >/dev/null 2>&1 & echo $!; sleep 0.2").run();
  const pid_t orphan = std::stoi(shorter.standard_output);
  EXPECT_FALSE(has_ended(orphan)) << "ended while a run it may belong to was still going";
  EXPECT_EQ(shorter.ended_escaped_descendants, 0U);
  longer.kill();
  const platform::CapturedRun last = longer.wait();
  EXPECT_TRUE(has_ended(orphan)) << "outlived the last run";
  EXPECT_EQ(last.ended_escaped_descendants, 0U);
  ::kill(orphan, SIGKILL);
}

TEST_F(Runner, AStartedChildCanBeKilledOrWaitedForAndIsEndedWhenDropped) {
  platform::RunningChild waited = shell("echo $$").start();
  const int waited_pid = waited.pid();
  platform::RunningChild moved = std::move(waited);
  const platform::CapturedRun run = moved.wait();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.standard_output, std::to_string(waited_pid) + "\n");
  EXPECT_THROW(moved.wait(), std::logic_error);

  platform::RunningChild killed = shell("sleep 30 & wait").start();
  killed.kill();
  EXPECT_EQ(killed.wait().ending_signal, SIGKILL);

  int dropped_pid = 0;
  {
    const platform::RunningChild dropped = shell("exec sleep 30").start();
    dropped_pid = dropped.pid();
  }
  EXPECT_TRUE(has_ended(dropped_pid));
}

TEST_F(Runner, AFailedWaitIsAnErrorAndNeverAMissingExitCode) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_action {};
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old_action), 0);
  try {
    shell("exit 3").run();
    ADD_FAILURE() << "the run did not throw";
  } catch (const std::system_error& error) {
    EXPECT_EQ(platform::os_error_text(error.code()), "No child processes (os error 10)");
  }
  sigaction(SIGCHLD, &old_action, nullptr);
}

// Every byte a stream writes up to the capture limit is kept; past it the first and the last
// half of the limit are, and the bytes between are counted.
TEST_F(Runner, EachStreamKeepsAtMostSixtyFourMebibytesHeadAndTail) {
  constexpr std::size_t mebibytes_64 = 64U << 20U;
  EXPECT_EQ(platform::capture_limit_bytes, mebibytes_64);
  const platform::CapturedRun exact =
      shell("head -c 67108864 /dev/zero; head -c 67108863 /dev/zero | tr '\\0' e >&2; printf E >&2")
          .time_limit(60s)
          .run();
  EXPECT_EQ(exact.standard_output.size(), mebibytes_64);
  EXPECT_EQ(exact.standard_output_omitted, 0U);
  EXPECT_EQ(exact.standard_error.size(), mebibytes_64);
  EXPECT_EQ(exact.standard_error.back(), 'E');
  const platform::CapturedRun over =
      shell("printf H; head -c 67108864 /dev/zero; printf T").time_limit(60s).run();
  ASSERT_EQ(over.standard_output.size(), mebibytes_64);
  EXPECT_EQ(over.standard_output_omitted, 2U);
  EXPECT_EQ(over.standard_output.front(), 'H');
  EXPECT_EQ(over.standard_output.back(), 'T');
  EXPECT_EQ(over.standard_output.find_first_not_of('\0', 1), mebibytes_64 - 1);
}

// What makes a start fail, and the error it must fail with.
struct StartFailure {
  std::string what;                 // the fault, for the report
  std::filesystem::path program;    // the program to start
  std::filesystem::path directory;  // its working directory; empty: ours
  int error;                        // the errno the run must throw
  std::string text;                 // how that error reads
};

TEST_F(Runner, AChildThatCannotStartThrowsTheOperatingSystemsError) {
  const platform::TempDir directory = platform::TempDir::create();
  const std::filesystem::path plain = directory.path() / "plain";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read);
  const StartFailure cases[] = {
      {"missing program", directory.path() / "missing", "", ENOENT,
       "No such file or directory (os error 2)"},
      {"not executable", plain, "", EACCES, "Permission denied (os error 13)"},
      {"a directory", directory.path(), "", EACCES, "Permission denied (os error 13)"},
      {"missing working directory", "/bin/sh", directory.path() / "missing", ENOENT,
       "No such file or directory (os error 2)"},
      {"working directory is a file", "/bin/sh", plain, ENOTDIR, "Not a directory (os error 20)"},
  };
  for (const StartFailure& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      platform::Command(c.program).current_dir(c.directory).run();
      ADD_FAILURE() << "the run did not throw";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.error);
      EXPECT_EQ(platform::os_error_text(error.code()), c.text);
    }
  }
}

TEST_F(Runner, UnusableOptionsAreRefusedBeforeAnythingStarts) {
  const auto with_nul = std::string("x\0y", 3);
  const std::vector<std::pair<std::string, platform::Command>> cases = {
      {"empty program", platform::Command("")},
      {"relative program", platform::Command("bin/true")},
      {"negative limit", platform::Command("/bin/true").time_limit(-1ms)},
      {"negative grace", platform::Command("/bin/true").grace(-1ms)},
      {"empty key", platform::Command("/bin/true").env("", "v")},
      {"key with '='", platform::Command("/bin/true").env("A=B", "v")},
      {"NUL in a value", platform::Command("/bin/true").env("A", with_nul)},
      {"NUL in an argument", platform::Command("/bin/true").arg(with_nul)},
  };
  for (auto [what, command] : cases) {
    EXPECT_THROW(std::move(command).run(), std::invalid_argument) << what;
  }
  EXPECT_EQ(platform::Command("/bin/true").run().exit_code, 0);
}

TEST_F(Runner, ChildStartsWithAnEmptySignalMaskAndDefaultDispositions) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigset_t old_mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_action {};
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &old_action), 0);

  const platform::CapturedRun run = shell("exec grep -E '^Sig(Blk|Ign):' /proc/self/status").run();

  sigaction(SIGHUP, &old_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  const std::vector<std::string> lines = lines_of(run.standard_output);
  ASSERT_EQ(lines.size(), 2U) << run.standard_output;
  EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
  // Every signal, glibc's internal real-time 32 and 33 included, at its default.
  EXPECT_EQ(lines[1], "SigIgn:\t0000000000000000");
}

TEST_F(Runner, AChildGetsItsThreeStreamsAndNoOtherDescriptorEvenWhileAnotherThreadRuns) {
  // Descriptors this process holds open across exec, as a careless parent may leave them.
  std::array<int, 2> inherited{};
  ASSERT_EQ(::pipe(inherited.data()), 0);
  std::atomic<bool> stop{false};
  std::thread other([&stop] {
    while (!stop) {
      shell("sleep 0.05").run();
    }
  });
  for (int round = 0; round < 20; ++round) {
    const platform::CapturedRun run = platform::Command(PLATFORM_FD_LISTER).time_limit(20s).run();
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(lines_of(run.standard_output), (std::vector<std::string>{"0", "1", "2"}));
  }
  stop = true;
  other.join();
  ::close(inherited[0]);
  ::close(inherited[1]);
}

TEST_F(Runner, KillingChildProcessGroupsEndsARunningChildAndItsGroup) {
  const platform::TempDir directory = platform::TempDir::create();
  const std::filesystem::path started = directory.path() / "started";
  std::future<platform::CapturedRun> running = std::async(std::launch::async, [&started] {
    return shell("sleep 30 & echo $!; : > '" + started.string() + "'; wait").time_limit(60s).run();
  });
  const auto start = Clock::now();
  while (!std::filesystem::exists(started) && Clock::now() - start < generous) {
    std::this_thread::sleep_for(10ms);
  }
  while (running.wait_for(50ms) != std::future_status::ready && Clock::now() - start < 20s) {
    platform::kill_child_process_groups();
  }
  ASSERT_EQ(running.wait_for(0s), std::future_status::ready) << "the run was not ended";
  const platform::CapturedRun run = running.get();
  EXPECT_EQ(run.exit_code, std::nullopt);
  EXPECT_FALSE(run.timed_out);
  ASSERT_FALSE(run.standard_output.empty());
  EXPECT_TRUE(ends_within(std::stoi(run.standard_output), generous)) << "grandchild survived";
}

// A crash names the labelled work in one line, kills every running tool's group (here nothing
// else would: no guardian runs), and the program still dies of its own signal.
TEST_F(Runner, ACrashNamesWhatRanEndsEveryToolGroupAndDiesOfItsSignal) {
  const std::pair<std::string, int> crashes[] = {{"SIGABRT", SIGABRT}, {"SIGSEGV", SIGSEGV}};
  for (const auto& [name, number] : crashes) {
    SCOPED_TRACE(name);
    const platform::TempDir directory = platform::TempDir::create();
    const std::filesystem::path report = directory.path() / "started";
    platform::RunningChild sample = platform::Command(PLATFORM_CRASH_SAMPLE)
                                        .args({report.string(), name})
                                        .time_limit(20s)
                                        .start();
    ASSERT_TRUE(ends_within(sample.pid(), generous)) << "the sample did not crash";
    std::ifstream started(report);
    std::vector<pid_t> tools;
    for (pid_t pid = 0; started >> pid;) {
      tools.push_back(pid);
    }
    ASSERT_EQ(tools.size(), 2U);
    // Checked before the wait, whose end would kill what the sample left.
    for (const pid_t tool : tools) {
      EXPECT_TRUE(ends_within(tool, 1s)) << "tool process " << tool << " outlived the crash";
    }
    const platform::CapturedRun run = sample.wait();
    EXPECT_EQ(run.ending_signal, number);
    EXPECT_EQ(run.standard_error, "error: signal " + std::to_string(number) + " (" + name +
                                      ") while running: first, second\n");
  }
}

}  // namespace
