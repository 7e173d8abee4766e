// The seam between the portable half of the runner (options, validation, the environment's
// arithmetic) and the one file that makes the POSIX calls.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace platform::detail {

// The child's environment as "KEY=VALUE" texts: inherited, with each set entry applied on top in
// order. A set key replaces every inherited entry of that name, and the last set of a key wins.
std::vector<std::string> merged_environment(
    std::vector<std::string> inherited,
    const std::vector<std::pair<std::string, std::string>>& set);

// Runs one child whose options have passed validation; the contract of run_to_completion.
CapturedRun run_validated(const ProcessOptions& options);

}  // namespace platform::detail
