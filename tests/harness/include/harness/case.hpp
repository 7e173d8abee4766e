// The static description of one test case, and the compile-time proof that a table of them
// stands in the byte order of its names, the order the harness runs and reports them in.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace harness {

// Where a case is defined, for the report.
struct SourcePosition {
  std::string_view file;  // the source unit
  unsigned line;          // 1-based line of the case's definition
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

// The table in the byte order of its names, sorted at compile time, so that cases can be listed
// in the order they are defined.
template <std::size_t Count>
constexpr std::array<CaseDescriptor, Count> in_name_order(std::array<CaseDescriptor, Count> cases) {
  std::ranges::sort(cases, {}, &CaseDescriptor::name);
  return cases;
}

}  // namespace harness

// Defines an active case: a body named NAME and, before it, its table entry NAME_case, which
// takes its name from the body's identifier and its position from this line, so that the name
// is written once and cannot drift from the function.
#define HARNESS_CASE(case_name)                                                          \
  void case_name();                                                                      \
  constexpr ::harness::CaseDescriptor case_name##_case{.name = #case_name,               \
                                                       .ignored = false,                 \
                                                       .ignore_reason = {},              \
                                                       .position = {__FILE__, __LINE__}, \
                                                       .body = &(case_name)};            \
  void case_name()

// Defines an ignored case with its reason and an empty body, and its table entry NAME_case.
#define HARNESS_IGNORED_CASE(case_name, reason)                     \
  void case_name() {}                                               \
  constexpr ::harness::CaseDescriptor case_name##_case {            \
    .name = #case_name, .ignored = true, .ignore_reason = (reason), \
    .position = {__FILE__, __LINE__}, .body = &(case_name)          \
  }
