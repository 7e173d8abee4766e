// The end-to-end program is worth the faults it catches: each row of the fault table runs one case
// of the program built against trell_fault, with one fault chosen, and requires the case's
// outcome, its notes and its failure report exactly. The program's other outcomes follow: every
// case the program lists has its rows and its facts here; against a trell that does not exist
// each case the program lists fails with its own label and the path it tried; through an odd
// tool path every case passes; a failed case's sandbox is kept on request and its run can be
// repeated by hand from its note; a sandbox that cannot be deleted is named; and processes trell
// left behind are named in the leaky note. Every run gets a private TMPDIR, so the sandbox homes'
// paths are predictable and their deletion on every path, failures included, can be seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fault_outputs.hpp"
#include "fixtures/layout.hpp"
#include "fixtures/sandbox_home.hpp"
#include "fixtures/spool.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One fault and what the case must make of it.
struct Row {
  std::string_view label;         // the row's test name
  std::string_view test_case;     // the case run with --exact
  std::string_view fault;         // TRELL_FAULT for trell_fault; missing_tool: the program
                                  // built against a trell that does not exist
  std::string_view report;        // the expected failure report; empty: the case must pass
  std::string_view note = {};     // the notes the case's line must carry besides how to repeat a
                                  // failed case's run, one a line, {n} standing for a number;
                                  // empty: none
  std::chrono::seconds bound{0};  // how long the whole program may take; zero: no bound
  std::chrono::seconds stopped_at{0};  // the time limit at which the case's run must be stopped:
                                       // the case lasts that long and a little more; zero: any
};

// How much longer than its run's time limit a stopped case may last: the kill, the reaping and
// the checks after it.
constexpr std::chrono::milliseconds stop_margin{700};

// Names a row by its label in gtest's messages; gtest looks the printer up by this name.
void PrintTo(  // NOLINT(readability-identifier-naming)
    const Row& row, std::ostream* out) {
  *out << row.label;
}

constexpr std::string_view scan = "scan_emits_file_drop_event";
constexpr std::string_view signoff = "signoff_listener_exits_zero";
constexpr std::string_view download = "psyche_download_appends_pending_commune";
constexpr std::string_view both = "psyche_download_appends_both_pending_when_both_exist";
constexpr std::string_view live = "stale_signoff_md_does_not_kill_fresh_live_start";

// The fault of a row that runs the program built against a trell that does not exist: the case
// must fail with its start-failure label and the OS error.
constexpr std::string_view missing_tool = "missing_tool";

// A spool read, however large, ends within its 5 s deadline or sooner at a size cap. The bound
// is that promise with room for the rest of a Debug run on two cores shared with busy loops and
// other suites (a whole test took up to 17 s there); a read that only the program's own time limit
// would end, or one that makes its rows whole (3.5 GiB within 5 s before the caps), fails it.
constexpr std::chrono::seconds spool_row_bound{30};

// The notes of a case whose run flooded both streams past their capture's bound.
constexpr std::string_view flooded_notes =
    "standard output cut at its 64 MiB bound: {n} bytes left out\n"
    "standard error cut at its 64 MiB bound: {n} bytes left out";

