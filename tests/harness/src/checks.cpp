// The checks a case body makes; each failed one throws CheckFailure with the case's whole report.
#include "harness/checks.hpp"

#include <string>

#include "text/debug_form.hpp"

namespace harness {

void fail(std::string message) {
  throw CheckFailure(std::move(message));
}

void check(bool condition, std::string_view condition_text) {
  if (!condition) {
    fail("assertion failed: " + std::string(condition_text));
  }
}

void check_eq(std::optional<int> left, std::optional<int> right, std::string_view message) {
  if (left == right) {
    return;
  }
  fail("assertion `left == right` failed: " + std::string(message) +
       "\n  left: " + text::debug(left) + "\n right: " + text::debug(right));
}

}  // namespace harness
