// The trell executable: parses the command line and runs the command.
#include <sys/stat.h>

#include <iostream>

#include "cli.hpp"
#include "commands.hpp"

int main(int argc, char** argv) {
  // Everything trell creates (data home, spool, context, temporary files) is the user's alone.
  ::umask(077);
  const trell::ParsedCommandLine parsed = trell::parse_command_line(argc, argv);
  if (!parsed.config) {
    return parsed.exit_status;
  }
  return trell::run_command(*parsed.config, std::cout, std::cerr);
}