// Reports use placeholders for what varies between runs: {home} is a sandbox home under the
// private TMPDIR, {id} the process id and time stamp of an agent identifier.
const Row rows[] = {
    {"scan_sound", scan, "none", ""},
    {"scan_missing_tool", scan, missing_tool,
     "listener failed to spawn: No such file or directory (os error 2)"},
    {"scan_exit1_silent", scan, "exit1_silent",
     "assertion `left == right` failed: listener should exit 0 (PULSE_TRIGGER or signoff); got "
     "code=Some(1) stderr=\n  left: Some(1)\n right: Some(0)"},
    {"scan_hang", scan, "hang",
     "assertion `left == right` failed: listener should exit 0 (PULSE_TRIGGER or signoff); got "
     "code=None stderr=\n  left: None\n right: Some(0)",
     "stopped at its 15 s limit", 0s, 15s},
    {"scan_crash", scan, "crash",
     "assertion `left == right` failed: listener should exit 0 (PULSE_TRIGGER or signoff); got "
     "code=None stderr=\n  left: None\n right: Some(0)",
     "ended by signal 11 (SIGSEGV)"},
    {"scan_spool_endless_view", scan, "spool_endless_view",
     "expected a file_drop kind=commune EVENT in scan1-{id}-psyche's spool; got 0 bodies: []",
     "spool read cut short at its 5 s deadline", spool_row_bound},
    // 1 MB bodies, 100 000 of them: the reader keeps 16 MiB of bodies and the message shows 1 MiB.
    {"scan_spool_huge_bodies", scan, "spool_huge_bodies",
     "expected a file_drop kind=commune EVENT in scan1-{id}-psyche's spool; got 16 bodies: "
     "{huge_bodies}",
     "spool read cut short at 16777216 bytes of bodies", spool_row_bound},
    // The same bodies that SQLite must sort first: the sort's temporary file is capped at 64 MiB.
    {"scan_spool_huge_sort", scan, "spool_huge_sort",
     "expected a file_drop kind=commune EVENT in scan1-{id}-psyche's spool; got 0 bodies: []",
     "spool read cut short at 67108864 bytes of a temporary file", spool_row_bound},
    {"scan_spool_many_rows", scan, "spool_many_rows",
     "expected a file_drop kind=commune EVENT in scan1-{id}-psyche's spool; got 100000 bodies: "
     "{many_bodies}",
     "spool read cut short at 100000 rows", spool_row_bound},
    {"scan_no_spool", scan, "no_spool",
     "expected a file_drop kind=commune EVENT in scan1-{id}-psyche's spool; got 0 bodies: []"},
    {"scan_spool_other_kind", scan, "spool_other_kind",
     R"(expected a file_drop kind=commune EVENT in scan1-{id}-psyche's spool; got 3 bodies: )"
     R"(["<message kind=\"greeting\">welcome</message>", )"
     R"("<event type=\"file_drop\" kind=\"signoff\">phase 30 scan-emit test body</event>", )"
     R"("<event kind=\"commune\">phase 30 scan-emit test body</event>"])"},
    {"scan_spool_odd_rows", scan, "spool_odd_rows",
     R"(expected a file_drop kind=commune EVENT in scan1-{id}-psyche's spool; got 3 bodies: )"
     R"(["one", "three", "nine"])"},
    {"scan_spool_near_misses", scan, "spool_near_misses",
     R"(expected a file_drop kind=commune EVENT in scan1-{id}-psyche's spool; got 3 bodies: )"
     R"(["<event type=\"file_drop_x\" kind=\"commune\">", )"
     R"("<event TYPE=\"file_drop\" kind=\"commune\">", "<event type=\"file_drop\" kind='commune'>"])"},
    {"scan_spool_fails_midway", scan, "spool_fails_midway",
     R"(expected a file_drop kind=commune EVENT in scan1-{id}-psyche's spool; got 2 bodies: )"
     R"(["one", "two"])",
     "spool read failed: malformed JSON (sqlite error 1)"},
    {"scan_spool_is_directory", scan, "spool_is_directory",
     "expected a file_drop kind=commune EVENT in scan1-{id}-psyche's spool; got 0 bodies: []",
     "spool read failed: spool.db: Is a directory (os error 21)"},
    {"scan_spool_not_database", scan, "spool_not_database",
     "expected a file_drop kind=commune EVENT in scan1-{id}-psyche's spool; got 0 bodies: []",
     "spool read failed: file is not a database (sqlite error 26)"},
    // What trell leaves at the spool's path is read without blocking: a reader that opened a FIFO
    // there, or one for its journal, would wait for a writer for ever, and the bound catches it.
    {"scan_spool_fifo", scan, "spool_fifo",
     "expected a file_drop kind=commune EVENT in scan1-{id}-psyche's spool; got 0 bodies: []",
     "spool read failed: spool.db: No such device or address (os error 6)", 5s},
    {"scan_spool_to_dev_zero", scan, "spool_to_dev_zero",
     "expected a file_drop kind=commune EVENT in scan1-{id}-psyche's spool; got 0 bodies: []",
     "spool read failed: spool.db: No such device or address (os error 6)", 5s},
    {"scan_spool_journal_fifo", scan, "spool_journal_fifo",
     "expected a file_drop kind=commune EVENT in scan1-{id}-psyche's spool; got 0 bodies: []",
     "spool read failed: spool.db-journal: No such device or address (os error 6)", 5s},
    // The events a listener killed mid-transaction had committed, read as an agent would see them
    // once SQLite has rolled the hot journal back.
    {"scan_spool_hot_journal", scan, "spool_hot_journal", ""},
    // A hot journal names its super-journal by any path: rolling it back would open a FIFO there
    // and wait for ever, or delete a file there, so the reader opens none.
    {"scan_spool_super_fifo", scan, "spool_super_fifo",
     "expected a file_drop kind=commune EVENT in scan1-{id}-psyche's spool; got 0 bodies: []",
     "spool read failed: unable to open database file (sqlite error 14)", 5s},

    {"signoff_sound", signoff, "none", ""},
    {"signoff_missing_tool", signoff, missing_tool,
     "listener failed to spawn: No such file or directory (os error 2)"},
    {"signoff_exit1_silent", signoff, "exit1_silent",
     "assertion `left == right` failed: signoff teardown MUST exit 0 (D10 + D12 + SC5); got "
     "code=Some(1) stderr=\n  left: Some(1)\n right: Some(0)"},
    {"signoff_on_stdout", signoff, "signoff_on_stdout",
     "expected 'signoff dropped' confirmation on stderr; got: "},
    {"signoff_capitalised", signoff, "signoff_capitalised",
     "expected 'signoff dropped' confirmation on stderr; got: Signoff dropped\n"},
    {"signoff_spool_other_kind", signoff, "spool_other_kind",
     R"(expected file_drop kind=signoff EVENT in sgnf-{id}-psyche's spool; bodies=)"
     R"(["<message kind=\"greeting\">welcome</message>", )"
     R"("<event type=\"file_drop\" kind=\"commune\">phase 30 e2e signoff body</event>", )"
     R"("<event kind=\"signoff\">phase 30 e2e signoff body</event>"])"},
    {"signoff_hang", signoff, "hang",
     "assertion `left == right` failed: signoff teardown MUST exit 0 (D10 + D12 + SC5); got "
     "code=None stderr=\n  left: None\n right: Some(0)",
     "stopped at its 15 s limit", 0s, 15s},
    {"signoff_no_spool", signoff, "no_spool",
     "expected file_drop kind=signoff EVENT in sgnf-{id}-psyche's spool; bodies=[]"},

    {"download_sound", download, "none", ""},
    {"download_missing_tool", download, missing_tool,
     "psyche-download failed to spawn: No such file or directory (os error 2)"},
    {"download_exit1_silent", download, "exit1_silent",
     "assertion `left == right` failed: psyche-download MUST exit 0 (Pending append makes "
     "payload Some); got code=Some(1) stdout= stderr=\n  left: Some(1)\n right: Some(0)"},
    {"download_hang", download, "hang",
     "assertion `left == right` failed: psyche-download MUST exit 0 (Pending append makes "
     "payload Some); got code=None stdout= stderr=\n  left: None\n right: Some(0)",
     "stopped at its 10 s limit", 0s, 10s},
    // 82837520 bytes not shown: the 80 MiB of flood and the 16-byte marker, less the 1 MiB shown.
    // How fast tens of MiB of output or context are kept and checked is
    // bench/flood_figures.sh's to judge, as for the floods below: these rows bound nothing but
    // the program's own time limit (a Debug run on two loaded cores took 10.7 s where one on an
    // idle machine takes 2).
    {"download_huge_output", download, "huge_output",
     "assertion `left == right` failed: psyche-download MUST exit 0 (Pending append makes "
     "payload Some); got code=Some(1) stdout={flood_head}\n[82837520 bytes not shown]\n"
     "{flood_tail}HUGE-OUTPUT-END\n stderr=\n  left: Some(1)\n right: Some(0)",
     "standard output cut at its 64 MiB bound: 16777232 bytes left out"},
    // The body exists only where the capture joins head and tail: the tool never wrote it.
    {"download_seam_body", download, "seam_body",
     "expected commune body on stdout; got: {seam_shown}",
     "standard output cut at its 64 MiB bound: 1048576 bytes left out"},
    {"download_context_fifo", download, "context_fifo", "No such device or address (os error 6)",
     "", 5s},
    {"download_context_to_dev_zero", download, "context_to_dev_zero",
     "No such device or address (os error 6)", "", 5s},
    {"download_context_at_read_limit", download, "context_at_read_limit", ""},
    {"download_context_past_read_limit", download, "context_past_read_limit",
     "File too large (os error 27)"},
    {"download_header_lower_case", download, "header_lower_case",
     "expected mtime-shaped Pending Commune header on stdout; got: ## pending commune (written "
     "2026-01-01t00:00:00z)\ndelta content for sc6\n"},
    {"download_no_bodies", download, "no_bodies",
     "expected commune body on stdout; got: ## Pending Commune (written "
     "2026-01-01T00:00:00Z)\n"},
    {"download_bad_utf8_stdout", download, "bad_utf8_stdout",
     "expected commune body on stdout; got: ## Pending Commune (written "
     "2026-01-01T00:00:00Z)\ndelta\uFFFDcontent\uFFFDfor\uFFFDSC6\n"},
    {"download_keeps_commune", download, "keeps_commune",
     "drop file must be deleted post-consume; still at {home}/work/.claude/psdl-{id}-commune.md"},
    {"download_context_under_psyche", download, "context_under_psyche",
     R"(on-disk context file must be created at {home}/.qel/psyches/tracked/agents/psdl-{id}/)"
     R"(live_context.md; QEL_HOME contents under {home}/.qel = ["{home}/.qel/psyches"])"},
    {"download_no_data_home", download, "no_data_home",
     "on-disk context file must be created at {home}/.qel/psyches/tracked/agents/psdl-{id}/"
     "live_context.md; QEL_HOME contents under {home}/.qel = []"},
    {"download_context_no_header", download, "context_no_header",
     R"(on-disk context missing header; got: "delta content for SC6\n")"},
    {"download_context_no_bodies", download, "context_no_bodies",
     R"(on-disk context missing body; got: "## Pending Commune (written 2026-01-01T00:00:00Z)\n")"},
    {"download_context_not_utf8", download, "context_not_utf8",
     "Invalid or incomplete multibyte or wide character (os error 84)"},

    {"both_sound", both, "none", ""},
    {"both_missing_tool", both, missing_tool,
     "psyche-download failed to spawn: No such file or directory (os error 2)"},
    {"both_duplicate_header", both, "duplicate_header", ""},
    {"both_exit1_silent", both, "exit1_silent",
     "assertion `left == right` failed: psyche-download exit 0; stdout=\n  left: Some(1)\n "
     "right: Some(0)"},
    {"both_hang", both, "hang",
     "assertion `left == right` failed: psyche-download exit 0; stdout=\n  left: None\n "
     "right: Some(0)",
     "stopped at its 10 s limit", 0s, 10s},
    {"both_header_lower_case", both, "header_lower_case", "missing Pending Commune mtime header"},
    {"both_only_commune", both, "only_commune", "missing Pending Signoff mtime header"},
    {"both_headers_reversed", both, "headers_reversed",
     "commune must precede signoff in append order (D11); commune@70 signoff@3 stdout=\uFFFD## "
     "Pending Signoff (written 2026-01-01T00:00:00Z)\nsignoff body two\n## Pending Commune "
     "(written 2026-01-01T00:00:00Z)\ncommune body one\n"},
    {"both_no_bodies", both, "no_bodies",
     R"(assertion failed: stdout.contains("commune body one"))"},
    {"both_keeps_commune", both, "keeps_commune",
     "commune drop must be deleted: {home}/work/.claude/psdl2-{id}-commune.md"},
    {"both_keeps_signoff", both, "keeps_signoff",
     "signoff drop must be deleted: {home}/work/.claude/psdl2-{id}-signoff.md"},
    {"both_context_under_psyche", both, "context_under_psyche",
     "on-disk context file must be created: "
     "{home}/.qel/psyches/tracked/agents/psdl2-{id}/live_context.md"},
    {"both_context_no_header", both, "context_no_header", "on-disk context missing commune header"},
    {"both_context_only_commune", both, "context_only_commune",
     "on-disk context missing signoff header"},
    {"both_context_reversed", both, "context_reversed",
     R"(on-disk commune must precede signoff: "## Pending Signoff (written 2026-01-01T00:00:00Z)\n)"
     R"(signoff body two\n## Pending Commune (written 2026-01-01T00:00:00Z)\ncommune body one\n")"},
    {"both_context_no_bodies", both, "context_no_bodies",
     R"(assertion failed: ctx_body.contains("commune body one"))"},

    {"live_sound", live, "none", ""},
    {"live_missing_tool", live, missing_tool,
     "live start failed to spawn: No such file or directory (os error 2)"},
    {"live_keeps_running", live, "keeps_running", "", "", 0s, 3s},
    // A flood is stopped with the live start at 3 s and its capture is bounded: the program's own
    // time limit catches a run that does not stop. How fast the kept bytes are checked (its limit
    // + 1 s, the peak RSS) is bench/flood_figures.sh's to judge, not a test's: on two loaded cores
    // a Debug run took from 8 to 13 s. Both streams pass their 64 MiB bound early in the 3 s, and
    // the case's line says so: an ASan build wrote 2 GB a stream on an idle machine, 0.9 GB on
    // two cores shared with four busy loops.
    {"live_flood", live, "flood", "", flooded_notes},
    {"live_flood_invalid", live, "flood_invalid", "", flooded_notes},
    {"live_teardown_capitalised", live, "teardown_capitalised", ""},
    {"live_exit1_silent", live, "exit1_silent",
     "stale .claude/stalesig-{id}-signoff.md still on disk post-startup; stdout= stderr="},
    {"live_stale_left", live, "stale_left",
     "stale .claude/stalesig-{id}-signoff.md still on disk post-startup; "
     "stdout=<trell_pending_signoff id=\"stalesig-{id}\" written=\"2026-01-01\">\n"
     "gen42-stale-signoff-body-marker-XYZ\n</trell_pending_signoff>\n stderr="},
    {"live_no_block", live, "no_block",
     "stdout missing `<trell_pending_signoff id=\"stalesig-{id}\"`; without this marker gen43 "
     "has no awareness of gen42's pending signoff. stdout= stderr="},
    {"live_wrong_id", live, "wrong_id",
     "stdout missing `<trell_pending_signoff id=\"stalesig-{id}\"`; without this marker gen43 "
     "has no awareness of gen42's pending signoff. stdout=<trell_pending_signoff "
     "id=\"stalesig\" written=\"2026-01-01\">\ngen42-stale-signoff-body-marker-XYZ\n"
     "</trell_pending_signoff>\n stderr="},
    {"live_no_sentinel", live, "no_sentinel",
     "stdout missing sentinel body `gen42-stale-signoff-body-marker-XYZ`; surface-the-body "
     "contract broken. stdout=<trell_pending_signoff id=\"stalesig-{id}\" "
     "written=\"2026-01-01\">\n</trell_pending_signoff>\n stderr="},
    {"live_no_closing", live, "no_closing",
     "stdout missing closing `</trell_pending_signoff>` marker; stdout=<trell_pending_signoff "
     "id=\"stalesig-{id}\" written=\"2026-01-01\">\ngen42-stale-signoff-body-marker-XYZ\n"},
    {"live_teardown", live, "teardown",
     "listener exited via scan_drop_files signoff teardown \u2014 fix did NOT drain the stale "
     "file before poll::run. stderr=signoff dropped\n"},
};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Consumes a run of at least min and at most max characters that pass is_part.
template <class Predicate>
bool consume_run(std::string_view& actual, std::size_t min, std::size_t max, Predicate is_part) {
  std::size_t length = 0;
  while (length < actual.size() && length < max &&
         is_part(static_cast<unsigned char>(actual[length]))) {
    ++length;
  }
  actual.remove_prefix(length);
  return length >= min;
}

