// file_drop_integration: checks trell's file-drop feature from the outside.
//
// Each active case lays out a throw-away home that looks like a host-agent user's home, leaves
// Markdown drop files in a project's .claude directory, runs the real trell once under a time
// limit, and judges only what is visible from outside: the exit code, standard output and error,
// the agent's spool, the context file and whether the drop files remain.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "fixtures/drops.hpp"
#include "fixtures/layout.hpp"
#include "fixtures/sandbox_home.hpp"
#include "fixtures/spool.hpp"
#include "harness/case.hpp"
#include "harness/case_notes.hpp"
#include "harness/checks.hpp"
#include "harness/harness.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/this_process.hpp"
#include "text/captured_text.hpp"
#include "text/debug_form.hpp"
#include "text/shell_word.hpp"
#include "text/shortened.hpp"
#include "text/text_view.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::data_home;
using fixtures::drop_file_path;
using fixtures::pending_commune_header;
using fixtures::pending_signoff_header;
using fixtures::psyche_name;

// The trell every case runs, fixed when this program is built.
constexpr std::string_view tool_path = TRELL_EXECUTABLE;

// ---- Files ----

// A file read as UTF-8 text; bytes that are not UTF-8 are the OS's illegal byte sequence.
std::string read_utf8_file(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!text::is_valid_utf8(bytes)) {
    throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return bytes;
}

// Whether the path's metadata can be read (following a symbolic link).
bool path_exists(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  return !error && fs::exists(status);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// ---- Tool invocation and agent identifiers ----

// prefix-PID-NANOSECONDS: the prefix keeps a process's cases apart, the process id processes.
std::string agent_id(std::string_view prefix) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch);
  const auto stamp = nanoseconds.count() < 0 ? 0U : static_cast<std::uint64_t>(nanoseconds.count());
  return std::string(prefix) + "-" + std::to_string(platform::current_process_id()) + "-" +
         std::to_string(stamp);
}

// trell with the sandbox standing in for the user's home and data home.
platform::Command tool_command(const fs::path& home) {
  platform::Command command{fs::path(tool_path)};
  for (auto& [key, value] : fixtures::tool_environment(home)) {
    command.env(std::move(key), std::move(value));
  }
  return command;
}

// How the case takes a run that its time limit stopped.
enum class AtLimit {
  failure,     // the run should have ended by itself: say so on the case's line
  normal_end,  // the run goes on by design until it is stopped (the live start)
};

// The command line that repeats a run by hand, shell-quoted: its working directory, the
// environment entries set over the inherited environment, the tool and its arguments. It works
// as it stands on a sandbox kept with --keep-sandboxes.
std::string repeat_command(const fs::path& home, const fs::path& work,
                           std::initializer_list<std::string> arguments) {
  std::string command = "to repeat: cd " + text::shell_word(work.native()) + " &&";
  for (const auto& [key, value] : fixtures::tool_environment(home)) {
    command += " " + key + "=" + text::shell_word(value);
  }
  command += " " + text::shell_word(tool_path);
  for (const auto& argument : arguments) {
    command += " " + text::shell_word(argument);
  }
  return command;
}

// Notes how to repeat the run on the case's line when the case fails while this lives, so that
// a passing case's line stays as it was.
class RepeatNote {
 public:
  explicit RepeatNote(std::string command)
      : command_(std::move(command)), exceptions_at_creation_(std::uncaught_exceptions()) {}
  RepeatNote(const RepeatNote&) = delete;
  RepeatNote& operator=(const RepeatNote&) = delete;
  ~RepeatNote() {
    if (std::uncaught_exceptions() > exceptions_at_creation_) {
      try {
        harness::add_note(command_);
      } catch (...) {
        // A note is worth less than the unwinding it would interrupt: one that cannot be made
        // is lost.
      }
    }
  }

 private:
  std::string command_;         // the repeat_command text
  int exceptions_at_creation_;  // std::uncaught_exceptions() when made, to tell a failing case
};

// One run of trell as the checks see it: what the capture kept of each stream, searched and
// shown without joining the head and the tail where the capture left bytes out.
struct ToolRun {
  std::optional<int> exit_code;        // trell's exit status; absent when it was killed
  text::CapturedText standard_output;  // what was kept of standard output
  text::CapturedText standard_error;   // the same for standard error
  RepeatNote repeat;                   // how to repeat the run, noted if the case fails

