// What the child-process runner costs and how promptly it returns.
//
// runner_beside_peers runs a trivial executable, in interleaved rounds (see rounds.hpp), through
// platform::Command, through the smallest design that gives a run the runner's guarantee (a PID
// namespace of its own, see peers.hpp), through the external tools that give the same where they
// are installed (unshare, bwrap), and through a bare posix_spawn + waitpid, the floor of any
// run. The two return benchmarks time runs that must be cut short: a child that outlives its
// time limit, and a child that exits at once but leaves a descendant holding its output pipes;
// their late_ms counters say how long after the limit, or after the grace, the run came back.
//
// A run that ends another way than the benchmark expects, or comes back far later than its limit
// or grace promise, is reported as an error, and any error makes the program exit with status 1;
// so does a filter that matches no benchmark. The smoke test relies on both. How fast the runner
// is, is only measured here: bench/summarize.py holds the figures to their goals.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <exception>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "peers.hpp"
#include "platform/process.hpp"
#include "rounds.hpp"

extern char** environ;

namespace {

using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr const char* trivial_program = "/bin/true";

// How long after its allowance a cut-short run may come back before the run counts as wrong. The
// runner is meant to return within milliseconds; this bound only has to hold on a loaded machine
// and under the sanitizers, and still catches a kill that comes seconds late.
constexpr std::chrono::milliseconds max_lateness{500};

// The floor: start the program and reap it, with no pipes, threads or process group.
void spawn_and_wait_bare() {
  char program[] = "true";
  char* const argv[] = {program, nullptr};
  pid_t child = 0;
  const int error = posix_spawn(&child, trivial_program, nullptr, nullptr, argv, environ);
  if (error != 0) {
    throw std::system_error(error, std::generic_category(), "posix_spawn");
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "waitpid");
    }
  }
}

// Runs the trivial program through the runner; false, with the error reported, when it did not
// exit with status 0.
bool run_through_command(benchmark::State& state) {
  const platform::CapturedRun run = platform::Command(trivial_program).run();
  if (run.exit_code != 0) {
    state.SkipWithError("the trivial program did not exit with status 0 through the runner");
    return false;
  }
  return true;
}

void bare_spawn(benchmark::State& state) {
  for (auto _ : state) {
    spawn_and_wait_bare();
  }
}

void command_run(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_through_command(state)) {
      return;
    }
  }
}

