// Delivers claimed drops into the spool and into the context file.
#include "delivery.hpp"

#include <algorithm>
#include <array>

#include "context.hpp"
#include "error.hpp"
#include "exit_status.hpp"
#include "files.hpp"

namespace trell {
namespace {

constexpr std::array listened_kinds{DropKind::commune, DropKind::signoff};

void mark_all_in_doubt(std::vector<Claim>& claims) {
  for (Claim& claim : claims) {
    claim.mark_in_doubt();
  }
}

bool any_claimed_before(std::span<const Claim> claims) {
  return std::any_of(claims.begin(), claims.end(),
                     [](const Claim& claim) { return claim.drop().claimed_before; });
}

// Creates the context of an agent that has none, whole and atomically, with the sections of
// `claims`.
ContextFile create_context(const AgentPaths& paths, std::vector<Claim>& claims) {
  std::string context = initial_context(paths.agent_id);
  context += missing_sections(context, claims, paths.agent_id);
  FileReplacement replacement(paths.context_file, context);
  mark_all_in_doubt(claims);
  replacement.install();
  auto created = open_context(paths.context_file);
  if (!created) {
    throw Error(exit_failure, "context " + paths.context_file.string() + " vanished");
  }
  return std::move(*created);
}

// Appends the missing sections of `claims` to an existing context: a delivery costs the same
// however long the context has grown. Only a claim left by an earlier run needs the whole text
// searched; otherwise the last byte alone decides whether a line end goes first. The append is
// undoable, so that a run killed in its middle leaves no part of a section for good. The file is
// synced even when nothing is missing, since a claim left by an earlier run may stand for an
// append that run wrote but never synced.
void append_to_context(const AgentPaths& paths, ContextFile& file, std::vector<Claim>& claims) {
  const bool claimed_before = any_claimed_before(claims);
  std::string known;
  if (claimed_before) {
    known = read_context(file);
  } else if (const auto last = last_context_byte(file)) {
    known = *last;
  }
  const std::string added = missing_sections(known, claims, paths.agent_id);
  if (!added.empty()) {
    begin_undoable_append(paths.context_undo, file.size);
  }
  mark_all_in_doubt(claims);
  append_durably(file.fd.get(), file.size, added, file.path);
  file.size += added.size();
  if (!added.empty()) {
    end_undoable_append(paths.context_undo);
  }
  if (claimed_before) {
    sync_directory_of(paths.context_file);
  }
}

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
  undo_interrupted_append(paths.context_file, paths.context_undo);
  const auto dir = DropDir::open(paths.drop_dir);
  std::vector<Claim> claims;
  if (dir) {
    claims = claim_drops(*dir, paths.agent_id, kinds, Destination::context, warnings);
  }
  auto existing = open_context(paths.context_file);
  ContextDelivery delivery{existing ? std::move(*existing) : create_context(paths, claims), {}};
  if (existing && !claims.empty()) {
    append_to_context(paths, delivery.context, claims);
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
