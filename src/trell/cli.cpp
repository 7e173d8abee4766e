// Declares trell's commands and options with CLI11 and fills a Config from them. Every usage
// error is reduced to one line on standard error and the usage status, so that a caller (often
// another program) sees a single clear reason. The command words and ids are checked before
// CLI11 parses: CLI11 reports a missing subcommand for anything it cannot place, which would
// hide the word that is wrong.
#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <string_view>
#include <vector>

#include "paths.hpp"

namespace trell {
namespace {

constexpr const char* guard_note =
    "WORKDIR is the working directory trell is started in: the agent's drops are "
    "WORKDIR/.claude/ID-commune.md and WORKDIR/.claude/ID-signoff.md.\n"
    "trell never starts another program: it does not re-launch itself or the host agent, so "
    "QEL_TRAMPOLINE_GUARD=1 (which a launcher sets to forbid such re-launching) is always "
    "honoured.\n"
    "Environment: HOME (else USERPROFILE) is the user's home; QEL_HOME (else HOME/.qel) is the "
    "data home.\n"
    "Exit statuses: 0 done, 1 failure, 2 usage, 3 listener timed out, 4 no spool (use --setup), "
    "128+N ended by signal N.";

constexpr const char* agent_id_name = "ID";

constexpr const char* command_note =
    "WORKDIR is the working directory trell is started in. See trell --help for the "
    "environment and the exit statuses.";

void add_agent_id(CLI::App& command, Config& config) {
  command.add_option(agent_id_name, config.agent_id, "Agent id: letters, digits, '.', '_', '-'")
      ->required();
  command.footer(command_note);
}

// The usage line of a command that stands after its parent's ID, as `poll ID listen` does: CLI11
// names only the commands on the way.
class AfterIdFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    const std::string own = " " + app->get_name();
    if (name.size() > own.size() && name.ends_with(own)) {
      name.insert(name.size() - own.size(), std::string(" ") + agent_id_name);
    }
    return CLI::Formatter::make_usage(app, name);
  }
};

void add_poll(CLI::App& app, Config& config) {
  auto* poll = app.add_subcommand("poll", "The agent's listener");
  poll->require_subcommand(1);
  add_agent_id(*poll, config);
  auto* listen = poll->add_subcommand(
      "listen",
      "Turn the agent's drops in WORKDIR/.claude into spool events; end on a signoff drop or as "
      "soon as the spool holds an undelivered message");
  listen->formatter(std::make_shared<AfterIdFormatter>());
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

bool asks_for_help(std::string_view word) {
  return word == "-h" || word == "--help";
}

// " after 'live start'": where in the command line a word is wrong, or nothing at its start.
std::string after(const std::string& typed) {
  return typed.empty() ? std::string() : " after '" + typed + "'";
}

// "poll or live", "psyche-download or start": the commands that may follow `command`.
std::string command_choices(const CLI::App& command) {
  std::string choices;
  const auto subcommands = command.get_subcommands([](const CLI::App*) { return true; });
  for (std::size_t i = 0; i < subcommands.size(); ++i) {
    choices += (i == 0 ? "" : i + 1 == subcommands.size() ? " or " : ", ");
    choices += subcommands[i]->get_name();
  }
  return choices;
}

const CLI::App* find_subcommand(const CLI::App& command, std::string_view name) {
  const auto found = command.get_subcommands(
      [name](const CLI::App* subcommand) { return subcommand->get_name() == name; });
  return found.empty() ? nullptr : found.front();
}

// What is wrong with the command words and the id of `words`, walking the commands of `app` the
// way CLI11 will: each command's ID first, where it takes one, then its subcommand. Empty when
// nothing is, and when help or the version is asked for on the way, which CLI11 answers.
std::string command_word_problem(const CLI::App& app, const std::vector<std::string_view>& words) {
  const CLI::App* command = &app;
  std::string typed;  // the words taken so far, for the messages
  for (std::size_t at = 0;; ++at) {
    if (command->get_option_no_throw(agent_id_name) != nullptr) {
      if (at == words.size()) {
        return "missing agent id" + after(typed);
      }
      if (asks_for_help(words[at])) {
        return {};
      }
      if (words[at].starts_with('-')) {
        return invalid_agent_id_message(words[at]);
      }
      typed += " " + std::string(words[at++]);
    }
    if (command->get_subcommands([](const CLI::App*) { return true; }).empty()) {
      return {};
    }
    if (at == words.size()) {
      return "missing command" + after(typed) + ": use " + command_choices(*command);
    }
    const std::string word(words[at]);
    const bool at_start = command == &app;
    if (asks_for_help(word) || (at_start && (word == "--version" || word == "help"))) {
      return {};
    }
    if (word.starts_with('-')) {
      return "unknown option '" + word + "'" + after(typed);
    }
    const CLI::App* next = find_subcommand(*command, word);
    if (next == nullptr) {
      return "unknown command '" + word + "'" + after(typed) + ": use " + command_choices(*command);
    }
    typed += (typed.empty() ? "" : " ") + word;
    command = next;
  }
}

// `trell help [COMMAND...]`: the help of that command, as its --help gives it.
int print_help(const CLI::App& app, const std::vector<std::string_view>& words) {
  const CLI::App* command = &app;
  std::string parents;  // the commands before `command`, which CLI11 puts in its usage line
  for (std::size_t at = 1; at < words.size(); ++at) {
    const CLI::App* next = find_subcommand(*command, words[at]);
    if (next == nullptr) {
      std::cerr << "trell: no help for '" << words[at] << "': use " << command_choices(*command)
                << " (see trell --help)\n";
      return exit_usage;
    }
    parents += (parents.empty() ? "" : " ") + command->get_name();
    command = next;
  }
  std::cout << command->help(parents);
  return exit_ok;
}

}  // namespace

ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
  Config config;
  CLI::App app{"trell: the host coding agent's companion for drops, spool and live context",
               "trell"};
  app.set_version_flag("--version", "trell 0.1.0");
  app.require_subcommand(1);
  add_poll(app, config);
  add_live(app, config);
  // After the commands, which would otherwise inherit it: each has its own line instead.
  app.footer(guard_note);
  const std::vector<std::string_view> words(argv + std::min(argc, 1), argv + argc);
  if (const std::string problem = command_word_problem(app, words); !problem.empty()) {
    std::cerr << "trell: " << problem << " (see trell --help)\n";
    return {std::nullopt, exit_usage};
  }
  if (!words.empty() && words.front() == "help") {
    return {std::nullopt, print_help(app, words)};
  }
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
