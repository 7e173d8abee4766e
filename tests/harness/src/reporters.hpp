// The reporters that write a run's events to standard output, and the JUnit XML file.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <span>
#include <string>

#include "results.hpp"

namespace harness {

// How the pretty report is written.
struct PrettyOptions {
  bool color = false;           // verdicts are painted with ANSI colours
  bool shows_controls = false;  // control characters in the cases' texts are written as \u{hex}
  bool quiet = false;           // only the failure reports and the summary
};

// libtest-like lines: "test NAME ... ok (0.12s)", failure reports in name order at the end, each
// under a heading with the case's position, its notes and its captured output, then
// "test result: ...". Quiet leaves only the failure reports and the summary.
std::unique_ptr<Reporter> make_pretty_reporter(std::ostream& out, const PrettyOptions& options);

// One JSON object per line: the format's version and the selected count, then each case as it
// starts and as it ends, then a summary object.
std::unique_ptr<Reporter> make_json_reporter(std::ostream& out);

// The run as a JUnit XML document: one testsuite named suite_name, one testcase per result.
std::string junit_document(const std::string& suite_name, const RunSummary& summary,
                           std::span<const CaseResult> results);

}  // namespace harness