// Whether actual is pattern with {n} standing for a run of digits, {rand} for the six letters
// and digits of a temporary directory's name and {rest} for anything up to the end.
bool matches(std::string_view pattern, std::string_view actual) {
  while (!pattern.empty()) {
    if (pattern == "{rest}") {
      return true;
    }
    if (pattern.starts_with("{n}")) {
      pattern.remove_prefix(3);
      if (!consume_run(actual, 1, std::string_view::npos, ::isdigit)) {
        return false;
      }
    } else if (pattern.starts_with("{rand}")) {
      pattern.remove_prefix(6);
      if (!consume_run(actual, 6, 6, ::isalnum)) {
        return false;
      }
    } else {
      if (actual.empty() || actual.front() != pattern.front()) {
        return false;
      }
      pattern.remove_prefix(1);
      actual.remove_prefix(1);
    }
  }
  return actual.empty();
}

// Half of the 1 MiB of a text that a report shows: the head before the line that says how many
// bytes are not shown, and the tail after it.
constexpr std::size_t shown_half = std::size_t{512} << 10;

// An ASCII text as a report shows it: whole up to 1 MiB, else its first and last shown_half
// bytes around the line that counts the rest and the bytes left out before.
std::string shown_ascii(std::string_view text, std::uint64_t left_out = 0) {
  if (text.size() <= 2 * shown_half && left_out == 0) {
    return std::string(text);
  }
  const auto not_shown = left_out + (text.size() - 2 * shown_half);
  return std::string(text.substr(0, shown_half)) + "\n[" + std::to_string(not_shown) +
         " bytes not shown]\n" + std::string(text.substr(text.size() - shown_half));
}

