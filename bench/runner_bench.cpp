// What the child-process runner costs and how promptly it returns.
//
// runner_over_bare runs a trivial executable through platform::Command and through a bare
// posix_spawn + waitpid in alternation, so that both see the same load, and reports their ratio.
// The two return benchmarks time runs that must be cut short: a child that outlives its time
// limit, and a child that exits at once but leaves a descendant holding its output pipes; their
// late_ms counters say how long after the limit, or after the grace, the run came back.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <system_error>

#include "platform/process.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr const char* trivial_program = "/bin/true";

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

void run_through_command() {
  const platform::CapturedRun run = platform::Command(trivial_program).run();
  benchmark::DoNotOptimize(run.exit_code);
}

template <class Action>
Milliseconds time_of(Action action) {
  const auto start = Clock::now();
  action();
  return Clock::now() - start;
}

void bare_spawn(benchmark::State& state) {
  for (auto _ : state) {
    spawn_and_wait_bare();
  }
}

void command_run(benchmark::State& state) {
  for (auto _ : state) {
    run_through_command();
  }
}

void runner_over_bare(benchmark::State& state) {
  Milliseconds bare{0};
  Milliseconds runner{0};
  for (auto _ : state) {
    bare += time_of(spawn_and_wait_bare);
    runner += time_of(run_through_command);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = bare.count() / runs;
  state.counters["runner_ms"] = runner.count() / runs;
  state.counters["ratio"] = runner / bare;
}

// Times runs of command and reports by how much each overran the allowance on average.
void report_lateness(benchmark::State& state, const platform::Command& command,
                     std::chrono::milliseconds allowance, bool expect_timeout) {
  Milliseconds late{0};
  for (auto _ : state) {
    platform::CapturedRun run;
    late += time_of([&] { run = platform::Command(command).run(); }) - allowance;
    if (run.timed_out != expect_timeout || run.killed_descendants == expect_timeout) {
      state.SkipWithError("the run did not end the way this benchmark measures");
      return;
    }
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
BENCHMARK(runner_over_bare)->Unit(benchmark::kMicrosecond);
BENCHMARK(return_after_time_limit)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(return_after_descendant_holds_pipes)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