  std::string shown_output() const { return standard_output.shown(); }
  std::string shown_error() const { return standard_error.shown(); }
};

// A stream as its capture kept it: whole, or its first and last halves with the bytes between
// left out.
text::CapturedText captured_text(std::string&& kept, std::uint64_t omitted) {
  const std::size_t seam = kept.size() / 2;
  return {std::move(kept), seam, omitted};
}

// The usual names of the signals a broken tool dies of; others go by number alone.
std::string signal_description(int signal_number) {
  static constexpr std::array<std::pair<int, std::string_view>, 14> names{{
      {SIGHUP, "SIGHUP"},
      {SIGINT, "SIGINT"},
      {SIGQUIT, "SIGQUIT"},
      {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"},
      {SIGABRT, "SIGABRT"},
      {SIGBUS, "SIGBUS"},
      {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"},
      {SIGSEGV, "SIGSEGV"},
      {SIGPIPE, "SIGPIPE"},
      {SIGALRM, "SIGALRM"},
      {SIGTERM, "SIGTERM"},
      {SIGSYS, "SIGSYS"},
  }};
  const auto named =
      std::ranges::find(names, signal_number, &std::pair<int, std::string_view>::first);
  const auto number = std::to_string(signal_number);
  return named == names.end() ? number : number + " (" + std::string(named->second) + ")";
}

// Says on the case's line why a run has no exit code, which its message cannot tell apart.
void note_missing_exit_code(const platform::CapturedRun& run, std::chrono::seconds limit,
                            AtLimit at_limit) {
  if (run.exit_code) {
    return;
  }
  if (run.timed_out) {
    if (at_limit == AtLimit::failure) {
      harness::add_note("stopped at its " + std::to_string(limit.count()) + " s limit");
    }
  } else if (run.ending_signal) {
    harness::add_note("ended by signal " + signal_description(*run.ending_signal));
  }
}

// "1 process", "2 processes".
std::string processes(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " process" : " processes");
}

// Marks the case leaky with what its run had to do about processes trell left behind, and only
// with what it really did.
void note_leftover_processes(const platform::CapturedRun& run) {
  if (run.pipe_holders_killed) {
    harness::mark_leaky("a process trell started held its output open and was killed");
  }
  if (run.pipe_holders_abandoned) {
    harness::mark_leaky(
        "a process trell started held its output open and outlived every kill; it was left to "
        "the end of the program");
  }
  if (const auto escaped = run.escaped_killed; escaped > 0) {
    harness::mark_leaky(processes(escaped) + " trell started left its process group and " +
                        (escaped == 1 ? "was" : "were") + " killed");
  }
  // What still held the output at the grace's end was killed with the group, and counted: a
  // process that had let go of the output by then is ended without a word, as a background
  // process that has done its work.
  if (const auto stayed = run.group_leftovers_killed; stayed > 0 && run.pipe_holders_killed) {
    harness::mark_leaky(processes(stayed) + " trell left in its process group " +
                        (stayed == 1 ? "was" : "were") + " killed with it");
  }
  if (run.keeper_unanswered) {
    harness::mark_leaky("the run's keeper did not answer within " +
                        std::to_string(platform::keeper_answer_bound.count()) +
                        " s of the word to end (a process trell started stopped it) and was "
                        "killed with everything in the run");
  }
}

// Says on the case's line which stream the capture cut at its bound, and how much it left out,
// so that what a report shows of the stream is not taken for all that trell wrote.
void note_cut_streams(const platform::CapturedRun& run) {
  const std::pair<std::string_view, std::uint64_t> streams[] = {
      {"standard output", run.standard_output_omitted},
      {"standard error", run.standard_error_omitted},
  };
  const auto bound = std::to_string(platform::capture_limit_bytes >> 20) + " MiB";
  for (const auto& [stream, omitted] : streams) {
    if (omitted > 0) {
      harness::add_note(std::string(stream) + " cut at its " + bound +
                        " bound: " + std::to_string(omitted) + " bytes left out");
    }
  }
}

// One run of trell in the project directory. A run that cannot be started or waited for ends
// the case with the scenario's label and the OS error.
ToolRun run_tool(const fs::path& home, const fs::path& work,
                 std::initializer_list<std::string> arguments, std::chrono::seconds limit,
                 std::string_view start_failure_label, AtLimit at_limit = AtLimit::failure) {
  auto command = tool_command(home);
  command.current_dir(work).args(arguments).time_limit(limit);
  auto repeat = repeat_command(home, work, arguments);
  platform::CapturedRun run;
  try {
    run = std::move(command).run();
  } catch (const std::system_error& error) {
    // The message stays the label and the error; the path it tried is in the note.
    harness::add_note(repeat);
    harness::fail(std::string(start_failure_label) + ": " + platform::os_error_text(error.code()));
  }
  note_leftover_processes(run);
  note_missing_exit_code(run, limit, at_limit);
  note_cut_streams(run);
  return {run.exit_code, captured_text(std::move(run.standard_output), run.standard_output_omitted),
          captured_text(std::move(run.standard_error), run.standard_error_omitted),
          RepeatNote(std::move(repeat))};
}

// ---- Sandbox home and host project fixture ----

// A fresh temporary home with the host agent's .claude layout; deleted when the handle goes.
fixtures::SandboxHome make_sandbox_home() {
  return fixtures::SandboxHome::make(tool_path);
}

// The project directory trell runs in, made under the sandbox home.
fs::path make_project_directory(const fixtures::SandboxHome& home) {
  auto work = fixtures::project_directory(home.path());
  fs::create_directories(work);
  return work;
}

// Writes a drop file after making its .claude directory.
void write_drop_file(const fs::path& drop, std::string_view body) {
  fs::create_directories(drop.parent_path());
  platform::write_file(drop, body);
}

// The context file of the agent in the sandbox home.
fs::path context_file_path(const fs::path& home, std::string_view agent) {
  return fixtures::context_file_path(data_home(home), agent);
}

// What lies directly in a directory, in the order the platform lists it, as a failure message
// shows the list: debug form, shortened as it is built, so that a directory trell filled cannot
// swamp the report. [] when the directory cannot be listed: this is a message's evidence, not a
// check (a check on a directory's contents takes fixtures::drop_directory_entries, which fails).
std::string shown_listing(const fs::path& directory) {
  text::ShortenedText listing;
  listing.append("[");
  std::error_code error;
  const char* separator = "";
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    listing.append(separator);
    listing.append(text::debug(directory / it->path().filename()));
    separator = ", ";
  }
  listing.append("]");
  return listing.str();
}

