// The static description of one test case, and the compile-time proof that a table of them
// stands in the byte order of its names, the order the harness runs and reports them in.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <source_location>
#include <span>
#include <string_view>

namespace harness {

// Where a case is defined, for the report.
struct SourcePosition {
  std::string_view file;  // the source unit
  unsigned line;          // 1-based line of the case's definition
  unsigned column = 0;    // 1-based column where its definition starts; 0: not known
};

// One entry of a case table.
struct CaseDescriptor {
  std::string_view name;                          // unique; lower case with underscores
  bool ignored;                                   // skipped unless ignored cases are asked for
  std::optional<std::string_view> ignore_reason;  // shown beside an ignored case
  SourcePosition position;                        // where the case is defined
  void (*body)();  // returns to pass; throws to fail (see checks.hpp)
};

// True when every name is strictly greater, byte by byte, than the one before it.
constexpr bool names_in_byte_order(std::span<const CaseDescriptor> cases) {
  for (std::size_t i = 1; i < cases.size(); ++i) {
    if (!(cases[i - 1].name < cases[i].name)) {
      return false;
    }
  }
  return true;
}

// The table in the byte order of its names, sorted at compile time, so that a program may define
// its cases in whatever order reads best and still has them listed, selected and run by name.
template <std::size_t Count>
constexpr std::array<CaseDescriptor, Count> in_name_order(std::array<CaseDescriptor, Count> cases) {
  std::ranges::sort(cases, {}, &CaseDescriptor::name);
  return cases;
}

// The column at which a text of invocation_size bytes (its terminating NUL counted) starts when
// it ends at closing_column; 0 when it cannot have started on that line.
constexpr unsigned column_of_start(unsigned closing_column, std::size_t invocation_size) {
  return closing_column + 2 > invocation_size
             ? static_cast<unsigned>(closing_column + 2 - invocation_size)
             : 0;
}

}  // namespace harness

// The column at which a case-defining macro invocation starts, given the invocation's text as the
// macro stringifies it. g++ places std::source_location at the start of the invocation; clang 14
// has no std::source_location and its __builtin_COLUMN() gives the invocation's closing
// parenthesis (and __LINE__ that parenthesis's line), so its start is found back from the
// invocation's length, which holds for an invocation on one line as clang-format writes it.
#if defined(__clang__)
#define HARNESS_INVOCATION_COLUMN(invocation) \
  (::harness::column_of_start(__builtin_COLUMN(), sizeof(invocation)))
#else
#define HARNESS_INVOCATION_COLUMN(invocation) \
  (static_cast<unsigned>(std::source_location::current().column()))
#endif

// Defines an active case: a body named NAME and, before it, its table entry NAME_case, which
// takes its name from the body's identifier and its position from this line, so that the name
// is written once and cannot drift from the function.
#define HARNESS_CASE(case_name)                                                                    \
  void case_name();                                                                                \
  constexpr ::harness::CaseDescriptor case_name##_case{                                            \
      .name = #case_name,                                                                          \
      .ignored = false,                                                                            \
      .ignore_reason = {},                                                                         \
      .position = {__FILE__, __LINE__, HARNESS_INVOCATION_COLUMN("HARNESS_CASE(" #case_name ")")}, \
      .body = &(case_name)};                                                                       \
  void case_name()

// Defines an ignored case with its reason and an empty body, and its table entry NAME_case.
#define HARNESS_IGNORED_CASE(case_name, reason)                                                   \
  void case_name() {}                                                                             \
  constexpr ::harness::CaseDescriptor case_name##_case {                                          \
    .name = #case_name, .ignored = true, .ignore_reason = (reason),                               \
    .position = {__FILE__, __LINE__,                                                              \
                 HARNESS_INVOCATION_COLUMN("HARNESS_IGNORED_CASE(" #case_name ", " #reason ")")}, \
    .body = &(case_name)                                                                          \
  }
