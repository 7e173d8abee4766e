// The seam between the portable half of the platform library (the runner's options, validation
// and environment arithmetic; temporary directories) and the one file that makes the POSIX calls.
#pragma once

#include <filesystem>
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

// Creates a directory named by pattern, whose trailing XXXXXX mkdtemp replaces with six random
// letters and digits, and returns its path. Throws std::system_error when it cannot.
std::filesystem::path make_unique_directory(const std::filesystem::path& pattern);

}  // namespace platform::detail