// ---- Cases ----
//
// The messages and ignore reasons below quote the contract's own words, identifiers such as
// "D10 + D12 + SC5", "Plan 02" and "gen42" among them. Reports are compared byte for byte by the
// people and tools that read them, so they stay exactly as written: do not tidy them up.

HARNESS_CASE(scan_emits_file_drop_event) {
  const auto home = make_sandbox_home();
  const auto agent = agent_id("scan1");
  const auto work = make_project_directory(home);
  write_drop_file(drop_file_path(work, agent, fixtures::commune_kind),
                  "phase 30 scan-emit test body");
  const auto run =
      run_tool(home.path(), work,
               {"poll", agent, "listen", "--setup", "--timeout", "800", "--pulse-interval", "3"},
               15s, "listener failed to spawn");
  harness::check_eq(run.exit_code, 0,
                    "listener should exit 0 (PULSE_TRIGGER or signoff); got code=" +
                        text::debug(run.exit_code) + " stderr=" + run.shown_error());
  const auto psyche = psyche_name(agent);
  const auto bodies = fixtures::read_spool_bodies(data_home(home.path()), psyche);
  harness::check_that(std::ranges::any_of(bodies, fixtures::is_commune_drop_event), [&] {
    return "expected a file_drop kind=commune EVENT in " + psyche + "'s spool; got " +
           std::to_string(bodies.size()) + " bodies: " + text::debug_shortened(bodies);
  });
}

HARNESS_IGNORED_CASE(
    wrapper_consume_happy_path,
    "HARNESS GAP: requires WrapperState test-double + stub claude bin; tuple contract "
    "locked by Plan 02 file_drop_handler_tests (unit)");

HARNESS_IGNORED_CASE(wrapper_retains_on_exit_nonzero,
                     "HARNESS GAP: requires WrapperState test-double + stub claude bin; retain "
                     "decision locked by Plan 02 unit tests");

