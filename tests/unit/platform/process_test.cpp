// The child-process runner against small scripted children: what the child is given
// (environment, directory, streams, signal state, descriptors), what comes back (exit code, raw
// bytes), how limits, lingering descendants and interruption end a run, and that nothing of a run
// stays behind.
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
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

#include "descendants.hpp"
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

// The tests run as the program does: where runs get no namespace, this process is the child
// subreaper, so that what escapes a run's group is adopted by it and can be found.
class AsTheProgramRuns : public ::testing::Environment {
 public:
  void SetUp() override { platform::detail::containment(); }
};
const auto* const as_the_program = ::testing::AddGlobalTestEnvironment(new AsTheProgramRuns);

bool runs_get_a_namespace() {
  return platform::detail::containment().namespace_per_run;
}

// Marks every process that one run starts with an environment entry of its own, which every
// descendant inherits, whatever group, session or namespace it moves to, and which a zombie no
// longer shows. A process id printed inside a run's namespace would name nothing out here.
class Mark {
 public:
  Mark()
      : value_(std::to_string(::getpid()) + "-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())) {}

  // The command with the mark set.
  platform::Command on(platform::Command command) const {
    command.env(key, value_);
    return command;
  }

  platform::Command shell(const std::string& script) const { return on(::shell(script)); }

  // The marked processes alive (not zombies) now; none where /proc is empty.
  std::vector<pid_t> alive() const {
    const std::string entry = key + ("=" + value_);
    std::vector<pid_t> found;
    std::error_code unlisted;
    for (const auto& process : std::filesystem::directory_iterator("/proc", unlisted)) {
      const std::string name = process.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      std::ifstream environment(process.path() / "environ");
      for (std::string variable; std::getline(environment, variable, '\0');) {
        if (variable == entry) {
          found.push_back(std::stoi(name));
          break;
        }
      }
    }
    return found;
  }

  bool none_alive() const { return alive().empty(); }

  // Whether every marked process has ended within the timeout.
  bool none_alive_within(Clock::duration timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (!none_alive()) {
      if (Clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  static constexpr const char* key = "PLATFORM_TEST_MARK";
  std::string value_;  // this mark's value, unique to the test process and the moment
};

// Where a run gets no namespace, what left its group is this process's to end as it ends; the
// tests that leave such processes end them so, and say how many there were.
std::size_t end_what_runs_left() {
  return platform::end_leftover_processes();
}

// Every test ends with no child of this process left, running or zombie: where runs get a
// namespace, once the keepers of clean ends, which finish exiting after their runs return, are
// reaped; elsewhere once the end of the program's sweep has ended what left the runs' groups (a
// killed member that died only after its run stopped waiting is reaped there).
class Runner : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!runs_get_a_namespace()) {
      end_what_runs_left();
    }
    platform::finish_ended_runs();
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
    EXPECT_FALSE(run.pipe_holders_killed);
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
// needs (a few milliseconds) and twice the 330 ms seen on two cores shared with busy loops and
// other suites, yet well below the seconds a missed kill or grace costs.
constexpr auto lateness_bound = 600ms;

TEST_F(Runner, AtTheLimitTheWholeGroupIsKilledAtOnceAndEarlierOutputKept) {
  const Mark mark;
  const auto start = Clock::now();
  const platform::CapturedRun run =
      mark.shell("sleep 30 & echo before; echo partial >&2; wait").time_limit(500ms).run();
  const auto took = Clock::now() - start;
  // At return, not after a grace: the group got its kill with the child.
  EXPECT_TRUE(mark.none_alive()) << "the grandchild runs on";
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 500ms + lateness_bound);
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.exit_code, std::nullopt);
  EXPECT_EQ(run.ending_signal, SIGKILL);
  EXPECT_EQ(run.standard_output, "before\n");
  EXPECT_EQ(run.standard_error, "partial\n");
  EXPECT_FALSE(run.pipe_holders_killed);
}

// The tool runs as the user who ran the program, whatever namespaces hold it (a user namespace
// maps that user's own ids), and what it creates belongs to that user.
TEST_F(Runner, TheChildRunsAsTheUserAndWhatItCreatesIsTheUsers) {
  const platform::TempDir directory = platform::TempDir::create();
  const platform::CapturedRun run =
      shell("id -u; id -g; touch \"$0/made\"; stat -c %u:%g \"$0/made\"")
          .args({directory.path().string()})
          .run();
  const std::string user = std::to_string(::getuid());
  const std::string group = std::to_string(::getgid());
  EXPECT_EQ(run.standard_output, user + "\n" + group + "\n" + user + ":" + group + "\n")
      << run.standard_error;
}

// The child leads a session of its own: it has no controlling terminal, so none of the terminal
// the program runs in (its input, its modes, its foreground group) is the tool's, and as a
// session leader it cannot move to another group, so its group's kill always reaches it.
TEST_F(Runner, TheChildLeadsASessionOfItsOwnAndCannotLeaveItsGroup) {
  const std::string probe =
      "import os\n"
      "print(os.getsid(0) == os.getpid(), os.getpgid(0) == os.getpid())\n"
      "child = os.fork()\n"
      "if child == 0:\n"
      "    os.setpgid(0, 0)\n"
      "    os._exit(0)\n"
      "os.waitpid(child, 0)\n"
      "try:\n"
      "    os.setpgid(0, child)\n"
      "except PermissionError:\n"
      "    print('stays')\n";
  const platform::CapturedRun run =
      platform::Command("/usr/bin/python3").args({"-c", probe}).time_limit(generous).run();
  EXPECT_EQ(run.standard_output, "True True\nstays\n") << run.standard_error;
  EXPECT_EQ(run.exit_code, 0);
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

// How late a flooded run may come back: putting the kept head and tail of each stream together
// copies 2 x 64 MiB, which took up to 1.4 s past the limit on two cores shared with busy loops;
// a pass over the kept bytes on every read, the fault this guards against, costs far more.
constexpr auto flood_lateness_bound = 4s;

// A child that floods both streams past the capture limit is still stopped at its limit, and the
// run comes back without a pass over every byte kept.
TEST_F(Runner, AFloodingChildIsStoppedAtItsLimitPromptly) {
  const auto start = Clock::now();
  const platform::CapturedRun run = shell("cat /dev/zero & cat /dev/zero >&2").time_limit(1s).run();
  const auto took = Clock::now() - start;
  EXPECT_TRUE(run.timed_out);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 1s + copy_slowdown * flood_lateness_bound);
  // A build with a sanitizer may read less than the limit in the second; a plain one fills it.
  EXPECT_LE(run.standard_output.size(), platform::capture_limit_bytes);
  EXPECT_LE(run.standard_error.size(), platform::capture_limit_bytes);
}

TEST_F(Runner, TheDefaultGraceIsOneSecondOnBothSidesOfItsEnd) {
  EXPECT_EQ(platform::ProcessOptions{}.grace, 1000ms);
  // A descendant that lets go of the pipes within the second is waited for and not killed, and
  // the run returns when it lets go, not at the grace's end. It lets go at 0.3 s, so that a
  // loaded machine's slow start (0.7 s reached 1.007 s on two busy cores) stays inside the grace;
  // the held run below pins the grace's length.
  auto start = Clock::now();
  platform::CapturedRun run = shell("(sleep 0.3; echo late) & echo early").run();
  auto took = Clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1000ms);
  EXPECT_EQ(run.standard_output, "early\nlate\n");
  EXPECT_FALSE(run.pipe_holders_killed);
  // One that holds them past it is killed at the second, and is gone at return.
  const Mark mark;
  start = Clock::now();
  run = mark.shell("sleep 30 &").run();
  took = Clock::now() - start;
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 1000ms + lateness_bound);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_FALSE(run.timed_out);
  EXPECT_TRUE(run.pipe_holders_killed);
  EXPECT_FALSE(run.pipe_holders_abandoned);
  EXPECT_TRUE(mark.none_alive()) << "the holder runs on";
}

