// The child's environment worked out from the inherited one and the entries a command sets:
// portable arithmetic on texts, used by the POSIX start.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace platform::detail {

// The child's environment as "KEY=VALUE" texts: inherited, with each set entry applied on top in
// order. A set key replaces every inherited entry of that name, and the last set of a key wins.
std::vector<std::string> merged_environment(
    std::vector<std::string> inherited,
    const std::vector<std::pair<std::string, std::string>>& set);

}  // namespace platform::detail
