// Interleaved rounds for the benchmarks that compare whole runs.
//
// Each round of a comparison runs every arm once, in an order shuffled anew each round, so that
// no arm always runs first, after the last round's teardown, or last, behind the others'. Each
// arm's wall time in each round is kept and written to DIRECTORY/NAME.json in the form of
// bench/interleaved.py ({"ARM": {"wall_s": [...]}, ...}), which bench/summarize.py turns into
// the median of the per-round ratios and their spread: a ratio of two means taken in a fixed
// order moves with the load of the moment, a median of per-round ratios far less.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// One side of a comparison.
struct Arm {
  std::string name;                   // its key in the rounds file
  std::function<double()> timed_run;  // runs it once and gives the wall seconds it took; throws
                                      // when the run ends another way than the one measured
};

// What the command line asks of the comparisons.
struct RoundOptions {
  std::int64_t rounds = 20;   // rounds of each comparison: few by default, for a smoke run
  std::string out_directory;  // where each comparison writes its rounds; empty: nowhere
};

// Takes --rounds=N and --rounds_out=DIRECTORY out of argv, before the benchmark library reads the
// rest. Throws std::invalid_argument when N is not a positive number.
RoundOptions take_round_options(int& argc, char** argv);

// Registers the comparison `name` as a benchmark of options.rounds iterations, one a round, run
// once whatever repetitions the command line asks for. make_arms makes its arms when it runs; one
// run of each arm, untimed, comes first. An arm that throws ends the comparison with its error.
void register_comparison(const std::string& name, const RoundOptions& options,
                         const std::function<std::vector<Arm>()>& make_arms);

// The wall seconds one call of action takes.
template <class Action>
double seconds_of(Action&& action) {
  const auto started = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace bench