TEST_F(Runner, ABackgroundProcessThatLetGoOfThePipesEndsWithTheRun) {
  const Mark mark;
  const platform::CapturedRun run = mark.shell("sleep 30 </dev/null >/dev/null 2>&1 &").run();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_FALSE(run.pipe_holders_killed);
  EXPECT_EQ(run.escaped_killed, 0U);
  EXPECT_TRUE(mark.none_alive()) << "background survived";
}

// A descendant that leaves the child's process group, and what the run must say it did.
struct EscapeCase {
  std::string what;                 // how it escapes
  std::string script;               // what the child runs
  std::chrono::milliseconds limit;  // the run's time limit
  bool holds_pipes;                 // it keeps the output pipes open
};

TEST_F(Runner, ADescendantThatLeftTheGroupIsFoundAndEndedByTheEndOfItsRun) {
  const EscapeCase cases[] = {
      // The pauses let the escape happen before the child ends; a process still in the group
      // then would simply be killed with it.
      {"setsid, pipes closed", "setsid sleep 30 </dev/null >/dev/null 2>&1 & sleep 0.2", 20s,
       false},
      {"setsid, pipes held", "setsid sleep 30 & sleep 0.2", 20s, true},
      {"double fork into a new session", "setsid sh -c 'sleep 30 &' </dev/null; sleep 0.2", 20s,
       true},
      {"setsid while the child is killed at its limit", "setsid sleep 30 & exec sleep 30", 500ms,
       true},
  };
  constexpr auto grace = 300ms;
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Mark mark;
    const auto start = Clock::now();
    const platform::CapturedRun run = mark.shell(c.script).time_limit(c.limit).grace(grace).run();
    const auto took = Clock::now() - start;
    // At the limit a namespace ends at once, the holder with it; otherwise a holder gets the
    // grace, and is killed after it where the run can reach it.
    const bool at_limit = c.limit < 20s;
    const bool held_after_the_child = c.holds_pipes && !(at_limit && runs_get_a_namespace());
    EXPECT_EQ(run.pipe_holders_killed, held_after_the_child && runs_get_a_namespace());
    EXPECT_EQ(run.pipe_holders_abandoned, held_after_the_child && !runs_get_a_namespace());
    // The run returns by its limit, or once its child has ended (within generous, however
    // loaded the machine), and the grace when the escaped process holds the pipes: never when
    // the escaped process ends.
    const auto promised =
        (at_limit ? c.limit + lateness_bound : generous) + (held_after_the_child ? grace : 0ms);
    EXPECT_LT(took, promised);
    if (runs_get_a_namespace()) {
      EXPECT_TRUE(mark.none_alive()) << "the escaped process runs on";
      EXPECT_EQ(run.escaped_killed, 1U);
      // The keeper found it, so the run waited for the keeper's own end, which is over only once
      // everything in its namespace is killed and reaped: no child of this process is left.
      errno = 0;
      EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the run returned before its keeper ended";
      EXPECT_EQ(errno, ECHILD);
    } else {
      EXPECT_EQ(run.escaped_killed, 0U);
      EXPECT_EQ(end_what_runs_left(), 1U);
      EXPECT_TRUE(mark.none_alive_within(lateness_bound)) << "the escaped process runs on";
    }
  }
}

