// Runs the real trell: killed with SIGKILL at many points of a download and of a listener run
// (new drops left between the kills, then one more run that finishes), or racing other runs for
// the same drops. Every drop must arrive exactly once, and nothing may be left behind. Then the
// promises a user can time or see from outside: the listener's timeout, pulse and prompt wake-up,
// and the permissions of what trell creates.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "sandbox.hpp"

namespace trell {
namespace {

using namespace std::chrono_literals;
using testing::occurrences;

constexpr int rounds = 60;

// `program` in the sandbox's project directory with the sandbox as its home, under a time limit
// far above any run here.
platform::Command in_sandbox(const testing::Sandbox& sandbox, const std::string& program) {
  platform::Command command(program);
  command.env("HOME", sandbox.home().string())
      .env("QEL_HOME", (sandbox.home() / ".qel").string())
      .env("QEL_TRAMPOLINE_GUARD", "1")
      .current_dir(sandbox.work())
      .time_limit(30s);
  return command;
}

// Starts trell in the sandbox.
platform::RunningChild start_trell(const testing::Sandbox& sandbox,
                                   const std::vector<std::string>& arguments) {
  platform::Command command = in_sandbox(sandbox, TRELL_BINARY);
  for (const auto& argument : arguments) {
    command.arg(argument);
  }
  return std::move(command).start();
}

// Runs trell to its end and gives how it ended.
platform::CapturedRun run_trell(const testing::Sandbox& sandbox,
                                const std::vector<std::string>& arguments) {
  return start_trell(sandbox, arguments).wait();
}

// Leaves a drop of `kind` with a body never used before, unless the last one is still waiting.
class DropMaker {
 public:
  explicit DropMaker(const testing::Sandbox& sandbox) : sandbox_(sandbox) {}

  void leave(const std::string& kind) {
    const auto path = sandbox_.drop("k", kind);
    if (std::filesystem::exists(path)) {
      return;
    }
    bodies_.push_back("[" + kind + " " + std::to_string(bodies_.size()) + "]");
    testing::write_file(path, bodies_.back());
  }
  const std::vector<std::string>& bodies() const { return bodies_; }

 private:
  const testing::Sandbox& sandbox_;  // where the drops go
  std::vector<std::string> bodies_;  // every body left so far
};

// Kills runs of `arguments` at delays spread over the length of one whole run, then finishes
// with one whole run, which must exit 0.
void kill_at_many_points(const testing::Sandbox& sandbox, DropMaker& drops,
                         const std::vector<std::string>& arguments) {
  drops.leave("commune");
  drops.leave("signoff");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(run_trell(sandbox, arguments).exit_code, 0);
  const auto whole_run = std::chrono::steady_clock::now() - started;
  for (int round = 0; round <= rounds; ++round) {
    drops.leave("commune");
    drops.leave("signoff");
    platform::RunningChild child = start_trell(sandbox, arguments);
    std::this_thread::sleep_for(whole_run * round / rounds);
    child.kill();
    child.wait();
  }
  ASSERT_EQ(run_trell(sandbox, arguments).exit_code, 0);
  EXPECT_TRUE(testing::names_in(sandbox.drop_dir()).empty())
      << ::testing::PrintToString(testing::names_in(sandbox.drop_dir()));
}

std::string all_spool_bodies(const std::filesystem::path& db) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> connection(raw, sqlite3_close);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(raw, "SELECT body FROM messages ORDER BY id", -1, &statement, nullptr);
  std::string bodies;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    bodies += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    bodies += '\n';
  }
  sqlite3_finalize(statement);
  return bodies;
}

TEST(KillAtAnyPoint, DownloadNeitherLosesNorDoublesADrop) {
  testing::Sandbox sandbox;
  DropMaker drops(sandbox);
  kill_at_many_points(sandbox, drops, {"live", "psyche-download", "k"});
  const std::string context = testing::read_file(sandbox.paths("k").context_file);
  for (const auto& body : drops.bodies()) {
    EXPECT_EQ(occurrences(context, body), 1U) << body;
  }
}