// The debug form of a list of `count` copies of an ASCII body that needs no escape.
std::string plain_list(std::string_view body, std::size_t count) {
  std::string list = "[";
  for (std::size_t i = 0; i < count; ++i) {
    list += (i == 0 ? "\"" : ", \"") + std::string(body) + "\"";
  }
  return list + "]";
}

// The seam output as the report shows it: the head and the tail the capture kept, each cut to
// what a report shows, around the count of everything between.
std::string shown_seam_output() {
  const std::size_t capture_half = platform::capture_limit_bytes / 2;
  const auto output = fault_outputs::seam_output(
      "## Pending Commune (written 2026-01-01T00:00:00Z)\n", "delta content for SC6", capture_half);
  const std::string_view kept_head = std::string_view(output).substr(0, capture_half);
  const std::string_view kept_tail = std::string_view(output).substr(output.size() - capture_half);
  return std::string(kept_head.substr(0, shown_half)) + "\n[" +
         std::to_string(output.size() - 2 * shown_half) + " bytes not shown]\n" +
         std::string(kept_tail.substr(kept_tail.size() - shown_half));
}

// The expected report with the placeholders of the rows spelled out for one TMPDIR. A shortened
// stream shows its first and last shown_half bytes: {flood_head} is the huge output's head,
// {flood_tail} what its tail holds before the end marker; {huge_bodies}, {many_bodies} and
// {seam_shown} are the shown forms of those faults' spools and output.
std::string report_pattern(std::string_view report, const fs::path& tmp) {
  const auto home = tmp.string() + "/.tmp{rand}";
  const std::pair<std::string_view, std::string (*)()> expansions[] = {
      {"{flood_head}", [] { return fault_outputs::flood_of(shown_half); }},
      {"{flood_tail}",
       [] {
         return fault_outputs::flood_of(shown_half - fault_outputs::huge_output_end_marker.size());
       }},
      {"{huge_bodies}",
       [] {
         return shown_ascii(plain_list(std::string(fault_outputs::huge_body_bytes, 'x'), 16));
       }},
      {"{many_bodies}", [] { return plain_list("x", 100'000); }},
      {"{seam_shown}", shown_seam_output},
  };
  auto pattern = std::string(report);
  for (const auto& [placeholder, expansion] : expansions) {
    if (pattern.find(placeholder) != std::string::npos) {
      pattern = replace_all(pattern, placeholder, expansion());
    }
  }
  return replace_all(replace_all(pattern, "{home}", home), "{id}", "{n}-{n}");
}

// How a failed case's note says to repeat its run of the trell at tool_path: in the project
// directory, with the sandbox's environment entries, every word shell-quoted.
std::string repeat_note_pattern(std::string_view tool_path, const fs::path& tmp) {
  return report_pattern(
      "to repeat: cd '{home}/work' && HOME='{home}' USERPROFILE='{home}' "
      "QEL_HOME='{home}/.qel' QEL_TRAMPOLINE_GUARD='1' '" +
          std::string(tool_path) + "' {rest}",
      tmp);
}

// The harness's JSON lines, one object each.
std::vector<nlohmann::json> events_of(const std::string& standard_output) {
  std::vector<nlohmann::json> events;
  std::istringstream lines(standard_output);
  for (std::string line; std::getline(lines, line);) {
    events.push_back(nlohmann::json::parse(line));
  }
  return events;
}

// The first event whose member `key` holds `value`.
std::optional<nlohmann::json> event_with(const std::vector<nlohmann::json>& events, const char* key,
                                         std::string_view value) {
  for (const auto& event : events) {
    if (event.value(key, std::string()) == value) {
      return event;
    }
  }
  return std::nullopt;
}

// The event that ends the case of that name (its "started" event comes before it).
std::optional<nlohmann::json> event_for(const std::vector<nlohmann::json>& events,
                                        std::string_view name) {
  for (auto event = events.rbegin(); event != events.rend(); ++event) {
    if (event->value("name", std::string()) == name) {
      return *event;
    }
  }
  return std::nullopt;
}

// What lies in a directory, its subdirectories' contents included.
std::vector<std::string> entries_of(const fs::path& directory) {
  std::vector<std::string> entries;
  std::error_code error;
  for (fs::recursive_directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    entries.push_back(it->path().lexically_relative(directory).string());
  }
  return entries;
}

// The sandbox homes in a directory: its entries named like a TempDir, ".tmp" and six letters
// and digits. Other entries are no sandbox (ThreadSanitizer's "tsan.rodata.PID", say, which a
// sanitized process killed while it starts leaves behind).
std::vector<fs::path> sandbox_homes_in(const fs::path& directory) {
  std::vector<fs::path> homes;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (matches(".tmp{rand}", entry.path().filename().string())) {
      homes.push_back(entry.path());
    }
  }
  return homes;
}

// Sanitizer builds run the program several times slower, a flood's capture most of all; the
// rows' bounds on a whole run stretch by this factor there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FAULT_TABLE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FAULT_TABLE_SANITIZED 1
#endif
#endif
#ifdef FAULT_TABLE_SANITIZED
constexpr int bound_stretch = 3;
#else
constexpr int bound_stretch = 1;
#endif

// How long a run of the program may take before it counts as hung.
constexpr std::chrono::seconds program_time_limit{120};

// Runs one build of the program with a private TMPDIR and returns its events; requires that
// it ends within the bound (when there is one) and exits 1 when a case failed, else 0.
std::vector<nlohmann::json> run_program_keeping(const fs::path& program, const fs::path& tmp,
                                                std::string_view fault,
                                                std::initializer_list<std::string> arguments,
                                                std::chrono::seconds bound = {}) {
  bound *= bound_stretch;
  platform::Command command(program);
  // Every tool run leaves a marker process in its group, holding none of its pipes: the run
  // must end it without a word, and with the escapes faults the marker leaves the group.
  command.env("TMPDIR", tmp.string())
      .env("TRELL_FAULT", std::string(fault))
      .env("TRELL_FAULT_MARKER", "fault-table-marker-" + tmp.filename().string())
      .args(arguments)
      .time_limit(bound == 0s ? program_time_limit : bound + 10s);
  const auto started = std::chrono::steady_clock::now();
  const auto run = std::move(command).run();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(run.timed_out);
  if (bound != 0s) {
    EXPECT_LT(took, bound) << "the program took "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";
  }
  auto events = events_of(run.standard_output);
  const auto summary = event_with(events, "event", "summary");
  EXPECT_TRUE(summary.has_value()) << "no summary";
  const int failed = summary ? summary->value("failed", 0) : 0;
  EXPECT_EQ(run.exit_code, std::optional<int>(failed > 0 ? 1 : 0))
      << "standard error:\n"
      << run.standard_error.substr(0, 4000);
  return events;
}

// The same, requiring also that no sandbox home is left behind.
std::vector<nlohmann::json> run_program(const fs::path& program, const fs::path& tmp,
                                        std::string_view fault,
                                        std::initializer_list<std::string> arguments,
                                        std::chrono::seconds bound = {}) {
  auto events = run_program_keeping(program, tmp, fault, arguments, bound);
  EXPECT_EQ(sandbox_homes_in(tmp), std::vector<fs::path>{})
      << "a sandbox home was left behind in " << tmp << ": "
      << testing::PrintToString(entries_of(tmp));
  return events;
}

// The notes on a case's line, in order.
std::vector<std::string> notes_of(const nlohmann::json& event) {
  return event.value("notes", std::vector<std::string>{});
}

// Whether the notes are a row's: its note text, one note a line, each matched as a pattern.
bool notes_match(std::string_view pattern, const std::vector<std::string>& notes) {
  std::string lines;
  const char* separator = "";
  for (const auto& note : notes) {
    lines += separator + note;
    separator = "\n";
  }
  return matches(pattern, lines);
}

class FaultTable : public testing::TestWithParam<Row> {};

TEST_P(FaultTable, CaseReportsTheFaultExactly) {
  const auto& row = GetParam();
  const auto tmp = platform::TempDir::create();
  const auto name = std::string(row.test_case);
  const bool without_tool = row.fault == missing_tool;
  const auto events = run_program(without_tool ? MISSING_TOOL_PROGRAM : FAULT_PROGRAM, tmp.path(),
                                  row.fault, {"--exact", name, "--format", "json"}, row.bound);
  const auto event = event_for(events, row.test_case);
  ASSERT_TRUE(event.has_value()) << "no event for " << name;
  auto notes = notes_of(*event);
  EXPECT_FALSE(event->contains("leaky")) << event->dump();
  if (row.stopped_at != 0s) {
    const std::chrono::duration<double> lasted(event->value("duration_s", 0.0));
    EXPECT_GE(lasted, row.stopped_at);
    EXPECT_LT(lasted, row.stopped_at + stop_margin);
  }
  if (row.report.empty()) {
    EXPECT_EQ(event->value("event", std::string()), "passed") << event->dump();
    EXPECT_TRUE(notes_match(row.note, notes)) << testing::PrintToString(notes);
    return;
  }
  ASSERT_EQ(event->value("event", std::string()), "failed") << event->dump();
  // A failed case's last note says how to repeat its run.
  ASSERT_FALSE(notes.empty());
  EXPECT_TRUE(
      matches(repeat_note_pattern(without_tool ? MISSING_TOOL_PATH : TRELL_FAULT_PATH, tmp.path()),
              notes.back()))
      << notes.back();
  notes.pop_back();
  EXPECT_TRUE(notes_match(row.note, notes)) << testing::PrintToString(notes);
  const auto report = event->value("report", std::string());
  const auto pattern = report_pattern(row.report, tmp.path());
  EXPECT_TRUE(matches(pattern, report)) << "expected:\n" << pattern << "\nreported:\n" << report;
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<Row>& row_info) {
                           return std::string(row_info.param.label);
                         });

// The cases a build of the program lists with these arguments (--list, with --ignored for the
// ignored ones alone), as CTest's discovery reads them.
std::vector<std::string> listed_cases(const fs::path& program,
                                      std::initializer_list<std::string> arguments) {
  const auto run = platform::Command(program).args(arguments).time_limit(60s).run();
  EXPECT_EQ(run.exit_code, 0) << run.standard_error;
  std::vector<std::string> names;
  std::istringstream lines(run.standard_output);
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view kind = ": test";
    EXPECT_TRUE(line.ends_with(kind)) << line;
    names.push_back(line.substr(0, line.size() - kind.size()));
  }
  return names;
}