// Runs that overlap each end their own: an escaped process is ended by the end of the run that
// started it, while the other run goes on, and is counted by that run alone.
TEST_F(Runner, AnEscapedProcessIsEndedByItsOwnRunWhileAnotherRunGoesOn) {
  const Mark longer_mark;
  const Mark shorter_mark;
  platform::RunningChild longer = longer_mark.shell("sleep 30").start();
  const platform::CapturedRun shorter =
      shorter_mark.shell("setsid sleep 30 </dev/null >/dev/null 2>&1 & sleep 0.2").run();
  EXPECT_FALSE(longer_mark.none_alive()) << "the other run was ended too";
  if (runs_get_a_namespace()) {
    EXPECT_TRUE(shorter_mark.none_alive()) << "the escaped process outlived its run";
    EXPECT_EQ(shorter.escaped_killed, 1U);
  } else {
    EXPECT_EQ(shorter.escaped_killed, 0U);
  }
  longer.kill();
  const platform::CapturedRun last = longer.wait();
  EXPECT_EQ(last.escaped_killed, 0U);
  EXPECT_TRUE(longer_mark.none_alive());
  EXPECT_EQ(end_what_runs_left(), runs_get_a_namespace() ? 0U : 1U);
  EXPECT_TRUE(shorter_mark.none_alive_within(lateness_bound));
}