TEST(KillAtAnyPoint, ListenerNeitherLosesNorDoublesADrop) {
  testing::Sandbox sandbox;
  DropMaker drops(sandbox);
  kill_at_many_points(sandbox, drops, {"poll", "k", "listen", "--setup", "--timeout", "5"});
  const std::string bodies = all_spool_bodies(sandbox.paths("k").spool_db);
  for (const auto& body : drops.bodies()) {
    EXPECT_EQ(occurrences(bodies, body), 1U) << body;
  }
}

TEST(RacingRuns, TwoListenersAndADownloadTakeEachDropOnce) {
  testing::Sandbox sandbox;
  DropMaker drops(sandbox);
  const std::vector<std::string> listen{"poll", "k", "listen", "--setup", "--timeout", "5"};
  const std::vector<std::string> download{"live", "psyche-download", "k"};
  // A first event in the spool lets every later listener report at once instead of waiting.
  drops.leave("commune");
  ASSERT_EQ(run_trell(sandbox, listen).exit_code, 0);
  for (int round = 0; round < 20; ++round) {
    drops.leave("commune");
    drops.leave("signoff");
    platform::RunningChild runs[] = {start_trell(sandbox, listen), start_trell(sandbox, listen),
                                     start_trell(sandbox, download)};
    for (platform::RunningChild& run : runs) {
      const platform::CapturedRun ended = run.wait();
      EXPECT_EQ(ended.exit_code, 0) << "round " << round << ": " << ended.standard_error;
    }
  }
  EXPECT_TRUE(testing::names_in(sandbox.drop_dir()).empty());
  const std::string spool = all_spool_bodies(sandbox.paths("k").spool_db);
  const std::string context = testing::read_file(sandbox.paths("k").context_file);
  for (const auto& body : drops.bodies()) {
    EXPECT_EQ(occurrences(spool, body) + occurrences(context, body), 1U) << body;
  }
}

TEST(ListenerRun, ARefusedDropStaysAndDoesNotMakeTheListenerSpin) {
  testing::Sandbox sandbox;
  testing::write_file(sandbox.drop("k", "commune"), "not \xff UTF-8");
  const std::vector<std::string> listen{"poll",      "k", "listen",           "--setup",
                                        "--timeout", "1", "--pulse-interval", "1"};
  const platform::CapturedRun run = run_trell(sandbox, listen);
  EXPECT_EQ(run.exit_code, 3);
  const std::string& said = run.standard_error;
  EXPECT_GE(occurrences(said, "not valid UTF-8"), 1U) << said;
  EXPECT_LE(occurrences(said, "not valid UTF-8"), 3U) << said;
  EXPECT_EQ(testing::read_file(sandbox.drop("k", "commune")), "not \xff UTF-8");
}

using Clock = std::chrono::steady_clock;

