// The human-readable report. Durations are shown with two decimals so that golden files can mask
// them with one pattern; every line is flushed as it is written, so progress shows live. Every
// text that comes from a case (names, reasons, notes, reports, captured output) passes through
// shown(), so that on a terminal the tool under test cannot move the cursor, recolour the screen
// or overwrite a result line.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "reporters.hpp"
#include "text/code_points.hpp"
#include "text/text_view.hpp"

namespace harness {

namespace {

constexpr std::string_view green = "\x1b[32m";
constexpr std::string_view red = "\x1b[31m";
constexpr std::string_view yellow = "\x1b[33m";
constexpr std::string_view reset = "\x1b[0m";

std::string seconds(Seconds duration) {
  return fmt::format("{:.2f}s", duration.count());
}

class PrettyReporter final : public Reporter {
 public:
  PrettyReporter(std::ostream& out, const PrettyOptions& options)
      : out_(out),
        color_(options.color),
        shows_controls_(options.shows_controls),
        quiet_(options.quiet) {}

  void run_started(std::size_t selected) override {
    if (!quiet_) {
      out_ << fmt::format("running {} {}\n", selected, selected == 1 ? "test" : "tests")
           << std::flush;
    }
  }

  void case_started(std::string_view) override {}

  void case_ended(const CaseResult& result) override {
    if (quiet_ && result.outcome != Outcome::interrupted) {
      return;
    }
    std::string line = "test " + shown(result.name) + " ... " + verdict(result);
    if (result.leaky_note) {
      line += " [leaky: " + shown(*result.leaky_note) + "]";
    }
    for (const std::string& note : result.notes) {
      line += " [" + shown(note) + "]";
    }
    out_ << line << '\n' << std::flush;
  }

  void run_ended(const RunSummary& summary, std::span<const CaseResult> results) override {
    for (const CaseResult& result : results) {
      if (result.outcome == Outcome::failed) {
        out_ << failure_section(result);
      }
    }
    out_ << "\ntest result: " << result_word(summary) << ". " << counts(summary) << "; finished in "
         << seconds(summary.duration) << '\n'
         << std::flush;
  }

 private:
  std::string shown(std::string_view text) const {
    return shows_controls_ ? text::with_visible_controls(text) : text::text_view(text);
  }

  // A failed case's part of the report: a heading with its position, a line for each note (a
  // kept sandbox's path among them), the report, then what the body wrote to each stream.
  std::string failure_section(const CaseResult& result) const {
    const std::string name = shown(result.name);
    std::string section = "\n---- " + name;
    if (!result.file.empty()) {
      section += fmt::format(" at {}:{}", shown(result.file), result.line);
    }
    section += " ----\n";
    for (const std::string& note : result.notes) {
      section += "note: " + shown(note) + "\n";
    }
    section += shown(result.report) + "\n";
    section += captured_part(name, "stdout", result.captured_out);
    section += captured_part(name, "stderr", result.captured_err);
    return section;
  }

  std::string captured_part(const std::string& name, std::string_view stream,
                            const std::string& captured) const {
    if (captured.empty()) {
      return {};
    }
    std::string part = fmt::format("---- {} {} ----\n", name, stream) + shown(captured);
    return part.ends_with('\n') ? part : part + "\n";
  }

  std::string painted(std::string_view word, std::string_view colour) const {
    if (!color_) {
      return std::string(word);
    }
    return std::string(colour) + std::string(word) + std::string(reset);
  }

  std::string verdict(const CaseResult& result) const {
    switch (result.outcome) {
      case Outcome::passed:
        return painted("ok", green) + " (" + seconds(result.duration) + ")";
      case Outcome::failed:
        return painted("FAILED", red) + " (" + seconds(result.duration) + ")";
      case Outcome::ignored:
        return painted("ignored", yellow) +
               (result.ignore_reason.empty() ? "" : ", " + shown(result.ignore_reason));
      case Outcome::interrupted:
        return painted("interrupted", red);
    }
    return {};
  }

  std::string result_word(const RunSummary& summary) const {
    if (summary.was_interrupted) {
      return painted("interrupted", red);
    }
    return summary.failed == 0 ? painted("ok", green) : painted("FAILED", red);
  }

  static std::string counts(const RunSummary& summary) {
    std::string text = fmt::format("{} passed; {} failed; {} ignored; ", summary.passed,
                                   summary.failed, summary.ignored);
    if (summary.was_interrupted) {
      text += fmt::format("{} interrupted; ", summary.interrupted);
    }
    return text + fmt::format("{} filtered out", summary.filtered_out);
  }

  std::ostream& out_;    // standard output, or a test's stream
  bool color_;           // whether verdicts are painted with ANSI colours
  bool shows_controls_;  // whether control characters of the cases' texts are shown as escapes
  bool quiet_;           // only failures and the summary
};

}  // namespace

std::unique_ptr<Reporter> make_pretty_reporter(std::ostream& out, const PrettyOptions& options) {
  return std::make_unique<PrettyReporter>(out, options);
}

}  // namespace harness
