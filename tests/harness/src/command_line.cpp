// The harness's command line, declared with CLI11 and read into a RunConfig.
//
// Bad values are caught by validators of this file, which name the option and the value, so
// every usage error reads as one line that points to --help.
#include <CLI/CLI.hpp>
#include <charconv>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "run_config.hpp"

namespace harness {

namespace {

std::string invalid_value(const std::string& value, const std::string& option) {
  return "invalid value '" + value + "' for '" + option + "'";
}

// Accepts a whole number from 1 up.
CLI::Validator positive_count(const std::string& option) {
  return CLI::Validator(
      [option](std::string& value) -> std::string {
        unsigned count = 0;
        const char* end = value.data() + value.size();
        const auto [stop, error] = std::from_chars(value.data(), end, count);
        if (error != std::errc() || stop != end || count == 0) {
          return invalid_value(value, option);
        }
        return {};
      },
      "");
}

// Accepts one of the names and turns it into its enumerator's number for CLI11's conversion.
template <class Enum>
CLI::Validator one_of(const std::string& option, const std::map<std::string, Enum>& names) {
  return CLI::Validator(
      [option, names](std::string& value) -> std::string {
        const auto found = names.find(value);
        if (found == names.end()) {
          return invalid_value(value, option);
        }
        value = std::to_string(static_cast<int>(found->second));
        return {};
      },
      "");
}

unsigned available_cores() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

void declare_options(CLI::App& app, RunConfig& config) {
  app.add_option("filters", config.filters, "Run the cases whose names contain any FILTER")
      ->type_name("FILTER");
  app.add_flag("--exact", config.exact, "Filters must equal a case's name");
  app.add_option("--skip", config.skips, "Leave out cases whose names contain PATTERN")
      ->type_name("PATTERN")
      ->allow_extra_args(false);
  app.add_flag("--ignored", config.ignored_only, "Run only the ignored cases");
  app.add_flag("--include-ignored", config.include_ignored, "Run the ignored cases too");
  app.add_flag("--list", config.list, "List the selected cases, one per line, and run nothing");
  app.add_option("--test-threads", config.test_threads, "How many cases run at once")
      ->type_name("N")
      ->check(positive_count("--test-threads"))
      ->take_last();
  app.add_option("--junit", config.junit_path, "Also write a JUnit XML report to FILE")
      ->type_name("FILE")
      ->take_last();
  app.add_option("--format", config.format, "Report format on standard output")
      ->type_name("pretty|json")
      ->transform(one_of<ReportFormat>(
          "--format", {{"pretty", ReportFormat::pretty}, {"json", ReportFormat::json}}))
      ->take_last();
  app.add_option("--color", config.color, "Colour in the pretty report (auto: on a terminal)")
      ->type_name("auto|always|never")
      ->transform(one_of<ColorChoice>("--color", {{"auto", ColorChoice::automatic},
                                                  {"always", ColorChoice::always},
                                                  {"never", ColorChoice::never}}))
      ->take_last();
  app.add_flag("--show-controls", config.show_controls,
               "Write control characters of the cases' texts as visible escapes, as on a "
               "terminal (for a log that a terminal shows later, such as CTest's)");
  app.add_flag("-q,--quiet", config.quiet, "Show only failures and the summary");
  app.add_flag("--nocapture", config.nocapture,
               "Show what cases write to std::cout, std::cerr and std::clog as they write it");
  app.add_flag("--keep-sandboxes", config.keep_sandboxes,
               "Keep the sandbox home of each failed case and name it in the report");
}

// The one line of a parse error: validators already name option and value after CLI11's
// "OPTION: " prefix; other errors are shown as CLI11 words them.
std::string usage_line(const CLI::ParseError& error) {
  std::string message = error.what();
  if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) {
    const auto prefix_end = message.find(": ");
    if (prefix_end != std::string::npos) {
      message.erase(0, prefix_end + 2);
    }
  }
  return "error: " + message + "; see --help";
}

// The first argument CLI11 left over that is an option no one declared.
std::optional<std::string> unknown_option(const CLI::App& app) {
  for (const std::string& argument : app.remaining()) {
    if (argument != "--") {
      return argument;
    }
  }
  return std::nullopt;
}

}  // namespace

ParsedCommandLine parse_command_line(int argc, char** argv) {
  RunConfig config;
  config.test_threads = available_cores();
  CLI::App app("Runs the cases of this program and reports each as passed, failed or ignored.");
  app.allow_extras();
  // The version is the one trell prints, under the program's own name.
  const std::string program =
      argc > 0 && argv[0] != nullptr ? std::filesystem::path(argv[0]).filename().string() : "";
  app.set_version_flag("--version", program + " " TRELL_VERSION);
  declare_options(app, config);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return HelpRequest{app.help()};
  } catch (const CLI::CallForVersion& version) {
    return VersionRequest{std::string(version.what()) + "\n"};
  } catch (const CLI::ParseError& error) {
    return UsageError{usage_line(error)};
  }
  if (const auto option = unknown_option(app)) {
    return UsageError{"error: unknown option '" + *option + "'; see --help"};
  }
  return config;
}

}  // namespace harness
