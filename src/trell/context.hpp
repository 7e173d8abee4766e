// The agent's live context, DATA/psyches/tracked/agents/ID/live_context.md: a Markdown file that
// the agent downloads at the start of a session. Pending drops are appended to it as sections,
// communes before signoffs; each section carries its drop's key, so that finishing the same
// claim twice appends it once. Writers hold the context lock and replace the file atomically.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drops.hpp"
#include "paths.hpp"

namespace trell {

// The section for a pending drop: the "## Pending Commune (written TIME)" or
// "## Pending Signoff (written TIME)" header, the drop's key as a comment, and the body; a
// signoff body stands inside its <trell_pending_signoff id="ID"> block.
std::string pending_section(const Drop& drop, std::string_view agent_id);

// `context` with the sections of the drops it does not hold yet appended, in the given order.
std::string with_pending_sections(std::string context, std::span<const Claim> claims,
                                  std::string_view agent_id);

// What a delivery into the context left.
struct ContextDelivery {
  std::string context;                // the whole context file after the delivery
  std::vector<std::string> sections;  // the sections of the drops just taken, in order
};

// Takes this agent's drops of `kinds` (and the context claims earlier runs left) into the
// context file under the context lock. The claims are removed only after the new file is
// durable; on any failure the drops stay on disk and an Error is thrown.
ContextDelivery deliver_to_context(const AgentPaths& paths, std::span<const DropKind> kinds,
                                   std::ostream& warnings);

}  // namespace trell