// Waits until `holds` is true; false when it is not within `within`.
template <class Condition>
bool wait_until(Condition holds, Clock::duration within) {
  const auto deadline = Clock::now() + within;
  while (!holds()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Waits until `file` exists; false when it does not within 5 s.
bool wait_for_file(const std::filesystem::path& file) {
  return wait_until([&] { return std::filesystem::exists(file); }, 5s);
}

TEST(ListenerRun, EndsWithStatus3AtItsTimeoutAndNotBefore) {
  testing::Sandbox sandbox;
  const auto started = Clock::now();
  const platform::CapturedRun run =
      run_trell(sandbox, {"poll", "k", "listen", "--setup", "--timeout", "1"});
  const auto took = Clock::now() - started;
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.standard_error,
            "trell: listener timed out: nothing to report within --timeout 1 s\n");
  EXPECT_GE(took, 1s);
  // The timeout plus a margin for start-up on a loaded 2-core machine, still short of the 5 s
  // pulse at which a timeout looked at only once per pulse would end.
  EXPECT_LT(took, 3s);
}

// --timeout 0 waits forever: the listener is still there to be killed well past the point where
// any timeout of whole seconds would have ended it with 3.
TEST(ListenerRun, WaitsForeverWithTimeout0) {
  testing::Sandbox sandbox;
  platform::RunningChild listener =
      start_trell(sandbox, {"poll", "k", "listen", "--setup", "--timeout", "0"});
  std::this_thread::sleep_for(1500ms);
  listener.kill();
  const platform::CapturedRun run = listener.wait();
  EXPECT_FALSE(run.exit_code) << "it ended by itself with " << *run.exit_code;
  EXPECT_TRUE(run.ending_signal);
}

// Without a drop directory at start there is nothing to watch, so only a periodic scan can find
// a drop that appears later. Starts trell with arguments whose scan period is 2 s, makes the drop
// directory and a KIND drop holding body 1 s later (a margin for trell's start on a loaded
// machine, so that the drop is not there at its first look), and requires trell to end with 0 at
// its first periodic scan: 2 s after its start, and before the second one would come at 4 s.
void require_drop_found_by_first_periodic_scan(const testing::Sandbox& sandbox,
                                               const std::vector<std::string>& arguments,
                                               const std::string& kind, const std::string& body) {
  std::filesystem::remove(sandbox.drop_dir());
  const auto started = Clock::now();
  platform::RunningChild run = start_trell(sandbox, arguments);
  std::this_thread::sleep_for(1s);
  std::filesystem::create_directory(sandbox.drop_dir());
  testing::write_file(sandbox.drop("k", kind), body);
  EXPECT_EQ(run.wait().exit_code, 0);
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 4s);
}

// The listener's periodic scan is its pulse, one --pulse-interval after the start.
TEST(ListenerRun, FindsADropAtItsPulse) {
  testing::Sandbox sandbox;
  require_drop_found_by_first_periodic_scan(
      sandbox, {"poll", "k", "listen", "--setup", "--timeout", "5", "--pulse-interval", "2"},
      "commune", "found by the pulse");
  EXPECT_EQ(occurrences(all_spool_bodies(sandbox.paths("k").spool_db), "found by the pulse"), 1U);
}

// A live session scans at every --period too, and a fresh signoff found there ends it with 0.
TEST(LiveRun, FindsAFreshSignoffAtItsPeriodAndEnds) {
  testing::Sandbox sandbox;
  require_drop_found_by_first_periodic_scan(sandbox, {"live", "start", "k", "--period", "2"},
                                            "signoff", "fresh");
}

// A drop written while the listener waits is taken at once, long before the next pulse.
TEST(ListenerRun, TakesADropAsSoonAsItIsWritten) {
  testing::Sandbox sandbox;
  platform::RunningChild listener = start_trell(
      sandbox, {"poll", "k", "listen", "--setup", "--timeout", "10", "--pulse-interval", "60"});
  // The spool is made as it starts; a drop written later is taken by the watch or by the first
  // scan, either without waiting for a pulse.
  ASSERT_TRUE(wait_for_file(sandbox.paths("k").spool_db));
  const auto written = Clock::now();
  testing::write_file(sandbox.drop("k", "commune"), "seen at once");
  EXPECT_EQ(listener.wait().exit_code, 0);
  // "At once" with a margin for a loaded 2-core machine, far short of the 60 s pulse that a
  // missed write would wait for.
  EXPECT_LT(Clock::now() - written, 2s);
  EXPECT_EQ(occurrences(all_spool_bodies(sandbox.paths("k").spool_db), "seen at once"), 1U);
}