// The active cases a build lists: all it lists but the ignored ones.
std::vector<std::string> active_cases(const fs::path& program) {
  auto names = listed_cases(program, {"--list"});
  for (const auto& ignored : listed_cases(program, {"--list", "--ignored"})) {
    std::erase(names, ignored);
  }
  return names;
}

// Whether a row runs that case against that kind of trell: the sound trell_fault, a faulty one,
// or none at all.
enum class RowKind { sound, faulty, no_tool };

bool has_row(std::string_view name, RowKind kind) {
  return std::ranges::any_of(rows, [&](const Row& row) {
    const auto row_kind = row.fault == missing_tool ? RowKind::no_tool
                          : row.fault == "none"     ? RowKind::sound
                                                    : RowKind::faulty;
    return row.test_case == name && row_kind == kind &&
           row.report.empty() == (kind == RowKind::sound);
  });
}

// A new active case without its rows or its line in the cases' page fails here, each missing
// piece named with the case: a row in which it passes against the sound trell_fault, one in which
// it fails against a faulty one, one that pins its start-failure label against no trell at all,
// and its "- `NAME`: ..." line in docs/cases.md. A row that runs a case the program does not list
// as active (renamed, say, or made ignored) fails too.
TEST(CaseTable, EveryActiveCaseHasItsRowsAndItsLineInTheDocs) {
  const auto active = active_cases(FAULT_PROGRAM);
  ASSERT_FALSE(active.empty());
  for (const auto& row : rows) {
    EXPECT_NE(std::ranges::find(active, row.test_case), active.end())
        << "row " << row.label << " runs " << row.test_case
        << ", which the program does not list as an active case";
  }
  const auto cases_page = platform::read_file(CASES_PAGE);
  for (const auto& name : active) {
    EXPECT_TRUE(has_row(name, RowKind::sound))
        << name << " has no row in which it passes against the sound trell_fault";
    EXPECT_TRUE(has_row(name, RowKind::faulty)) << name << " has no row that makes it fail";
    EXPECT_TRUE(has_row(name, RowKind::no_tool))
        << name << " has no missing_tool row pinning its start-failure label";
    EXPECT_NE(cases_page.find("\n- `" + name + "`: "), std::string::npos)
        << name << " has no line \"- `" << name << "`: ...\" in docs/cases.md";
  }
}

