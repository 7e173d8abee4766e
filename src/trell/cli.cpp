// Declares trell's commands and options with CLI11 and fills a Config from them. Every usage
// error is reduced to one line on standard error and the usage status, so that a caller (often
// another program) sees a single clear reason. The command words and ids are checked before
// CLI11 parses: CLI11 reports a missing subcommand for anything it cannot place, which would
// hide the word that is wrong.
#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "paths.hpp"

namespace trell {
namespace {

constexpr const char* description =
    "trell runs beside a host coding agent and delivers the Markdown drops the agent leaves in "
    "WORKDIR/.claude, each once: `trell poll ID listen` turns them into events in the agent's "
    "spool and reports the undelivered ones, `trell live psyche-download ID` adds them to the "
    "agent's live context and prints it, and `trell live start ID` registers the agent and runs "
    "its live session.";

constexpr const char* guard_note =
    "`trell help [COMMAND...]` prints a command's help, as `trell COMMAND... --help` does.\n"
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

// The longest rescan period: a day.
constexpr std::uint32_t max_rescan_seconds = 86400;

constexpr const char* command_note =
    "WORKDIR is the working directory trell is started in. See trell --help for the "
    "environment and the exit statuses.";

// Accepts whole seconds from `minimum` to `maximum`, and says so in trell's words otherwise
// (CLI11's own for "-1" would be "Could not convert"). It runs on the text, before CLI11 converts.
CLI::Validator whole_seconds(const std::string& option, std::uint32_t minimum,
                             std::uint32_t maximum) {
  return CLI::Validator(
      [option, minimum, maximum](const std::string& value) -> std::string {
        std::uint32_t seconds = 0;
        if (!value.starts_with('-') && CLI::detail::lexical_cast(value, seconds) &&
            seconds >= minimum && seconds <= maximum) {
          return {};
        }
        return "invalid " + option + " '" + value + "': use whole seconds from " +
               std::to_string(minimum) + " to " + std::to_string(maximum);
      },
      "");
}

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
      ->capture_default_str()
      ->check(whole_seconds("--timeout", 0, std::numeric_limits<std::uint32_t>::max()));
  listen
      ->add_option("--pulse-interval", config.pulse_seconds,
                   "Rescan the drops every SECS (new files are also seen at once)")
      ->type_name("SECS")
      ->capture_default_str()
      ->check(whole_seconds("--pulse-interval", 1, max_rescan_seconds));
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
      ->check(whole_seconds("--period", 1, max_rescan_seconds));
  start->callback([&config] { config.command = Command::live_start; });
}

bool asks_for_help(std::string_view word) {
  return word == "-h" || word == "--help";
}

// " after 'live start'": where in the command line a word is wrong, or nothing at its start.
std::string after(const std::string& typed) {
  return typed.empty() ? std::string() : " after '" + typed + "'";
}

// "poll, live or help": the words, as a sentence gives a choice of them.
std::string choice_of(const std::vector<std::string>& words) {
  std::string choices;
  for (std::size_t i = 0; i < words.size(); ++i) {
    choices += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ");
    choices += words[i];
  }
  return choices;
}

// The commands that may follow `command`, as CLI11 holds them.
std::vector<std::string> subcommand_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::App* subcommand : command.get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(subcommand->get_name());
  }
  return names;
}

// The words that may follow `command` as a command: its subcommands, and `help` at the start of
// the line.
std::vector<std::string> command_names(const CLI::App& command) {
  std::vector<std::string> names = subcommand_names(command);
  if (command.get_parent() == nullptr) {
    names.emplace_back("help");
  }
  return names;
}

// The options `command` takes, by their long names (--help, --version, --setup, ...).
std::vector<std::string> option_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    if (!option->get_lnames().empty()) {
      names.push_back("--" + option->get_lnames().front());
    }
  }
  return names;
}

// Everything that may stand where an unknown option stood: the commands, then the options.
std::string what_may_stand_after(const CLI::App& command) {
  std::vector<std::string> words = command_names(command);
  const std::vector<std::string> options = option_names(command);
  words.insert(words.end(), options.begin(), options.end());
  return choice_of(words);
}

const CLI::App* find_subcommand(const CLI::App& command, std::string_view name) {
  const auto found = command.get_subcommands(
      [name](const CLI::App* subcommand) { return subcommand->get_name() == name; });
  return found.empty() ? nullptr : found.front();
}

// How far the command words of a line lead: the command they name and the words taken on the
// way, or what is wrong with them.
struct CommandWalk {
  std::string problem;      // what is wrong; empty when nothing is
  const CLI::App* command;  // the last command the words named
  std::string typed;        // the words taken so far (commands and ids), for the messages
};

