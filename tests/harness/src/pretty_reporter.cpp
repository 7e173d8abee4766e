// The human-readable report. Durations are shown with two decimals so that golden files can mask
// them with one pattern; every line is flushed as it is written, so progress shows live.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "reporters.hpp"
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
  PrettyReporter(std::ostream& out, bool color, bool quiet)
      : out_(out), color_(color), quiet_(quiet) {}

  void run_started(std::size_t selected) override {
    if (!quiet_) {
      out_ << fmt::format("running {} {}\n", selected, selected == 1 ? "test" : "tests")
           << std::flush;
    }
  }

  void case_ended(const CaseResult& result) override {
    if (quiet_ && result.outcome != Outcome::interrupted) {
      return;
    }
    std::string line = "test " + text::text_view(result.name) + " ... " + verdict(result);
    if (result.leaky_note) {
      line += " [leaky: " + text::text_view(*result.leaky_note) + "]";
    }
    for (const std::string& note : result.notes) {
      line += " [" + text::text_view(note) + "]";
    }
    out_ << line << '\n' << std::flush;
  }

  void run_ended(const RunSummary& summary, std::span<const CaseResult> results) override {
    for (const CaseResult& result : results) {
      if (result.outcome == Outcome::failed) {
        out_ << "\n---- " << text::text_view(result.name) << " ----\n"
             << text::text_view(result.report) << '\n';
      }
    }
    out_ << "\ntest result: " << result_word(summary) << ". " << counts(summary) << "; finished in "
         << seconds(summary.duration) << '\n'
         << std::flush;
  }

 private:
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
               (result.ignore_reason.empty() ? "" : ", " + text::text_view(result.ignore_reason));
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

  std::ostream& out_;  // standard output, or a test's stream
  bool color_;         // whether verdicts are painted with ANSI colours
  bool quiet_;         // only failures and the summary
};

}  // namespace

std::unique_ptr<Reporter> make_pretty_reporter(std::ostream& out, bool color, bool quiet) {
  return std::make_unique<PrettyReporter>(out, color, quiet);
}

}  // namespace harness
