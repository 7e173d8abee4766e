// Validates agent ids and derives an agent's paths from the environment and working directory.
#include "paths.hpp"

#include <algorithm>
#include <cstdlib>

#include "error.hpp"
#include "exit_status.hpp"

namespace trell {
namespace {

// Combines an agent id, an Environment and the working directory into AgentPaths by joining names.
// The id check runs first and rules out slashes and a leading dot, so the id adds exactly one
// component below its parent. Spool and context hang off data_home and the drops off the working
// directory. The registry file stays under home even when QEL_HOME is set, while its lock is in
// data_home.
constexpr std::size_t max_agent_id_length = 128;

// Plain ASCII ranges, so the locale has no say in what an id may hold.
bool is_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace

bool is_valid_agent_id(std::string_view id) {
  if (id.empty() || id.size() > max_agent_id_length) {
    return false;
  }
  if (id.front() == '.' || id.front() == '-') {
    return false;
  }
  return std::all_of(id.begin(), id.end(), is_id_character);
}

std::string invalid_agent_id_message(std::string_view id) {
  // The limit is spelled out in this text, apart from max_agent_id_length, so the two change
  // together.
  return "invalid agent id '" + std::string(id) +
         "': use 1 to 128 letters, digits, '.', '_' or '-', not starting with '.' or '-'";
}

Environment current_environment() {
  return {variable("HOME"), variable("USERPROFILE"), variable("QEL_HOME")};
}

AgentPaths resolve_agent_paths(const Environment& environment, const std::filesystem::path& workdir,
                               const std::string& agent_id) {
  if (!is_valid_agent_id(agent_id)) {
    throw Error(exit_usage, invalid_agent_id_message(agent_id));
  }
  // An empty HOME was already read as unset, so it falls through to USERPROFILE.
  const auto home = environment.home ? environment.home : environment.userprofile;
  if (!home) {
    throw Error(exit_usage, "no home directory: set HOME (or USERPROFILE)");
  }
  AgentPaths paths;
  paths.agent_id = agent_id;
  paths.home = std::filesystem::absolute(*home);
  // With QEL_HOME=/d and id a1 the database is /d/trellery/a1-psyche/spool.db.
  paths.data_home =
      environment.qel_home ? std::filesystem::absolute(*environment.qel_home) : paths.home / ".qel";
  paths.drop_dir = workdir / ".claude";
  paths.spool_dir = paths.data_home / "trellery" / (agent_id + "-psyche");
  paths.spool_db = paths.spool_dir / "spool.db";
  paths.context_dir = paths.data_home / "psyches" / "tracked" / "agents" / agent_id;
  paths.context_file = paths.context_dir / "live_context.md";
  paths.context_lock = paths.context_dir / ".live_context.lock";
  paths.context_undo = paths.context_dir / ".live_context.append";
  paths.registry_file = paths.home / ".claude" / "LIVE_AGENT_IDS.json";
  paths.registry_lock = paths.data_home / ".live_agent_ids.lock";
  return paths;
}

}  // namespace trell
