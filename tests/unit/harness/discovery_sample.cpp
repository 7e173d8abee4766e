// A harness program whose every case passes, registered through harness_discover_cases so that
// CTest itself runs its cases one test each: one plain, one that needs the ENVIRONMENT property
// the registration passes, and one ignored.
#include <array>
#include <cstdlib>
#include <string_view>

#include "harness/checks.hpp"
#include "harness/harness.hpp"

namespace {

void passes() {}

void sees_registered_environment() {
  const char* probe = std::getenv("HARNESS_DISCOVERY_PROBE");
  harness::check(probe != nullptr && std::string_view(probe) == "set",
                 "HARNESS_DISCOVERY_PROBE == \"set\"");
}

void must_not_run() {
  harness::fail("an ignored case ran under CTest");
}

constexpr std::array cases{
    harness::CaseDescriptor{
        "ignored_case", true, "shown as disabled", {__FILE__, 1, 1}, must_not_run},
    harness::CaseDescriptor{"passes", false, std::nullopt, {__FILE__, 1, 1}, passes},
    harness::CaseDescriptor{"sees_registered_environment",
                            false,
                            std::nullopt,
                            {__FILE__, 1, 1},
                            sees_registered_environment},
};
static_assert(harness::names_in_byte_order(cases));

}  // namespace

int main(int argc, char** argv) {
  return harness::run_main(cases, argc, argv);
}
