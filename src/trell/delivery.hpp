// Delivering claimed drops to their two destinations: as file-drop events into the agent's spool
// (the listener's way) and as pending sections into the agent's context file (the download's and
// the live start's way). Both take a drop by its claim and remove the claim only once the
// delivery is durable, and both carry the claim's name as the delivery's key, so that a claim
// finished twice arrives once.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "context.hpp"
#include "drops.hpp"
#include "paths.hpp"
#include "spool.hpp"

namespace trell {

// Takes this agent's drops (and the spool claims earlier runs left) into `spool`. Each claim is
// removed only after its event is committed; a failed insert keeps it for the next run. True when
// a signoff was among them.
bool deliver_to_spool(const AgentPaths& paths, Spool& spool, std::ostream& warnings);

// What a delivery into the context left.
struct ContextDelivery {
  ContextFile context;                // the context file, `context.size` long after the delivery
  std::vector<std::string> sections;  // the sections of the drops just taken, in order
};

// Takes this agent's drops of `kinds` (and the context claims earlier runs left) into the
// context file under the context lock: a missing context is created atomically, an existing one
// appended to with an undo record, and an append that an earlier run left cut off is undone
// first. The claims are removed only after the sections are durable. On any failure an
// Error is thrown and the drops stay on disk: given back under their own names while the context
// is untouched, kept as claims once a section may have been written.
ContextDelivery deliver_to_context(const AgentPaths& paths, std::span<const DropKind> kinds,
                                   std::ostream& warnings);

}  // namespace trell
