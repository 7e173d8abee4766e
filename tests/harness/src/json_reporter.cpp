// The machine-readable report: one JSON object per line. Every text goes through the text view
// first, since a JSON string must be valid UTF-8 and a report may quote arbitrary bytes. The first
// line names the format's version, which changes only when a reader would have to: fields are
// added without it, never renamed or removed.
#include <nlohmann/json.hpp>

#include "reporters.hpp"
#include "text/text_view.hpp"

namespace harness {

namespace {

// The version of the report's format that run_started announces.
constexpr int format_version = 1;

const char* event_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::passed:
      return "passed";
    case Outcome::failed:
      return "failed";
    case Outcome::ignored:
      return "ignored";
    case Outcome::interrupted:
      return "interrupted";
  }
  return "";
}

class JsonReporter final : public Reporter {
 public:
  explicit JsonReporter(std::ostream& out) : out_(out) {}

  void run_started(std::size_t selected) override {
    const nlohmann::ordered_json event{
        {"event", "run_started"}, {"format_version", format_version}, {"selected", selected}};
    out_ << event.dump() << '\n' << std::flush;
  }

  void case_started(std::string_view name) override {
    const nlohmann::ordered_json event{{"event", "started"}, {"name", text::text_view(name)}};
    out_ << event.dump() << '\n' << std::flush;
  }

  void case_ended(const CaseResult& result) override {
    nlohmann::ordered_json event{{"event", event_name(result.outcome)},
                                 {"name", text::text_view(result.name)},
                                 {"file", text::text_view(result.file)},
                                 {"line", result.line},
                                 {"column", result.column},
                                 {"duration_s", result.duration.count()}};
    if (result.outcome == Outcome::failed) {
      event["report"] = text::text_view(result.report);
    }
    if (!result.captured_out.empty()) {
      event["stdout"] = text::text_view(result.captured_out);
    }
    if (!result.captured_err.empty()) {
      event["stderr"] = text::text_view(result.captured_err);
    }
    if (result.outcome == Outcome::ignored) {
      event["reason"] = text::text_view(result.ignore_reason);
    }
    if (result.leaky_note) {
      event["leaky"] = text::text_view(*result.leaky_note);
    }
    if (!result.notes.empty()) {
      auto& notes = event["notes"] = nlohmann::ordered_json::array();
      for (const std::string& note : result.notes) {
        notes.push_back(text::text_view(note));
      }
    }
    out_ << event.dump() << '\n' << std::flush;
  }

  void run_ended(const RunSummary& summary, std::span<const CaseResult>) override {
    const nlohmann::ordered_json event{{"event", "summary"},
                                       {"passed", summary.passed},
                                       {"failed", summary.failed},
                                       {"ignored", summary.ignored},
                                       {"interrupted", summary.interrupted},
                                       {"filtered_out", summary.filtered_out},
                                       {"duration_s", summary.duration.count()}};
    out_ << event.dump() << '\n' << std::flush;
  }

 private:
  std::ostream& out_;  // standard output, or a test's stream
};

}  // namespace

std::unique_ptr<Reporter> make_json_reporter(std::ostream& out) {
  return std::make_unique<JsonReporter>(out);
}

}  // namespace harness
