// The three commands of trell, run from a parsed Config. Each resolves the agent's paths first,
// so that a bad id or a missing home is refused before anything is created.
#pragma once

#include <iosfwd>

#include "cli.hpp"

namespace trell {

// Runs `config` in the current working directory and gives the exit status. Failures are
// reported on `err` as one line.
int run_command(const Config& config, std::ostream& out, std::ostream& err);

}  // namespace trell