// Walks the command words and the id of `words` through the commands of `app` the way CLI11
// will: each command's ID first, where it takes one, then its subcommand. No problem when help or
// the version is asked for on the way, which CLI11 answers.
CommandWalk walk_command_words(const CLI::App& app, const std::vector<std::string_view>& words) {
  CommandWalk walk{{}, &app, {}};
  const CLI::App*& command = walk.command;  // the command reached so far
  std::string& typed = walk.typed;
  const auto fail = [&walk](std::string problem) {
    walk.problem = std::move(problem);
    return walk;
  };
  for (std::size_t at = 0;; ++at) {
    if (command->get_option_no_throw(agent_id_name) != nullptr) {
      if (at == words.size()) {
        return fail("missing agent id" + after(typed));
      }
      if (asks_for_help(words[at])) {
        return walk;
      }
      if (!is_valid_agent_id(words[at])) {
        return fail(invalid_agent_id_message(words[at]));
      }
      typed += " " + std::string(words[at++]);
    }
    if (subcommand_names(*command).empty()) {
      return walk;
    }
    if (at == words.size()) {
      return fail("missing command" + after(typed) + ": use " + choice_of(command_names(*command)));
    }
    const std::string word(words[at]);
    const bool at_start = command == &app;
    if (asks_for_help(word) || (at_start && (word == "--version" || word == "help"))) {
      return walk;
    }
    if (word.starts_with('-')) {
      return fail("unknown option '" + word + "'" + after(typed) + ": use " +
                  what_may_stand_after(*command));
    }
    const CLI::App* next = find_subcommand(*command, word);
    if (next == nullptr) {
      return fail("unknown command '" + word + "'" + after(typed) + ": use " +
                  choice_of(command_names(*command)));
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
      std::cerr << "trell: no help for '" << words[at] << "': use "
                << choice_of(subcommand_names(*command)) << " (see trell --help)\n";
      return exit_usage;
    }
    parents += (parents.empty() ? "" : " ") + command->get_name();
    command = next;
  }
  std::cout << command->help(parents);
  return exit_ok;
}

// The line of a usage error that CLI11 found, in trell's words where trell has them: a word left
// over after the whole command, or a value one of the validators above refused.
std::string usage_problem(const CLI::ParseError& error, const CLI::App& app,
                          const CommandWalk& walk) {
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    const std::vector<std::string> extras = app.remaining(true);
    if (!extras.empty() && extras.front().starts_with('-')) {
      return "unknown option '" + extras.front() + "'" + after(walk.typed) + ": use " +
             what_may_stand_after(*walk.command);
    }
    if (!extras.empty()) {
      return "unexpected word '" + extras.front() + "'" + after(walk.typed);
    }
  }
  std::string message = error.what();
  if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) {
    // CLI11 puts "OPTION: " before the validator's message, which names the option itself.
    message.erase(0, message.find(": ") == std::string::npos ? 0 : message.find(": ") + 2);
  }
  return message;
}

// The status after help or the version was printed: a text that could not be written is lost,
// which is a failure said in one line, not a success.
int after_printing(int status, const char* what) {
  std::cout.flush();
  if (std::cout) {
    return status;
  }
  const int error = errno;
  std::cerr << "trell: cannot write the " << what << ": " << std::strerror(error) << '\n';
  return exit_failure;
}

}  // namespace

ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
  Config config;
  CLI::App app{description, "trell"};
  app.set_version_flag("--version", "trell " TRELL_VERSION);
  app.require_subcommand(1);
  add_poll(app, config);
  add_live(app, config);
  // After the commands, which would otherwise inherit it: each has its own line instead.
  app.footer(guard_note);
  const std::vector<std::string_view> words(argv + std::min(argc, 1), argv + argc);
  const CommandWalk walk = walk_command_words(app, words);
  if (!walk.problem.empty()) {
    std::cerr << "trell: " << walk.problem << " (see trell --help)\n";
    return {std::nullopt, exit_usage};
  }
  if (!words.empty() && words.front() == "help") {
    return {std::nullopt, after_printing(print_help(app, words), "help")};
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return {std::nullopt, after_printing(app.exit(e), "help")};
  } catch (const CLI::CallForVersion& e) {
    return {std::nullopt, after_printing(app.exit(e), "version")};
  } catch (const CLI::ParseError& e) {
    std::cerr << "trell: " << usage_problem(e, app, walk) << " (see trell --help)\n";
    return {std::nullopt, exit_usage};
  }
  return {config, exit_ok};
}

}  // namespace trell
