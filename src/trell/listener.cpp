// Implements the scan, report and wait cycle of a listener.
#include "listener.hpp"

#include <algorithm>
#include <array>
#include <ostream>

#include "cli.hpp"
#include "wakeup.hpp"

namespace trell {
namespace {

constexpr std::array kListenedKinds{DropKind::kCommune, DropKind::kSignoff};

void report(std::ostream& out, const AgentPaths& paths, const std::vector<SpoolMessage>& messages) {
  out << "PULSE_TRIGGER: " << messages.size() << " undelivered message(s) in spool "
      << paths.agent_id << "-psyche\n";
  for (const auto& message : messages)
    out << message.body << '\n';
  out << std::flush;
}

}  // namespace

bool deliver_to_spool(const AgentPaths& paths, Spool& spool, std::ostream& warnings) {
  const auto dir = DropDir::open(paths.drop_dir);
  if (!dir)
    return false;
  auto claims = claim_drops(*dir, paths.agent_id, kListenedKinds, Destination::kSpool, warnings);
  bool signoff = false;
  for (Claim& claim : claims) {
    spool.add_event(claim.drop().key, file_drop_event_body(claim.drop(), paths.agent_id));
    claim.mark_committed();
    claim.finish();
    signoff = signoff || claim.drop().kind == DropKind::kSignoff;
  }
  return signoff;
}

int run_listener(const AgentPaths& paths, Spool& spool, const ListenerSettings& settings,
                 std::ostream& out, std::ostream& err) {
  using Clock = std::chrono::steady_clock;
  Wakeup wakeup(paths.drop_dir);
  const auto deadline =
      settings.timeout ? Clock::now() + *settings.timeout : Clock::time_point::max();
  std::int64_t last_reported = 0;
  for (;;) {
    if (deliver_to_spool(paths, spool, err)) {
      err << "signoff dropped: " << paths.agent_id << " signed off; listener ends" << std::endl;
      return kExitOk;
    }
    const auto messages = spool.undelivered_after(last_reported);
    if (!messages.empty()) {
      report(out, paths, messages);
      if (settings.end_on_pending)
        return kExitOk;
      last_reported = messages.back().id;
    }
    const auto now = Clock::now();
    if (now >= deadline)
      return kExitTimedOut;
    const auto next_scan = deadline - now > settings.pulse ? now + settings.pulse : deadline;
    if (wakeup.wait_until(next_scan) == WakeReason::kSignal) {
      return kExitSignalBase + wakeup.signal();
    }
  }
}

}  // namespace trell