// A run against a trell that does not exist, all cases at once: each case the program lists as
// active fails with a start-failure label and the OS error (which label its row pins), the path it
// tried in its note; the ignored ones are reported with their reasons as if nothing were wrong.
TEST(MissingTool, EachActiveCaseFailsToStartItsTool) {
  const auto tmp = platform::TempDir::create();
  const auto events = run_program(MISSING_TOOL_PROGRAM, tmp.path(), "none", {"--format", "json"});
  const auto active = active_cases(MISSING_TOOL_PROGRAM);
  ASSERT_FALSE(active.empty());
  for (const auto& name : listed_cases(MISSING_TOOL_PROGRAM, {"--list"})) {
    const auto event = event_for(events, name);
    ASSERT_TRUE(event.has_value()) << name;
    if (std::ranges::find(active, name) == active.end()) {
      EXPECT_EQ(event->value("event", std::string()), "ignored") << name;
      EXPECT_NE(event->value("reason", std::string()), "") << name;
      continue;
    }
    EXPECT_EQ(event->value("event", std::string()), "failed") << name;
    EXPECT_TRUE(event->value("report", std::string())
                    .ends_with(" failed to spawn: No such file or directory (os error 2)"))
        << event->dump();
    const auto notes = notes_of(*event);
    ASSERT_EQ(notes.size(), 1U) << event->dump();
    EXPECT_TRUE(matches(repeat_note_pattern(MISSING_TOOL_PATH, tmp.path()), notes.front()))
        << notes.front();
  }
}