// A live session's report of a new message has left trell while the session goes on: the host
// agent reads it as it comes, and a session ended afterwards, by SIGKILL too, has not taken it
// along. trell's standard output is a file here, read while trell runs (the runner gives what a
// run wrote only at its end). The session never ends by itself: it waits 30 s for its next scan.
TEST(LiveRun, ReportsANewMessageWhileTheSessionGoesOn) {
  testing::Sandbox sandbox;
  const std::filesystem::path report = sandbox.home() / "session-output";
  testing::write_file(sandbox.drop("k", "commune"), "reported at once");
  platform::RunningChild session = in_sandbox(sandbox, "/bin/sh")
                                       .args({"-c", "out=$1; shift; exec \"$@\" > \"$out\"", "sh",
                                              report.string(), TRELL_BINARY, "live", "start", "k"})
                                       .start();
  // Far longer than a loaded machine takes to start trell and report; a report left in trell's
  // buffer never comes while the session goes on.
  const bool reported = wait_until(
      [&] {
        return testing::read_file(report).find("PULSE_TRIGGER: 1 undelivered message(s)") !=
               std::string::npos;
      },
      10s);
  session.kill();
  const platform::CapturedRun run = session.wait();
  EXPECT_TRUE(reported) << "nothing reported within 10 s; trell wrote: "
                        << testing::read_file(report) << run.standard_error;
  EXPECT_EQ(run.ending_signal, SIGKILL) << "the session ended by itself: " << run.standard_error;
  EXPECT_EQ(occurrences(testing::read_file(report), "reported at once"), 1U);
}

// Every directory trell creates is 0700 and every file 0600, whatever the caller's umask.
// A download whose printed context is lost fails, although the drops have arrived: the caller
// must not take the lost output for the context.
TEST(ToolRun, DownloadWhoseOutputIsLostFailsAndKeepsTheDelivery) {
  const testing::Sandbox sandbox;
  testing::write_file(sandbox.drop("k", "commune"), "[commune body]");
  platform::Command command("/bin/sh");
  command.arg("-c")
      .arg("exec \"$0\" live psyche-download k >/dev/full")
      .arg(TRELL_BINARY)
      .env("HOME", sandbox.home().string())
      .env("QEL_HOME", (sandbox.home() / ".qel").string())
      .current_dir(sandbox.work())
      .time_limit(30s);
  const platform::CapturedRun run = std::move(command).run();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.standard_error, "trell: cannot write to standard output\n");
  EXPECT_EQ(occurrences(testing::read_file(sandbox.paths("k").context_file), "[commune body]"), 1U);
  EXPECT_FALSE(std::filesystem::exists(sandbox.drop("k", "commune")));
}

TEST(ToolRun, CreatesOnlyFilesAndDirectoriesOfTheUserAlone) {
  testing::Sandbox sandbox;
  testing::write_file(sandbox.drop("k", "commune"), "to the spool");
  ASSERT_EQ(run_trell(sandbox, {"poll", "k", "listen", "--setup", "--timeout", "5"}).exit_code, 0);
  testing::write_file(sandbox.drop("k", "commune"), "to the context");
  ASSERT_EQ(run_trell(sandbox, {"live", "psyche-download", "k"}).exit_code, 0);
  const auto paths = sandbox.paths("k");
  platform::RunningChild session = start_trell(sandbox, {"live", "start", "k"});
  ASSERT_TRUE(wait_for_file(paths.registry_file));
  session.kill();
  session.wait();

  using std::filesystem::perms;
  std::vector<std::filesystem::path> created{sandbox.home() / ".qel", sandbox.home() / ".claude"};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(created[0])) {
    created.push_back(entry.path());
  }
  created.push_back(sandbox.paths("k").registry_file);
  for (const auto& path : created) {
    const bool directory = std::filesystem::is_directory(path);
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              directory ? perms::owner_all : perms::owner_read | perms::owner_write)
        << path;
  }
  for (const auto& path : {paths.spool_db, paths.context_file, paths.registry_file}) {
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
  }
}

}  // namespace
}  // namespace trell
