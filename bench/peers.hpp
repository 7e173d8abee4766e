// The runs the child-process runner is timed against, each a whole run of one program that
// gives what it names and nothing more.
//
// run_in_own_namespace, isolated, is the smallest design with the runner's guarantee: fresh PID,
// mount, UTS and IPC namespaces for each run, which nothing the child started outlives, with
// private mounts, a /proc of its own and a session of its own for the child, and the child's
// three standard streams as pipes read to their end; not isolated, a PID namespace alone, which
// shows what the rest costs. spawn_with_pipes starts a command line with the same three
// pipes, for the external tools that give the same guarantee (unshare, bwrap). Both return the
// wait status and throw std::system_error when a step of the run fails.
#pragma once

#include <string>
#include <vector>

namespace bench {

// Runs program (an absolute path, started with no arguments) as the only child of process 1 of
// a new PID namespace (and, isolated, the other namespaces the runner's runs get): that process
// makes the child sharing its memory, reports the child's start and end on a socket, and exits,
// which ends everything else left in the namespace.
int run_in_own_namespace(const char* program, bool isolated = true);

// Starts command_line (its first word looked up in PATH) with standard input a pipe closed at
// once and standard output and error pipes read to their end, then reaps it.
int spawn_with_pipes(const std::vector<std::string>& command_line);

}  // namespace bench