HARNESS_CASE(signoff_listener_exits_zero) {
  const auto home = make_sandbox_home();
  const auto agent = agent_id("sgnf");
  const auto work = make_project_directory(home);
  write_drop_file(drop_file_path(work, agent, fixtures::signoff_kind), "phase 30 e2e signoff body");
  const auto run =
      run_tool(home.path(), work, {"poll", agent, "listen", "--setup", "--timeout", "800"}, 15s,
               "listener failed to spawn");
  harness::check_eq(run.exit_code, 0,
                    "signoff teardown MUST exit 0 (D10 + D12 + SC5); got code=" +
                        text::debug(run.exit_code) + " stderr=" + run.shown_error());
  harness::check_that(run.standard_error.contains(fixtures::signoff_confirmation), [&] {
    return "expected 'signoff dropped' confirmation on stderr; got: " + run.shown_error();
  });
  const auto psyche = psyche_name(agent);
  const auto bodies = fixtures::read_spool_bodies(data_home(home.path()), psyche);
  harness::check_that(std::ranges::any_of(bodies, fixtures::is_signoff_drop_event), [&] {
    return "expected file_drop kind=signoff EVENT in " + psyche +
           "'s spool; bodies=" + text::debug_shortened(bodies);
  });
}

HARNESS_CASE(psyche_download_appends_pending_commune) {
  constexpr std::string_view body = "delta content for SC6";
  const auto home = make_sandbox_home();
  const auto agent = agent_id("psdl");
  const auto work = make_project_directory(home);
  const auto drop = drop_file_path(work, agent, fixtures::commune_kind);
  write_drop_file(drop, body);
  const auto run = run_tool(home.path(), work, {"live", "psyche-download", agent}, 10s,
                            "psyche-download failed to spawn");
  harness::check_eq(run.exit_code, 0,
                    "psyche-download MUST exit 0 (Pending append makes payload Some); got code=" +
                        text::debug(run.exit_code) + " stdout=" + run.shown_output() +
                        " stderr=" + run.shown_error());
  harness::check_that(run.standard_output.contains(pending_commune_header), [&] {
    return "expected mtime-shaped Pending Commune header on stdout; got: " + run.shown_output();
  });
  harness::check_that(run.standard_output.contains(body), [&] {
    return "expected commune body on stdout; got: " + run.shown_output();
  });
  harness::check_that(!path_exists(drop),
                      "drop file must be deleted post-consume; still at " + drop.string());
  const auto context = context_file_path(home.path(), agent);
  harness::check_that(path_exists(context), [&] {
    const auto data = data_home(home.path());
    return "on-disk context file must be created at " + context.string() +
           "; QEL_HOME contents under " + data.string() + " = " + shown_listing(data);
  });
  const auto context_text = read_utf8_file(context);
  harness::check_that(contains(context_text, pending_commune_header), [&] {
    return "on-disk context missing header; got: " + text::debug(text::shortened(context_text));
  });
  harness::check_that(contains(context_text, body), [&] {
    return "on-disk context missing body; got: " + text::debug(text::shortened(context_text));
  });
}

// Both headers on the download's standard output, the commune's first, and both bodies.
void check_both_pending_on_stdout(const ToolRun& run) {
  const auto& stdout_text = run.standard_output;
  const auto commune_at = stdout_text.find(pending_commune_header);
  harness::check_that(commune_at != std::string::npos, "missing Pending Commune mtime header");
  const auto signoff_at = stdout_text.find(pending_signoff_header);
  harness::check_that(signoff_at != std::string::npos, "missing Pending Signoff mtime header");
  harness::check_that(commune_at < signoff_at, [&] {
    return "commune must precede signoff in append order (D11); commune@" +
           std::to_string(commune_at) + " signoff@" + std::to_string(signoff_at) +
           " stdout=" + run.shown_output();
  });
  harness::check(stdout_text.contains("commune body one"),
                 R"(stdout.contains("commune body one"))");
  harness::check(stdout_text.contains("signoff body two"),
                 R"(stdout.contains("signoff body two"))");
}

