// What a running case body can tell the harness besides passing or failing.
#pragma once

#include <string_view>

namespace harness {

// Marks the calling case as leaky: something it ran left a descendant behind that had to be
// killed. The harness shows the note on the case's report line; the case still passes or fails
// on its own. Called from the case's own thread; outside a case it does nothing.
void mark_leaky(std::string_view note);

// Adds a note to the calling case's report line, such as why a run of the tool has no exit code
// ("stopped at its 15 s limit"). The case still passes or fails on its own. Called from the case's
// own thread; outside a case it does nothing.
void add_note(std::string_view note);

// Says that the calling case's sandbox at path could not be deleted, and why (the operating
// system's error): the note "sandbox not removed: PATH: REASON" on the case's line, and one
// line on standard error at the end of the run, said even when a signal interrupted the case,
// so that a run that passes cannot leave it behind unseen. Called from the case's own thread;
// outside a case it does nothing.
void note_sandbox_left(std::string_view path, std::string_view reason);

// Whether the run was asked to keep the sandbox homes of failed cases for a person to look at.
bool keep_failed_sandboxes();

}  // namespace harness
