// Agent ids and the places trell reads and writes for one agent. An id names files and
// directories, so it is checked before any path is built from it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trell {

// True for 1 to 128 letters, digits, '.', '_' and '-' that do not start with '.' or '-'.
bool is_valid_agent_id(std::string_view id);

// Why `id` is refused, for the user.
std::string invalid_agent_id_message(std::string_view id);

// The environment variables that locate the user's home and trell's data home.
struct Environment {
  std::optional<std::string> home;         // HOME
  std::optional<std::string> userprofile;  // USERPROFILE, used when HOME is unset
  std::optional<std::string> qel_home;     // QEL_HOME, the data home; default HOME/.qel
};

// Reads the Environment of this process; empty values count as unset.
Environment current_environment();

// Every path of one agent.
struct AgentPaths {
  std::string agent_id;                 // the validated agent id
  std::filesystem::path home;           // the user's home
  std::filesystem::path data_home;      // trell's data home
  std::filesystem::path drop_dir;       // WORKDIR/.claude, where the drops are left
  std::filesystem::path spool_dir;      // DATA/trellery/ID-psyche
  std::filesystem::path spool_db;       // the agent's spool database in spool_dir
  std::filesystem::path context_dir;    // DATA/psyches/tracked/agents/ID
  std::filesystem::path context_file;   // live_context.md in context_dir
  std::filesystem::path context_lock;   // serialises writers of context_file
  std::filesystem::path context_undo;   // the length of context_file while an append is under way
  std::filesystem::path registry_file;  // HOME/.claude/LIVE_AGENT_IDS.json
  std::filesystem::path registry_lock;  // serialises writers of registry_file
};

// Builds the paths of `agent_id` for a run in `workdir`. Throws a usage Error for a bad id or
// when no home is known. Creates nothing.
AgentPaths resolve_agent_paths(const Environment& environment, const std::filesystem::path& workdir,
                               const std::string& agent_id);

}  // namespace trell