bool is_exit_zero(int wait_status) {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

// Throws unless the trivial program exited with status 0 through arm.
void check_exited_well(bool exited_well, const std::string& arm) {
  if (!exited_well) {
    throw std::runtime_error("the trivial program did not exit with status 0 through " + arm);
  }
}

// The arm `name`, which runs the trivial program through run_trivial, when a first run works here:
// the kernel may refuse PID namespaces, a tool may be missing or refused what it needs.
std::vector<bench::Arm> peer_where_it_works(const std::string& name,
                                            std::function<int()> run_trivial) {
  try {
    check_exited_well(is_exit_zero(run_trivial()), name);
  } catch (const std::exception& error) {
    std::cerr << "runner_bench: no " << name << " peer here: " << error.what() << "\n";
    return {};
  }
  return {{name, [name, run_trivial] {
             return bench::seconds_of(
                 [&] { check_exited_well(is_exit_zero(run_trivial()), name); });
           }}};
}

std::vector<bench::Arm> external_tool(const std::string& name,
                                      std::vector<std::string> command_line) {
  command_line.emplace_back(trivial_program);
  return peer_where_it_works(name,
                             [command_line] { return bench::spawn_with_pipes(command_line); });
}

std::vector<bench::Arm> runner_and_peers() {
  std::vector<bench::Arm> arms{
      {"runner",
       [] {
         return bench::seconds_of([] {
           check_exited_well(platform::Command(trivial_program).run().exit_code == 0, "the runner");
         });
       }},
      {"bare", [] { return bench::seconds_of(spawn_and_wait_bare); }},
  };
  for (const auto& peer :
       {peer_where_it_works("namespace",
                            [] { return bench::run_in_own_namespace(trivial_program); }),
        peer_where_it_works("pid_namespace",
                            [] { return bench::run_in_own_namespace(trivial_program, false); }),
        external_tool("unshare", {"unshare", "--pid", "--fork", "--kill-child"}),
        external_tool("bwrap",
                      {"bwrap", "--unshare-pid", "--die-with-parent", "--dev-bind", "/", "/"})}) {
    arms.insert(arms.end(), peer.begin(), peer.end());
  }
  return arms;
}

// Times runs of command and reports by how much each overran the allowance on average.
void report_lateness(benchmark::State& state, const platform::Command& command,
                     std::chrono::milliseconds allowance, bool expect_timeout) {
  Milliseconds late{0};
  for (auto _ : state) {
    platform::CapturedRun run;
    const Milliseconds late_this_run = std::chrono::duration<double>(bench::seconds_of(
                                           [&] { run = platform::Command(command).run(); })) -
                                       allowance;
    if (run.timed_out != expect_timeout || run.pipe_holders_killed == expect_timeout) {
      state.SkipWithError("the run did not end the way this benchmark measures");
      return;
    }
    if (late_this_run > max_lateness) {
      const std::string error = "the run came back " +
                                std::to_string(static_cast<long>(late_this_run.count())) +
                                " ms after its allowance, later than a working runner can";
      state.SkipWithError(error.c_str());
      return;
    }
    late += late_this_run;
  }
  state.counters["late_ms"] = late.count() / static_cast<double>(state.iterations());
  state.counters["allowance_ms"] = static_cast<double>(allowance.count());
}

void return_after_time_limit(benchmark::State& state) {
  const std::chrono::milliseconds limit{200};
  const auto command = platform::Command("/bin/sleep").arg("30").time_limit(limit);
  report_lateness(state, command, limit, true);
}

void return_after_descendant_holds_pipes(benchmark::State& state) {
  const std::chrono::milliseconds grace = platform::ProcessOptions{}.grace;
  const auto command = platform::Command("/bin/sh")
                           .args({"-c", "sleep 30 & exit 0"})
                           .time_limit(std::chrono::seconds(30));
  report_lateness(state, command, grace, false);
}

}  // namespace

BENCHMARK(bare_spawn)->Unit(benchmark::kMicrosecond);
BENCHMARK(command_run)->Unit(benchmark::kMicrosecond);
BENCHMARK(return_after_time_limit)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(return_after_descendant_holds_pipes)->Unit(benchmark::kMillisecond)->Iterations(3);

namespace {

// Prints what the default console reporter prints, without colours, and counts the benchmarks
// that reported an error, which the library itself only prints.
class ErrorCountingReporter : public benchmark::ConsoleReporter {
 public:
  ErrorCountingReporter() : ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& report : reports) {
      if (report.error_occurred) {
        ++errors_;
      }
    }
    ConsoleReporter::ReportRuns(reports);
  }

  int errors() const { return errors_; }

 private:
  int errors_ = 0;  // reports with an error so far
};

}  // namespace

int main(int argc, char** argv) {
  // As the program runs its tools: with the containment it finds before the first run.
  for (const std::string& gap : platform::find_containment()) {
    std::cerr << "runner_bench: " << gap << "\n";
  }
  try {
    bench::register_comparison("runner_beside_peers", bench::take_round_options(argc, argv),
                               runner_and_peers);
  } catch (const std::exception& error) {
    std::cerr << "runner_bench: " << error.what() << "\n";
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 2;
  }
  ErrorCountingReporter reporter;
  const std::size_t benchmarks_run = benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (benchmarks_run == 0) {
    std::cerr << "runner_bench: no benchmark matches the filter\n";
    return 1;
  }
  if (reporter.errors() > 0) {
    std::cerr << "runner_bench: benchmarks with an error: " << reporter.errors() << "\n";
    return 1;
  }
  return 0;
}