TEST_F(Runner, AStartedChildCanBeKilledOrWaitedForAndIsEndedWhenDropped) {
  platform::RunningChild waited = shell("echo done").start();
  EXPECT_GT(waited.pid(), 0);
  platform::RunningChild moved = std::move(waited);
  EXPECT_EQ(waited.pid(), -1);  // NOLINT(bugprone-use-after-move): a moved-from run owns nothing
  const platform::CapturedRun run = moved.wait();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.standard_output, "done\n");
  EXPECT_THROW(moved.wait(), std::logic_error);

  // Without a namespace the group is killed and waited for a bounded moment, so on a loaded
  // machine a member may still be dying at return; it must be gone a moment later.
  const auto dying = runs_get_a_namespace() ? Clock::duration::zero() : lateness_bound;
  const Mark killed_mark;
  platform::RunningChild killed = killed_mark.shell("sleep 30 & wait").start();
  killed.kill();
  EXPECT_EQ(killed.wait().ending_signal, SIGKILL);
  EXPECT_TRUE(killed_mark.none_alive_within(dying));

  const Mark dropped_mark;
  { const platform::RunningChild dropped = dropped_mark.shell("sleep 30 & exec sleep 30").start(); }
  EXPECT_TRUE(dropped_mark.none_alive_within(dying));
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
  // Low and high signals alike, the last real-time one (64) included, ignored or blocked here.
  const std::array ignored{SIGHUP, SIGRTMIN + 3, SIGRTMAX};
  const std::array held{SIGINT, SIGTERM, SIGRTMAX - 1, SIGRTMAX};
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int signal : held) {
    sigaddset(&blocked, signal);
  }
  sigset_t old_mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  std::array<struct sigaction, ignored.size()> old_actions{};
  for (std::size_t i = 0; i < ignored.size(); ++i) {
    ASSERT_EQ(sigaction(ignored[i], &ignore, &old_actions[i]), 0);
  }

  const platform::CapturedRun run = shell("exec grep -E '^Sig(Blk|Ign):' /proc/self/status").run();

  for (std::size_t i = 0; i < ignored.size(); ++i) {
    sigaction(ignored[i], &old_actions[i], nullptr);
  }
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
  const Mark mark;
  std::future<platform::CapturedRun> running = std::async(std::launch::async, [&] {
    return mark.shell("sleep 30 & : > '" + started.string() + "'; wait").time_limit(60s).run();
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
  EXPECT_TRUE(mark.none_alive_within(generous)) << "grandchild survived";
}

// Runs killed from outside at any moment of their start (an interruption kills every run every
// few milliseconds) end, by an error or as killed, and never wait for a word that cannot come.
TEST_F(Runner, ARunKilledAtAnyMomentOfItsStartEnds) {
  std::atomic<bool> starting{true};
  std::thread killer([&starting] {
    while (starting) {
      platform::kill_child_process_groups();
      std::this_thread::sleep_for(50us);
    }
  });
  std::future<int> runs = std::async(std::launch::async, [] {
    int ended = 0;
    for (int run = 0; run < 200; ++run) {
      try {
        platform::Command("/bin/true").time_limit(20s).run();
      } catch (const std::system_error&) {
        // Killed before it could start: an error, which is an end too.
      }
      ++ended;
    }
    return ended;
  });
  // 200 starts take a second or two; a start that waits for ever never comes back.
  const bool came_back = runs.wait_for(60s) == std::future_status::ready;
  starting = false;
  killer.join();
  ASSERT_TRUE(came_back) << "a start waited for ever";
  EXPECT_EQ(runs.get(), 200);
}

// A crash names the labelled work in one line, ends every running tool (here no guardian runs),
// and the program still dies of its own signal.
TEST_F(Runner, ACrashNamesWhatRanEndsEveryToolGroupAndDiesOfItsSignal) {
  const std::pair<std::string, int> crashes[] = {{"SIGABRT", SIGABRT}, {"SIGSEGV", SIGSEGV}};
  for (const auto& [name, number] : crashes) {
    SCOPED_TRACE(name);
    const Mark mark;
    const platform::TempDir directory = platform::TempDir::create();
    platform::RunningChild sample = mark.on(platform::Command(PLATFORM_CRASH_SAMPLE))
                                        .args({(directory.path() / "started").string(), name})
                                        .time_limit(20s)
                                        .start();
    // Checked before the wait, whose end would end what the sample left.
    EXPECT_TRUE(mark.none_alive_within(generous)) << "a tool process outlived the crash";
    const platform::CapturedRun run = sample.wait();
    if (!runs_get_a_namespace()) {
      end_what_runs_left();  // the sample's tools, ended by it, were left to this process to reap
    }
    EXPECT_EQ(run.ending_signal, number);
    EXPECT_EQ(run.standard_error, "error: signal " + std::to_string(number) + " (" + name +
                                      ") while running: first, second\n");
  }
}

// A program killed outright runs no handler and, here, has no guardian: what its run started
// dies by the parent-death signal of the run's first process alone (the keeper's, or the
// child's where there is no keeper), before anything else could end it.
TEST_F(Runner, ARunDiesWithTheProgramThatStartedItEvenWhenNothingOfTheProgramRunsOn) {
  const Mark mark;
  const platform::TempDir directory = platform::TempDir::create();
  platform::RunningChild sample = mark.on(platform::Command(PLATFORM_CRASH_SAMPLE))
                                      .args({(directory.path() / "started").string(), "SIGKILL"})
                                      .time_limit(20s)
                                      .start();
  EXPECT_TRUE(mark.none_alive_within(generous)) << "the tool outlived the program";
  EXPECT_EQ(sample.wait().ending_signal, SIGKILL);
  if (!runs_get_a_namespace()) {
    end_what_runs_left();  // the sample's tool, ended by its own signal, was left to reap here
  }
}

// What containment cannot promise on this machine is said in one line per gap, naming the call
// the kernel refused and its error once. PLATFORM_EXPECTED_GAP names the refusal a restricted
// run of these tests was started under; without it, the machine's own.
TEST(Containment, SaysInOneLineWhatTheKernelRefused) {
  const std::vector<std::string>& gaps = platform::detail::containment().gaps;
  const char* const expected = std::getenv("PLATFORM_EXPECTED_GAP");
  if (expected == nullptr) {
    if (!runs_get_a_namespace()) {
      GTEST_SKIP() << "PID namespaces are refused here; the restricted runs check the lines";
    }
    // With a PID namespace, all a machine may refuse is the mount namespace or its own /proc.
    for (const std::string& gap : gaps) {
      EXPECT_TRUE(gap.starts_with("no mount namespace for each run (") ||
                  gap.starts_with("no /proc of its own for each run ("))
          << gap;
      EXPECT_EQ(gap.find('\n'), std::string::npos) << gap;
    }
    return;
  }
  ASSERT_EQ(gaps.size(), 1U);
  const std::string& line = gaps.front();
  EXPECT_NE(line.find(expected), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(line.find("Operation not permitted: Operation not permitted"), std::string::npos)
      << line;
  EXPECT_EQ(runs_get_a_namespace(), false);
}

// A closed standard descriptor is held by /dev/null for reading, so the next descriptor the
// program opens does not land there and a write to it fails. Checked in a forked child, whose
// descriptors are its own.
TEST(ThisProcess, ClosedStandardDescriptorsAreHeldSoThatWritesThereFail) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(STDOUT_FILENO);
    platform::reserve_standard_descriptors();
    std::array<int, 2> ends{};
    const bool next_elsewhere = ::pipe(ends.data()) == 0 && ends[0] > STDERR_FILENO;
    const bool write_fails = ::write(STDOUT_FILENO, "x", 1) < 0 && errno == EBADF;
    ::_exit(next_elsewhere && write_fails ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- What a run's keeper holds ----
// A keeper is made while this process holds whatever else is open, other runs' pipes among it;
// one it kept would hold that run's streams open until its own run ends, and that run, its tool
// long gone, would wait out its grace and be reported as leaving pipes behind. A pipe this
// process holds, at low descriptors and at one far above any a run opens, stands for another
// run's.

// What each open descriptor of a process is (`pipe:[INODE]`, `socket:[INODE]`, a path).
std::set<std::string> descriptor_targets(pid_t pid) {
  std::set<std::string> targets;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code gone;
    targets.insert(std::filesystem::read_symlink(entry.path(), gone).string());
  }
  return targets;
}

TEST_F(Runner, AKeeperHoldsNoDescriptorOfThisProcessBesidesItsOwn) {
  if (!runs_get_a_namespace()) {
    GTEST_SKIP() << "runs get no keeper here";
  }
  std::array<int, 2> other_run{};
  ASSERT_EQ(::pipe(other_run.data()), 0);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const int far_above =
      ::fcntl(other_run[1], F_DUPFD_CLOEXEC, std::min<rlim_t>(limit.rlim_cur - 1, 1000));
  ASSERT_GE(far_above, 0);
  const std::string other_pipe =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(far_above)).string();
  platform::RunningChild run = shell("sleep 30").start();
  const std::set<std::string> held = descriptor_targets(run.pid());
  run.kill();
  run.wait();
  for (const int fd : {other_run[0], other_run[1], far_above}) {
    ::close(fd);
  }
  EXPECT_FALSE(held.contains(other_pipe)) << "the keeper holds " << other_pipe;
}

}  // namespace
