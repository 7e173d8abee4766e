// The agent's live context, DATA/psyches/tracked/agents/ID/live_context.md: a Markdown file that
// the agent downloads at the start of a session. Pending drops are appended to it as sections,
// communes before signoffs; each section carries its drop's key, so that finishing the same
// claim twice appends it once. Writers hold the context lock and replace the file atomically
// (see delivery.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drops.hpp"

namespace trell {

// The section for a pending drop: the "## Pending Commune (written TIME)" or
// "## Pending Signoff (written TIME)" header, the drop's key as a comment, and the body; a
// signoff body stands inside its <trell_pending_signoff id="ID"> block.
std::string pending_section(const Drop& drop, std::string_view agent_id);

// `context` with the sections of the drops it does not hold yet appended, in the given order.
std::string with_pending_sections(std::string context, std::span<const Claim> claims,
                                  std::string_view agent_id);

// The context of an agent that has none yet: its title line.
std::string initial_context(std::string_view agent_id);

// The context file's text, or nothing when there is no context file yet.
std::optional<std::string> read_context(const std::filesystem::path& file);

}  // namespace trell