// A tool path with blanks and double quotes still makes a settings file that trell_fault reads
// as the compact JSON naming itself, so every case the program lists as active passes.
TEST(OddToolPath, EveryActiveCasePasses) {
  const auto tmp = platform::TempDir::create();
  const auto events = run_program(ODD_PATH_PROGRAM, tmp.path(), "none", {"--format", "json"});
  const auto active = active_cases(ODD_PATH_PROGRAM);
  ASSERT_FALSE(active.empty());
  for (const auto& name : active) {
    const auto event = event_for(events, name);
    ASSERT_TRUE(event.has_value()) << name;
    EXPECT_EQ(event->value("event", std::string()), "passed") << event->dump();
  }
}

// Asked to keep failed cases' sandboxes, the program keeps the failing case's home, drops and
// all, and names it in a note on the case's line after the note that says how to repeat the run;
// that command, run by a shell as it stands, runs the tool again in the kept sandbox, through a
// tool path with blanks and double quotes. The passing case's home goes as always.
TEST(KeptSandboxes, OnlyTheFailedCaseKeepsItsHomeAndItsRunCanBeRepeated) {
  const auto tmp = platform::TempDir::create();
  const auto events = run_program_keeping(ODD_PATH_PROGRAM, tmp.path(), "keeps_commune",
                                          {"--exact", std::string(download), std::string(scan),
                                           "--keep-sandboxes", "--format", "json"});
  const auto failed = event_for(events, download);
  const auto passed = event_for(events, scan);
  ASSERT_TRUE(failed.has_value() && passed.has_value());
  EXPECT_EQ(failed->value("event", std::string()), "failed") << failed->dump();
  EXPECT_EQ(passed->value("event", std::string()), "passed") << passed->dump();
  EXPECT_EQ(notes_of(*passed), std::vector<std::string>{});
  const auto left = sandbox_homes_in(tmp.path());
  ASSERT_EQ(left.size(), 1U) << testing::PrintToString(entries_of(tmp.path()));
  const auto notes = notes_of(*failed);
  ASSERT_EQ(notes.size(), 2U) << failed->dump();
  EXPECT_EQ(notes.back(), "sandbox kept: " + left.front().string());
  std::vector<fs::path> drops;
  for (const auto& entry : fs::directory_iterator(left.front() / "work" / ".claude")) {
    drops.push_back(entry.path().filename());
  }
  ASSERT_EQ(drops.size(), 1U);
  EXPECT_TRUE(matches("psdl-{n}-{n}-commune.md", drops.front().string())) << drops.front();

  constexpr std::string_view lead = "to repeat: ";
  ASSERT_TRUE(notes.front().starts_with(lead)) << notes.front();
  const auto repeated = platform::Command("/bin/sh")
                            .args({"-c", notes.front().substr(lead.size())})
                            .env("TRELL_FAULT", "keeps_commune")
                            .time_limit(60s)
                            .run();
  EXPECT_EQ(repeated.exit_code, 0) << repeated.standard_error;
  EXPECT_NE(repeated.standard_output.find("delta content for SC6"), std::string::npos)
      << repeated.standard_output;
}

// A sandbox laid out as the program lays it out, for running trell_fault by itself.
struct StandInSandbox {
  fixtures::SandboxHome home = fixtures::SandboxHome::make(TRELL_FAULT_PATH);
  fs::path work = fixtures::project_directory(home.path());

  StandInSandbox() { fs::create_directories(fixtures::drop_file_path(work, "", "").parent_path()); }

  // trell_fault run in the project with the sandbox's environment and those arguments.
  platform::CapturedRun run(std::initializer_list<std::string> arguments) const {
    platform::Command command(TRELL_FAULT_PATH);
    for (auto& [key, value] : fixtures::tool_environment(home.path())) {
      command.env(std::move(key), std::move(value));
    }
    return std::move(command).current_dir(work).args(arguments).time_limit(60s).run();
  }
};

// The sound stand-in answers every command with any number of drops, none included, with exit
// 0, so that a new case needs no change to it before its first row can pass: a download with
// nothing pending prints the context as it is and leaves it so.
TEST(SoundStandIn, AnswersEveryCommandWithAnyNumberOfDrops) {
  const std::string agent = "any-1-2";
  const std::vector<std::vector<std::string_view>> drop_sets = {
      {},
      {fixtures::commune_kind},
      {fixtures::signoff_kind},
      {fixtures::commune_kind, fixtures::signoff_kind}};
  const std::initializer_list<std::string> commands[] = {
      {"poll", agent, "listen", "--setup", "--timeout", "800", "--pulse-interval", "3"},
      {"live", "psyche-download", agent},
      {"live", "start", agent, "--period", "60"},
  };
  for (const auto& drops : drop_sets) {
    for (const auto& command : commands) {
      const StandInSandbox sandbox;
      for (const auto kind : drops) {
        platform::write_file(fixtures::drop_file_path(sandbox.work, agent, kind), "body");
      }
      const auto run = sandbox.run(command);
      EXPECT_EQ(run.exit_code, 0) << *command.begin() << " " << *(command.begin() + 1) << " with "
                                  << drops.size() << " drops: " << run.standard_error;
    }
  }
}

