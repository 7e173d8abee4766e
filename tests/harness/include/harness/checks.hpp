// The checks a case body makes. A failed check throws CheckFailure, whose text is the case's
// whole failure report; the harness catches it. A set-up step that fails throws
// std::system_error (std::filesystem::filesystem_error included), which the harness reports as
// the operating-system error alone.
#pragma once

#include <concepts>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace harness {

class CheckFailure : public std::exception {
 public:
  explicit CheckFailure(std::string report) : report_(std::move(report)) {}
  const char* what() const noexcept override { return report_.c_str(); }
  const std::string& report() const noexcept { return report_; }

 private:
  std::string report_;  // the whole failure report, exactly as the harness shows it
};

// Ends the case with a report that is the message alone.
[[noreturn]] void fail(std::string message);

// Ends the case with "assertion failed: " and the condition's fixed text unless it holds.
void check(bool condition, std::string_view condition_text);

// Ends the case unless left equals right, with "assertion `left == right` failed: MESSAGE",
// then "\n  left: " and the observed value, then "\n right: " and the expected value, both in
// debug form.
void check_eq(std::optional<int> left, std::optional<int> right, std::string_view message);

// Ends the case with the message alone unless the condition holds. The message is a text, or a
// callable that makes it, so that costly messages are only built on failure.
template <class Message>
void check_that(bool condition, Message&& message) {
  if (condition) {
    return;
  }
  if constexpr (std::invocable<Message>) {
    fail(std::string(std::forward<Message>(message)()));
  } else {
    fail(std::string(std::forward<Message>(message)));
  }
}

}  // namespace harness
