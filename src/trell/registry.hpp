// The live-agent registry, HOME/.claude/LIVE_AGENT_IDS.json: {"ids":[...],"last_used":"..."},
// the agents that have started a live session, and the last one that did.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "paths.hpp"

namespace trell {

// `registry` with `agent_id` among its ids (added once, at the end) and as its last_used. Other
// members are kept. Throws an Error when `registry` does not have the registry's shape.
nlohmann::json with_live_agent(nlohmann::json registry, std::string_view agent_id);

// Records `paths.agent_id` in the registry file under the registry lock, replacing the file
// atomically; a missing file is created. A file that is not a registry is left untouched and
// reported by an Error.
void register_live_agent(const AgentPaths& paths);

}  // namespace trell