// What a case may lay out before trell runs is taken as a sound trell takes it: a registry
// naming agents is accepted, a laid-out context is printed and appended to (with nothing pending,
// printed and left as it was), and a spool an earlier run left keeps its rows, the new ones
// after them.
TEST(SoundStandIn, TakesTheStateACaseLaysOut) {
  const std::string agent = "laid-1-2";
  const std::string earlier = "## Pending Commune (written 2026-01-01T00:00:00Z)\nearlier\n";
  const auto context_after = [&](bool pending) {
    const StandInSandbox sandbox;
    const std::string_view ids[] = {"other-3-4", agent};
    fixtures::write_registry(sandbox.home.path(), ids, agent);
    fixtures::write_context_file(sandbox.home.path(), agent, earlier);
    if (pending) {
      platform::write_file(fixtures::drop_file_path(sandbox.work, agent, fixtures::commune_kind),
                           "later");
    }
    const auto run = sandbox.run({"live", "psyche-download", agent});
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    auto context = platform::read_file(
        fixtures::context_file_path(fixtures::data_home(sandbox.home.path()), agent));
    EXPECT_EQ(run.standard_output, context);
    return context;
  };
  EXPECT_EQ(context_after(false), earlier);
  EXPECT_EQ(context_after(true),
            earlier + "## Pending Commune (written 2026-01-01T00:00:00Z)\nlater\n");

  const StandInSandbox sandbox;
  const auto drop = fixtures::drop_file_path(sandbox.work, agent, fixtures::commune_kind);
  const std::initializer_list<std::string> listen = {"poll", agent, "listen", "--setup"};
  platform::write_file(drop, "first");
  ASSERT_EQ(sandbox.run(listen).exit_code, 0);
  platform::write_file(drop, "second");
  const auto run = sandbox.run(listen);
  ASSERT_EQ(run.exit_code, 0) << run.standard_error;
  const auto bodies = fixtures::read_spool_bodies(fixtures::data_home(sandbox.home.path()),
                                                  fixtures::psyche_name(agent));
  const auto greeting = R"(<message kind="greeting">welcome</message>)";
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        greeting, R"(<event kind="commune" type="file_drop">first</event>)",
                        greeting, R"(<event kind="commune" type="file_drop">second</event>)"}));
}

// The sandbox checks that vouch for the fixtures still hold: each wrong layout is refused with
// exit 3 and its reason.
TEST(SoundStandIn, RefusesASandboxLaidOutWrongly) {
  const std::pair<std::string_view, void (*)(const StandInSandbox&)> wrongs[] = {
      {"sandbox: HOME holds more or less than .claude, work and the data home",
       [](const StandInSandbox& sandbox) {
         platform::write_file(sandbox.home.path() / "stray", "");
       }},
      {"sandbox: HOME/.claude holds more or less than the host agent's three entries",
       [](const StandInSandbox& sandbox) {
         platform::write_file(fixtures::host_agent_directory(sandbox.home.path()) / "stray", "");
       }},
      {R"(sandbox: LIVE_AGENT_IDS.json is not a registry of ids and the last one used: {"ids":[1],"last_used":""})",
       [](const StandInSandbox& sandbox) {
         platform::write_file(fixtures::registry_path(sandbox.home.path()),
                              R"({"ids":[1],"last_used":""})");
       }},
      {"sandbox: .claude/plugins is not an empty directory",
       [](const StandInSandbox& sandbox) {
         platform::write_file(fixtures::plugins_directory(sandbox.home.path()) / "plugin", "");
       }},
  };
  for (const auto& [reason, lay_out_wrongly] : wrongs) {
    const StandInSandbox sandbox;
    lay_out_wrongly(sandbox);
    const auto run = sandbox.run({"live", "psyche-download", "wrong-1-2"});
    EXPECT_EQ(run.exit_code, 3) << reason;
    EXPECT_EQ(run.standard_error, "trell_fault: " + std::string(reason) + "\n");
  }
}

// Whether this machine lets us make a directory immutable (root, and a file system with the
// attribute); probed in a directory of its own, which is made mutable again at once.
bool can_make_immutable(const fs::path& tmp) {
  const auto probe = tmp / "probe";
  fs::create_directory(probe);
  const auto made = platform::Command("/usr/bin/chattr").args({"+i", probe.string()}).run();
  platform::Command("/usr/bin/chattr").args({"-i", probe.string()}).run();
  fs::remove(probe);
  return made.exit_code == 0;
}

// A sandbox home that cannot be deleted (trell left an immutable directory in it) is named in
// a note on the case's line, with the operating system's error, rather than left in silence.
TEST(UndeletableSandbox, IsNamedInANoteWithItsError) {
  const auto tmp = platform::TempDir::create();
  if (!can_make_immutable(tmp.path())) {
    GTEST_SKIP() << "no immutable directories here (needs root and a file system that has them)";
  }
  const auto events = run_program_keeping(FAULT_PROGRAM, tmp.path(), "undeletable",
                                          {"--exact", std::string(download), "--format", "json"});
  platform::Command("/usr/bin/chattr").args({"-R", "-i", tmp.path().string()}).run();
  const auto event = event_for(events, download);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->value("event", std::string()), "passed") << event->dump();
  const auto notes = notes_of(*event);
  ASSERT_EQ(notes.size(), 1U) << event->dump();
  const auto pattern = report_pattern(
      "sandbox not removed: {home}: Operation not permitted (os error 1)", tmp.path());
  EXPECT_TRUE(matches(pattern, notes.front())) << notes.front();
}

// What a run had to do about a process trell left outside its group, said on the case's line as
// the leaky note, and only what it did.
TEST(LeakyNotes, SayWhatTheRunDidAboutEscapedProcesses) {
  const std::vector<std::pair<std::string_view, std::string_view>> escapes = {
      {"escapes",
       "a process trell started held its output open and was killed; 1 process trell started "
       "left its process group and was killed"},
      {"escapes_closing_pipes", "1 process trell started left its process group and was killed"},
  };
  for (const auto& [fault, leaky] : escapes) {
    const auto tmp = platform::TempDir::create();
    const auto events = run_program(FAULT_PROGRAM, tmp.path(), fault,
                                    {"--exact", std::string(scan), "--format", "json"});
    const auto event = event_for(events, scan);
    ASSERT_TRUE(event.has_value()) << fault;
    EXPECT_EQ(event->value("event", std::string()), "passed") << event->dump();
    EXPECT_EQ(event->value("leaky", std::string()), leaky) << fault;
  }
}

}  // namespace
