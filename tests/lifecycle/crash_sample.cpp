// lifecycle_crash_sample: a harness program in which one case crashes while another case's tool
// runs, for the lifecycle table's crash row. `runs_tool` runs trell_fault's marker process (a tool
// that only sleeps, under the name in TRELL_FAULT_MARKER) with a long limit; `crashes` aborts a
// moment later, while the tool still runs. The program must name the signal and the running
// cases, end the tool's process group and die of SIGABRT.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "harness/case.hpp"
#include "harness/harness.hpp"
#include "platform/process.hpp"

namespace {

using namespace std::chrono_literals;

HARNESS_CASE(crashes) {
  std::this_thread::sleep_for(1s);  // the other case's tool is running by then
  std::abort();
}

HARNESS_CASE(runs_tool) {
  const char* marker = std::getenv("TRELL_FAULT_MARKER");
  platform::Command(TRELL_FAULT_EXECUTABLE)
      .args({"--marker", marker == nullptr ? "" : marker})
      .time_limit(60s)
      .run();
}

constexpr auto cases = HARNESS_CASES();
static_assert(harness::names_in_byte_order(cases), "the case table must be in byte order");

}  // namespace

int main(int argc, char** argv) {
  return harness::run_main(cases, argc, argv);
}