// Both headers in the context file, the commune's first, and both bodies.
void check_both_pending_in_context(const std::string& ctx_body) {
  const auto context_commune_at = ctx_body.find(pending_commune_header);
  harness::check_that(context_commune_at != std::string::npos,
                      "on-disk context missing commune header");
  const auto context_signoff_at = ctx_body.find(pending_signoff_header);
  harness::check_that(context_signoff_at != std::string::npos,
                      "on-disk context missing signoff header");
  harness::check_that(context_commune_at < context_signoff_at, [&] {
    return "on-disk commune must precede signoff: " + text::debug(text::shortened(ctx_body));
  });
  harness::check(contains(ctx_body, "commune body one"),
                 R"(ctx_body.contains("commune body one"))");
  harness::check(contains(ctx_body, "signoff body two"),
                 R"(ctx_body.contains("signoff body two"))");
}

HARNESS_CASE(psyche_download_appends_both_pending_when_both_exist) {
  const auto home = make_sandbox_home();
  const auto agent = agent_id("psdl2");
  const auto work = make_project_directory(home);
  const auto commune_drop = drop_file_path(work, agent, fixtures::commune_kind);
  write_drop_file(commune_drop, "commune body one");
  const auto signoff_drop = drop_file_path(work, agent, fixtures::signoff_kind);
  platform::write_file(signoff_drop, "signoff body two");
  const auto run = run_tool(home.path(), work, {"live", "psyche-download", agent}, 10s,
                            "psyche-download failed to spawn");
  harness::check_eq(run.exit_code, 0, "psyche-download exit 0; stdout=" + run.shown_output());
  check_both_pending_on_stdout(run);
  harness::check_that(!path_exists(commune_drop),
                      "commune drop must be deleted: " + commune_drop.string());
  harness::check_that(!path_exists(signoff_drop),
                      "signoff drop must be deleted: " + signoff_drop.string());
  const auto context = context_file_path(home.path(), agent);
  harness::check_that(path_exists(context),
                      "on-disk context file must be created: " + context.string());
  const auto ctx_body = read_utf8_file(context);
  check_both_pending_in_context(ctx_body);
}

HARNESS_IGNORED_CASE(wrapper_kind_validation_rejects_rogue_kind,
                     "kind whitelist canonically covered by Plan 02 file_drop_handler_tests::H");

HARNESS_IGNORED_CASE(wrapper_path_validation_rejects_non_claude_dir,
                     "path containment canonically covered by Plan 02 file_drop_handler_tests::G");

HARNESS_CASE(stale_signoff_md_does_not_kill_fresh_live_start) {
  constexpr std::string_view sentinel = "gen42-stale-signoff-body-marker-XYZ";
  constexpr std::string_view closing_marker = fixtures::pending_signoff_closing;
  const auto home = make_sandbox_home();
  const auto agent = agent_id("stalesig");
  const auto work = make_project_directory(home);
  const auto stale_drop = drop_file_path(work, agent, fixtures::signoff_kind);
  write_drop_file(stale_drop, sentinel);
  // The live start runs on past its limit by design; the kill at 3 s is its normal end.
  const auto run = run_tool(home.path(), work, {"live", "start", agent, "--period", "60"}, 3s,
                            "live start failed to spawn", AtLimit::normal_end);
  const auto& standard_output = run.standard_output;
  const auto& standard_error = run.standard_error;
  const auto both_streams = " stdout=" + run.shown_output() + " stderr=" + run.shown_error();
  harness::check_that(
      !path_exists(stale_drop),
      "stale .claude/" + agent + "-signoff.md still on disk post-startup;" + both_streams);
  const auto opening_marker = fixtures::pending_signoff_opening_marker(agent);
  harness::check_that(standard_output.contains(opening_marker),
                      "stdout missing `" + opening_marker +
                          "`; without this marker gen43 has no awareness of gen42's pending "
                          "signoff." +
                          both_streams);
  harness::check_that(standard_output.contains(sentinel),
                      "stdout missing sentinel body `" + std::string(sentinel) +
                          "`; surface-the-body contract broken." + both_streams);
  harness::check_that(standard_output.contains(closing_marker),
                      "stdout missing closing `" + std::string(closing_marker) +
                          "` marker; stdout=" + run.shown_output());
  harness::check_that(!standard_error.contains(fixtures::signoff_confirmation),
                      "listener exited via scan_drop_files signoff teardown \u2014 fix did NOT "
                      "drain the stale file before poll::run. stderr=" +
                          run.shown_error());
}

// Every case defined above, in the byte order of their names, as the harness takes them.
constexpr auto cases = HARNESS_CASES();

}  // namespace

int main(int argc, char** argv) {
  return harness::run_main(cases, argc, argv);
}
