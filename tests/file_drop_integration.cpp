// file_drop_integration: checks trell's file-drop feature from the outside.
//
// Each active case lays out a throw-away home that looks like a host-agent user's home, leaves
// Markdown drop files in a project's .claude directory, runs the real trell once under a time
// limit, and judges only what is visible from outside: the exit code, standard output and error,
// the agent's spool, the context file and whether the drop files remain.
#include <array>
#include <source_location>

#include "harness/case.hpp"
#include "harness/checks.hpp"
#include "harness/harness.hpp"

namespace {

constexpr auto scan_emits_file_drop_event_at = std::source_location::current();
void scan_emits_file_drop_event() {
  harness::fail("not written yet");
}

constexpr auto wrapper_consume_happy_path_at = std::source_location::current();
void wrapper_consume_happy_path() {}

constexpr auto wrapper_retains_on_exit_nonzero_at = std::source_location::current();
void wrapper_retains_on_exit_nonzero() {}

constexpr auto signoff_listener_exits_zero_at = std::source_location::current();
void signoff_listener_exits_zero() {
  harness::fail("not written yet");
}

constexpr auto psyche_download_appends_pending_commune_at = std::source_location::current();
void psyche_download_appends_pending_commune() {
  harness::fail("not written yet");
}

constexpr auto psyche_download_appends_both_pending_when_both_exist_at =
    std::source_location::current();
void psyche_download_appends_both_pending_when_both_exist() {
  harness::fail("not written yet");
}

constexpr auto wrapper_kind_validation_rejects_rogue_kind_at = std::source_location::current();
void wrapper_kind_validation_rejects_rogue_kind() {}

constexpr auto wrapper_path_validation_rejects_non_claude_dir_at = std::source_location::current();
void wrapper_path_validation_rejects_non_claude_dir() {}

constexpr auto stale_signoff_md_does_not_kill_fresh_live_start_at = std::source_location::current();
void stale_signoff_md_does_not_kill_fresh_live_start() {
  harness::fail("not written yet");
}

// The position of a case's definition, which stands on the line after its marker.
constexpr harness::SourcePosition defined_after(std::source_location marker) {
  return {marker.file_name(), marker.line() + 1, 1};
}

constexpr harness::CaseDescriptor active(std::string_view name, void (*body)(),
                                         std::source_location marker) {
  return {name, false, std::nullopt, defined_after(marker), harness::CaseKind::integration, body};
}

constexpr harness::CaseDescriptor ignored(std::string_view name, std::string_view reason,
                                          void (*body)(), std::source_location marker) {
  return {name, true, reason, defined_after(marker), harness::CaseKind::integration, body};
}

constexpr std::array cases{
    active("psyche_download_appends_both_pending_when_both_exist",
           psyche_download_appends_both_pending_when_both_exist,
           psyche_download_appends_both_pending_when_both_exist_at),
    active("psyche_download_appends_pending_commune", psyche_download_appends_pending_commune,
           psyche_download_appends_pending_commune_at),
    active("scan_emits_file_drop_event", scan_emits_file_drop_event, scan_emits_file_drop_event_at),
    active("signoff_listener_exits_zero", signoff_listener_exits_zero,
           signoff_listener_exits_zero_at),
    active("stale_signoff_md_does_not_kill_fresh_live_start",
           stale_signoff_md_does_not_kill_fresh_live_start,
           stale_signoff_md_does_not_kill_fresh_live_start_at),
    ignored("wrapper_consume_happy_path",
            "HARNESS GAP: requires WrapperState test-double + stub claude bin; tuple contract "
            "locked by Plan 02 file_drop_handler_tests (unit)",
            wrapper_consume_happy_path, wrapper_consume_happy_path_at),
    ignored("wrapper_kind_validation_rejects_rogue_kind",
            "kind whitelist canonically covered by Plan 02 file_drop_handler_tests::H",
            wrapper_kind_validation_rejects_rogue_kind,
            wrapper_kind_validation_rejects_rogue_kind_at),
    ignored("wrapper_path_validation_rejects_non_claude_dir",
            "path containment canonically covered by Plan 02 file_drop_handler_tests::G",
            wrapper_path_validation_rejects_non_claude_dir,
            wrapper_path_validation_rejects_non_claude_dir_at),
    ignored("wrapper_retains_on_exit_nonzero",
            "HARNESS GAP: requires WrapperState test-double + stub claude bin; retain decision "
            "locked by Plan 02 unit tests",
            wrapper_retains_on_exit_nonzero, wrapper_retains_on_exit_nonzero_at),
};
static_assert(cases.size() == 9);
static_assert(harness::names_in_byte_order(cases), "the case table must be in byte order");

}  // namespace

int main(int argc, char** argv) {
  return harness::run_main(cases, argc, argv);
}
