// Declares trell's commands and options with CLI11 and fills a Config from them. Every usage
// error is reduced to one line on standard error and the usage status, so that a caller (often
// another program) sees a single clear reason.
#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <iostream>

namespace trell {
namespace {

constexpr const char* guard_note =
    "trell never starts another program: it does not re-launch itself or the host agent, so "
    "QEL_TRAMPOLINE_GUARD=1 (which a launcher sets to forbid such re-launching) is always "
    "honoured.\n"
    "Environment: HOME (else USERPROFILE) is the user's home; QEL_HOME (else HOME/.qel) is the "
    "data home.\n"
    "Exit statuses: 0 done, 1 failure, 2 usage, 3 listener timed out, 4 no spool (use --setup), "
    "128+N ended by signal N.";

void add_agent_id(CLI::App& command, Config& config) {
  command.add_option("ID", config.agent_id, "Agent id: letters, digits, '.', '_', '-'")->required();
}

void add_poll(CLI::App& app, Config& config) {
  auto* poll = app.add_subcommand("poll", "The agent's listener");
  poll->require_subcommand(1);
  add_agent_id(*poll, config);
  auto* listen = poll->add_subcommand(
      "listen",
      "Turn the agent's drops in WORKDIR/.claude into spool events; end on a signoff drop or as "
      "soon as the spool holds an undelivered message");
  listen->add_flag("--setup", config.setup, "Create the agent's spool when it is missing");
  listen
      ->add_option("--timeout", config.timeout_seconds,
                   "Give up after SECS with nothing to report (0: wait forever)")
      ->type_name("SECS")
      ->capture_default_str();
  listen
      ->add_option("--pulse-interval", config.pulse_seconds,
                   "Rescan the drops every SECS (new files are also seen at once)")
      ->type_name("SECS")
      ->capture_default_str()
      ->check(CLI::Range(1U, 86400U));
  listen->callback([&config] { config.command = Command::poll_listen; });
}

void add_live(CLI::App& app, Config& config) {
  auto* live = app.add_subcommand("live", "The agent's live session");
  live->require_subcommand(1);
  auto* download = live->add_subcommand(
      "psyche-download", "Add the pending drops to the agent's context and print the context");
  add_agent_id(*download, config);
  download->callback([&config] { config.command = Command::psyche_download; });
  auto* start = live->add_subcommand(
      "start",
      "Surface a stale signoff, register the agent and run its listener until a fresh signoff");
  add_agent_id(*start, config);
  start->add_option("--period", config.period_seconds, "Rescan the drops every SECS")
      ->type_name("SECS")
      ->capture_default_str()
      ->check(CLI::Range(1U, 86400U));
  start->callback([&config] { config.command = Command::live_start; });
}

}  // namespace

ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
  Config config;
  CLI::App app{"trell: the host coding agent's companion for drops, spool and live context",
               "trell"};
  app.set_version_flag("--version", "trell 0.1.0");
  app.footer(guard_note);
  app.require_subcommand(1);
  add_poll(app, config);
  add_live(app, config);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return {std::nullopt, app.exit(e)};
  } catch (const CLI::CallForAllHelp& e) {
    return {std::nullopt, app.exit(e)};
  } catch (const CLI::CallForVersion& e) {
    return {std::nullopt, app.exit(e)};
  } catch (const CLI::ParseError& e) {
    std::cerr << "trell: " << e.what() << " (see trell --help)\n";
    return {std::nullopt, exit_usage};
  }
  return {config, exit_ok};
}

}  // namespace trell
