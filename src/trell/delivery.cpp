// Delivers claimed drops into the spool and into the context file.
#include "delivery.hpp"

#include <array>

#include "context.hpp"
#include "files.hpp"

namespace trell {
namespace {

constexpr std::array listened_kinds{DropKind::commune, DropKind::signoff};

}  // namespace

bool deliver_to_spool(const AgentPaths& paths, Spool& spool, std::ostream& warnings) {
  const auto dir = DropDir::open(paths.drop_dir);
  if (!dir) {
    return false;
  }
  auto claims = claim_drops(*dir, paths.agent_id, listened_kinds, Destination::spool, warnings);
  bool signoff = false;
  for (Claim& claim : claims) {
    claim.mark_in_doubt();
    spool.add_event(claim.drop().key, file_drop_event_body(claim.drop(), paths.agent_id));
    claim.mark_committed();
    claim.finish();
    signoff = signoff || claim.drop().kind == DropKind::signoff;
  }
  return signoff;
}

ContextDelivery deliver_to_context(const AgentPaths& paths, std::span<const DropKind> kinds,
                                   std::ostream& warnings) {
  make_private_dirs(paths.context_dir);
  const FileLock lock(paths.context_lock);
  const auto dir = DropDir::open(paths.drop_dir);
  std::vector<Claim> claims;
  if (dir) {
    claims = claim_drops(*dir, paths.agent_id, kinds, Destination::context, warnings);
  }
  const auto before = read_context(paths.context_file);
  ContextDelivery delivery{with_pending_sections(before.value_or(initial_context(paths.agent_id)),
                                                 claims, paths.agent_id),
                           {}};
  // The file is written whenever there are claims, even when the context holds all of them
  // already: such claims come from a run that failed after its rename, and the rewrite makes
  // sure their sections are durable before the claims go.
  if (!before || !claims.empty()) {
    FileReplacement replacement(paths.context_file, delivery.context);
    for (Claim& claim : claims) {
      claim.mark_in_doubt();
    }
    replacement.install();
  }
  for (Claim& claim : claims) {
    claim.mark_committed();
    delivery.sections.push_back(pending_section(claim.drop(), paths.agent_id));
  }
  for (Claim& claim : claims) {
    claim.finish();
  }
  return delivery;
}

}  // namespace trell
