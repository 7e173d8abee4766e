// How trell's cost grows with an agent's history, run as whole processes the way the host agent
// runs them.
//
// download_after_earlier_drops takes one fresh commune drop with `trell live psyche-download`
// into a context that already holds the sections of `many` earlier drops and, in alternation,
// into one that holds a single earlier section. poll_over_delivered_rows runs `trell poll ID
// listen` over a spool of `many` delivered messages and, in alternation, over a spool of one;
// each spool also holds one undelivered message, so that every listener reports it and ends at
// once. Both run as interleaved rounds (see rounds.hpp) of their two arms, `one` and `many`.
// Standard output goes to /dev/null: printing the context is the reader's cost, not the
// history's.
//
// A run of trell that does not exit with status 0 makes the program stop with status 1, so the
// smoke test fails when the benchmark no longer measures working runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "context.hpp"
#include "rounds.hpp"
#include "sandbox.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr int many = 10000;
constexpr const char* agent = "bench";

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "trell_history_bench: " << what << "\n";
  std::exit(1);
}

// One sandbox home with an agent history of `earlier` drops, and trell's command line in it.
class History {
 public:
  History(int earlier, std::vector<std::string> arguments)
      : paths_(sandbox_.paths(agent)), arguments_(std::move(arguments)) {
    write_context(earlier);
    write_spool(earlier);
    environment_ = {"HOME=" + sandbox_.home().string(), "QEL_HOME=" + paths_.data_home.string(),
                    "QEL_TRAMPOLINE_GUARD=1"};
  }

  const trell::AgentPaths& paths() const { return paths_; }

  // Runs trell once in the project directory and gives how long it took.
  Milliseconds run() const {
    std::vector<char*> argv{const_cast<char*>(TRELL_BINARY)};
    for (const auto& argument : arguments_) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment_) {
      envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> owned(
        &actions, posix_spawn_file_actions_destroy);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, sandbox_.work().c_str());
    const auto started = Clock::now();
    pid_t child = 0;
    if (const int error =
            posix_spawn(&child, TRELL_BINARY, &actions, nullptr, argv.data(), envp.data());
        error != 0) {
      fail(std::system_error(error, std::generic_category(), "posix_spawn").what());
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) {
        fail("waitpid failed");
      }
    }
    const Milliseconds took = Clock::now() - started;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fail("trell did not exit with status 0 in " + sandbox_.home().string());
    }
    return took;
  }

 private:
  void write_context(int earlier) const {
    std::filesystem::create_directories(paths_.context_dir);
    std::string context = trell::initial_context(agent);
    for (int i = 0; i < earlier; ++i) {
      const std::string key = ".bench-commune.md.context-claim.1-" + std::to_string(i);
      const trell::Drop drop{trell::DropKind::commune,
                             "bench-commune.md",
                             1797730398,
                             "earlier drop " + std::to_string(i),
                             key,
                             false};
      context += trell::pending_section(drop, agent);
    }
    trell::testing::write_file(paths_.context_file, context);
  }

  // The spool, with `earlier` delivered messages and one undelivered, made in one transaction
  // with the table alone, as every trell version reads it: trell adds what else it wants at its
  // first run, which is not timed.
  void write_spool(int earlier) const {
    std::filesystem::create_directories(paths_.spool_dir);
    sqlite3* raw = nullptr;
    if (sqlite3_open(paths_.spool_db.c_str(), &raw) != SQLITE_OK) {
      fail("cannot open the spool");
    }
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    const std::string fill =
        "PRAGMA journal_mode=WAL;"
        "BEGIN;"
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT NOT NULL,"
        " delivered INTEGER NOT NULL DEFAULT 0, claim_key TEXT UNIQUE, created_at TEXT NOT NULL);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(earlier) +
        ") INSERT INTO messages (body, delivered, claim_key, created_at)"
        " SELECT 'earlier message ' || i, 1, 'earlier-' || i, 'then' FROM n;"
        "INSERT INTO messages (body, delivered, claim_key, created_at)"
        " VALUES ('waiting', 0, 'waiting', 'now');"
        "COMMIT;";
    if (sqlite3_exec(raw, fill.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      fail(std::string("cannot fill the spool: ") + sqlite3_errmsg(raw));
    }
  }

  trell::testing::Sandbox sandbox_;       // the home, removed with the object
  trell::AgentPaths paths_;               // the agent's files in it
  std::vector<std::string> arguments_;    // trell's arguments
  std::vector<std::string> environment_;  // the whole environment trell gets
};

// The comparison's two arms, `before` called ahead of each run outside its timing.
template <class Before>
std::vector<bench::Arm> one_and_many(const std::vector<std::string>& arguments, Before before) {
  const auto one = std::make_shared<const History>(1, arguments);
  const auto many_history = std::make_shared<const History>(many, arguments);
  const auto arm = [before](const std::shared_ptr<const History>& history) {
    return [before, history] {
      before(*history);
      return std::chrono::duration<double>(history->run()).count();
    };
  };
  return {{"one", arm(one)}, {"many", arm(many_history)}};
}

std::vector<bench::Arm> download_after_earlier_drops() {
  return one_and_many({"live", "psyche-download", agent}, [](const History& history) {
    trell::testing::write_file(history.paths().drop_dir / "bench-commune.md", "a fresh drop");
  });
}

std::vector<bench::Arm> poll_over_delivered_rows() {
  return one_and_many({"poll", agent, "listen"}, [](const History&) {});
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const bench::RoundOptions options = bench::take_round_options(argc, argv);
    bench::register_comparison("download_after_earlier_drops", options,
                               download_after_earlier_drops);
    bench::register_comparison("poll_over_delivered_rows", options, poll_over_delivered_rows);
  } catch (const std::exception& error) {
    fail(error.what());
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
