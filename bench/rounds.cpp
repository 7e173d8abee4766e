// Interleaved rounds (see rounds.hpp).
#include "rounds.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace bench {
namespace {

// Gives the upper middle value when the count is even: of {4, 1, 3, 2}, index 2 in sorted order,
// so 3. values must not be empty, or middle would be end(); run_rounds gives it one entry per
// round.
double median(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  // Only the middle element need land in its sorted place, so no full sort is done; values is a
  // copy, which leaves the caller's round order intact.
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

void write_rounds(const std::filesystem::path& file, const std::vector<Arm>& arms,
                  const std::vector<std::vector<double>>& seconds) {
  nlohmann::json rounds = nlohmann::json::object();
  for (std::size_t arm = 0; arm < arms.size(); ++arm) {
    // The name is the key, so two arms of one comparison need different names, or the later
    // replaces the earlier.
    rounds[arms[arm].name]["wall_s"] = seconds[arm];
  }
  std::ofstream out(file);
  out << rounds.dump(1) << "\n";
  // A stream that failed to open stays failed, so this one check covers opening, writing and
  // flushing.
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + file.string());
  }
}

// Runs the rounds, then gives each arm's median in the benchmark's counters and writes the
// rounds where the options say.
void run_rounds(benchmark::State& state, const std::string& name, const RoundOptions& options,
                std::vector<Arm>& arms) {
  // Indexed by arm, not by place in the shuffled order: entry i of each arm comes from the same
  // round, which per-round ratios depend on.
  std::vector<std::vector<double>> seconds(arms.size());
  std::vector<std::size_t> order(arms.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::mt19937 shuffler{std::random_device{}()};
  for (Arm& arm : arms) {
    arm.timed_run();
  }
  // The library's own time spans a whole round, all arms together; the counters below carry the
  // figures per arm.
  for (auto _ : state) {
    std::shuffle(order.begin(), order.end(), shuffler);
    for (const std::size_t arm : order) {
      seconds[arm].push_back(arms[arm].timed_run());
    }
  }
  for (std::size_t arm = 0; arm < arms.size(); ++arm) {
    state.counters[arms[arm].name + "_ms"] = median(seconds[arm]) * 1000;
  }
  if (!options.out_directory.empty()) {
    write_rounds(std::filesystem::path(options.out_directory) / (name + ".json"), arms, seconds);
  }
}

}  // namespace

RoundOptions take_round_options(int& argc, char** argv) {
  RoundOptions options;
  // Arguments kept are moved down in place, argv[0] staying first: {prog, --rounds=5, --x} becomes
  // {prog, --x} with argc 2.
  int kept = 1;
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument = argv[index];
    if (argument.starts_with("--rounds=")) {
      const std::string count(argument.substr(std::string_view("--rounds=").size()));
      std::size_t parsed = 0;
      options.rounds = std::stoll(count, &parsed);
      // stoll stops at the first character that is no digit, so "20x" parses 2 of 3 characters and
      // is refused.
      if (parsed != count.size() || options.rounds <= 0) {
        throw std::invalid_argument("--rounds takes a positive number, not " + count);
      }
    } else if (argument.starts_with("--rounds_out=")) {
      options.out_directory = argument.substr(std::string_view("--rounds_out=").size());
    } else {
      argv[kept++] = argv[index];
    }
  }
  argc = kept;
  return options;
}

void register_comparison(const std::string& name, const RoundOptions& options,
                         const std::function<std::vector<Arm>()>& make_arms) {
  // The lambda holds copies, since it runs after this function has returned and its reference
  // parameters may be gone.
  benchmark::RegisterBenchmark(name.c_str(),
                               [name, options, make_arms](benchmark::State& state) {
                                 std::vector<Arm> arms = make_arms();
                                 try {
                                   run_rounds(state, name, options, arms);
                                 } catch (const std::exception& error) {
                                   // An arm's exception leaves run_rounds before the medians and
                                   // the file, so a comparison cut short by one yields neither.
                                   state.SkipWithError(error.what());
                                 }
                               })
      ->Iterations(options.rounds)
      ->Repetitions(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace bench
