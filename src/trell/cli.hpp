// The command line of trell: the plain configuration a command line turns into, and the parser
// that builds it with CLI11. Nothing here touches the file system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "exit_status.hpp"

namespace trell {

enum class Command {
  poll_listen,      // trell poll ID listen
  psyche_download,  // trell live psyche-download ID
  live_start,       // trell live start ID
};

struct Config {
  Command command = Command::poll_listen;  // which command to run
  std::string agent_id;                    // the agent the command acts for, not yet validated
  bool setup = false;                      // listener: create the spool when it is missing
  std::uint32_t timeout_seconds = 600;     // listener: give up after this long; 0 waits forever
  std::uint32_t pulse_seconds = 5;         // listener: rescan the drops this often
  std::uint32_t period_seconds = 30;       // live session: rescan the drops this often
};

// What parsing a command line gave: a configuration to run, or the status to end with at once
// (after help, the version, or a usage error that has been reported).
struct ParsedCommandLine {
  std::optional<Config> config;  // present when a command is to run
  int exit_status = exit_ok;     // the status to end with when no command is to run
};

// Parses argv. Help and the version go to standard output; a usage error goes to standard error
// as one line.
ParsedCommandLine parse_command_line(int argc, const char* const* argv);

}  // namespace trell
