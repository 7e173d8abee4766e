// What one run of the harness was asked to do, as read from its command line.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace harness {

enum class ReportFormat { pretty, json };

enum class ColorChoice { automatic, always, never };

// The parsed command line; every field has the value the run uses.
struct RunConfig {
  std::vector<std::string> filters;       // a case is selected if its name contains (or, with
                                          // exact, equals) any of them; none selects every case
  bool exact = false;                     // filters must equal a name instead of being part of it
  std::vector<std::string> skips;         // cases whose names contain any of these are left out
  bool ignored_only = false;              // select only ignored cases, and run them
  bool include_ignored = false;           // run ignored cases along with the others
  bool list = false;                      // print the selected cases instead of running them
  unsigned test_threads = 1;              // how many cases run at once; at least 1
  std::optional<std::string> junit_path;  // where to write a JUnit XML report, if anywhere
  ReportFormat format = ReportFormat::pretty;  // how results reach standard output
  ColorChoice color = ColorChoice::automatic;  // whether the pretty report uses colour
  bool quiet = false;           // the pretty report shows only failures and the summary
  bool show_controls = false;   // the pretty report escapes control characters off a terminal too
  bool nocapture = false;       // case output through the C++ streams is shown live, not kept
  bool keep_sandboxes = false;  // failed cases keep their sandbox homes for a person to look at
};

// The command line asked for the help text, which is shown on standard output.
struct HelpRequest {
  std::string text;  // the whole help text
};

// The command line asked for the version, which is shown on standard output.
struct VersionRequest {
  std::string text;  // "PROGRAM VERSION" and a line feed
};

// The command line could not be understood.
struct UsageError {
  std::string line;  // one line for standard error, without its line feed
};

using ParsedCommandLine = std::variant<RunConfig, HelpRequest, VersionRequest, UsageError>;

// Reads argv; the default number of threads is the number of available cores.
ParsedCommandLine parse_command_line(int argc, char** argv);

}  // namespace harness
