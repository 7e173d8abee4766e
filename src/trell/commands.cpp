// Wires the command line to the drops, spool, context, registry and listener.
#include "commands.hpp"

#include <array>
#include <ostream>

#include "delivery.hpp"
#include "error.hpp"
#include "listener.hpp"
#include "registry.hpp"

namespace trell {
namespace {

// The order counts: claim_drops goes through the kinds as listed and the sections are appended in
// claim order, so a commune's section lands in the context ahead of a signoff's.
constexpr std::array downloaded_kinds{DropKind::commune, DropKind::signoff};
// A commune is left out here, so it stays on disk until the listener takes it into the spool.
constexpr std::array stale_kinds{DropKind::signoff};

// A stream keeps its error state, so one check after the flush covers every earlier write. Without
// the flush, a failure could still be hidden in the buffer.
void require_written(std::ostream& out) {
  if (!out) {
    throw Error(exit_failure, "cannot write to standard output");
  }
}

int poll_listen(const Config& config, const AgentPaths& paths, std::ostream& out,
                std::ostream& err) {
  Spool spool = Spool::open(paths.spool_db, config.setup);
  ListenerSettings settings;
  settings.pulse = std::chrono::seconds(config.pulse_seconds);
  // Zero or a negative number leaves the timeout at the default of ListenerSettings.
  if (config.timeout_seconds > 0) {
    settings.timeout = std::chrono::seconds(config.timeout_seconds);
  }
  Wakeup wakeup(paths.drop_dir);
  return run_listener(paths, spool, settings, wakeup, out, err);
}

int psyche_download(const AgentPaths& paths, std::ostream& out, std::ostream& err) {
  const ContextDelivery delivery = deliver_to_context(paths, downloaded_kinds, err);
  // The claims are already finished and the context lock released by now. Printing needs no lock,
  // as it reads only the first `size` bytes, which later appends leave alone. If output fails, the
  // sections are still in the context file for the next download.
  print_context(delivery.context, out);
  out << std::flush;
  require_written(out);
  return exit_ok;
}

// A signoff left from an earlier session is surfaced and kept as pending, never acted on: it is
// taken into the context before the listener could see it.
int live_start(const Config& config, const AgentPaths& paths, std::ostream& out,
               std::ostream& err) {
  const ContextDelivery stale = deliver_to_context(paths, stale_kinds, err);
  // Only the sections just taken are shown, not the whole context; with no stale signoff nothing
  // is printed.
  for (const auto& section : stale.sections) {
    out << section;
  }
  out << std::flush;
  // Throwing here, before registration, keeps a session whose output failed from being registered
  // as live.
  require_written(out);
  register_live_agent(paths);
  Spool spool = Spool::open(paths.spool_db, true);
  Wakeup wakeup(paths.drop_dir);
  err << "trell: live session of " << paths.agent_id << " started; scanning every "
      << config.period_seconds << " s" << std::endl;
  ListenerSettings settings;
  settings.pulse = std::chrono::seconds(config.period_seconds);
  settings.end_on_pending = false;
  return run_listener(paths, spool, settings, wakeup, out, err);
}

int dispatch(const Config& config, std::ostream& out, std::ostream& err) {
  const AgentPaths paths =
      resolve_agent_paths(current_environment(), std::filesystem::current_path(), config.agent_id);
  switch (config.command) {
    case Command::poll_listen:
      return poll_listen(config, paths, out, err);
    case Command::psyche_download:
      return psyche_download(paths, out, err);
    case Command::live_start:
      return live_start(config, paths, out, err);
  }
  // Reached only if the command holds a value that no case names.
  return exit_usage;
}

}  // namespace

int run_command(const Config& config, std::ostream& out, std::ostream& err) {
  try {
    return dispatch(config, out, err);
  } catch (const Error& error) {
    err << "trell: " << error.what() << std::endl;
    // An Error brings its own exit status, while other standard exceptions, such as one from
    // current_path(), all end as exit_failure below.
    return error.exit_status();
  } catch (const std::exception& error) {
    err << "trell: " << error.what() << std::endl;
    return exit_failure;
  }
}

}  // namespace trell
