// The static description of one test case, the table a program's cases make by being defined
// (HARNESS_CASES), and the compile-time proof that a table stands in the byte order of its names,
// the order the harness runs and reports them in.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <source_location>
#include <span>
#include <string_view>
#include <utility>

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

// The tag of the case a HARNESS_CASE or HARNESS_IGNORED_CASE defines, numbered by __COUNTER__:
// each such definition adds an overload harness_case_in(CaseSlot<N>) in the namespace it stands
// in, which HARNESS_CASES finds.
template <int Slot>
struct CaseSlot {};

// Every case the lookup finds in the slots below End, in the byte order of their names. The
// lookup gives a slot's case, or nothing for a slot that holds none (a __COUNTER__ value taken
// by something else).
template <int End, class Lookup>
constexpr auto collected_cases(Lookup /*lookup*/) {
  constexpr auto slots = []<int... Slots>(std::integer_sequence<int, Slots...>) {
    return std::array<std::optional<CaseDescriptor>, End>{Lookup{}(CaseSlot<Slots>{})...};
  }
  (std::make_integer_sequence<int, End>{});
  constexpr auto count = static_cast<std::size_t>(
      std::ranges::count_if(slots, [](const auto& slot) { return slot.has_value(); }));
  std::array<CaseDescriptor, count> cases{};
  std::size_t next = 0;
  for (const auto& slot : slots) {
    if (slot) {
      cases[next++] = *slot;
    }
  }
  return in_name_order(cases);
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

// Puts a case's table entry in the next slot, for HARNESS_CASES. Unused where a program lists
// its entries by hand.
#define HARNESS_CASE_SLOT(case_name)                                    \
  [[maybe_unused]] constexpr ::harness::CaseDescriptor harness_case_in( \
      ::harness::CaseSlot<__COUNTER__>) {                               \
    return case_name##_case;                                            \
  }

// Defines an active case: a body named NAME and, before it, its table entry NAME_case, which
// takes its name from the body's identifier and its position from this line, so that the name
// is written once and cannot drift from the function; HARNESS_CASES finds it.
#define HARNESS_CASE(case_name)                                                                    \
  void case_name();                                                                                \
  constexpr ::harness::CaseDescriptor case_name##_case{                                            \
      .name = #case_name,                                                                          \
      .ignored = false,                                                                            \
      .ignore_reason = {},                                                                         \
      .position = {__FILE__, __LINE__, HARNESS_INVOCATION_COLUMN("HARNESS_CASE(" #case_name ")")}, \
      .body = &(case_name)};                                                                       \
  HARNESS_CASE_SLOT(case_name)                                                                     \
  void case_name()

// Defines an ignored case with its reason and an empty body, and its table entry NAME_case.
#define HARNESS_IGNORED_CASE(case_name, reason)                                              \
  void case_name() {}                                                                        \
  constexpr ::harness::CaseDescriptor case_name##_case{                                      \
      .name = #case_name,                                                                    \
      .ignored = true,                                                                       \
      .ignore_reason = (reason),                                                             \
      .position = {__FILE__, __LINE__,                                                       \
                   HARNESS_INVOCATION_COLUMN("HARNESS_IGNORED_CASE(" #case_name ", " #reason \
                                             ")")},                                          \
      .body = &(case_name)};                                                                 \
  HARNESS_CASE_SLOT(case_name) static_assert(true)

// The table of every case HARNESS_CASE and HARNESS_IGNORED_CASE defined above it in this
// namespace, in the byte order of their names: a case is in the table by being defined, and two
// cases cannot share a name (their bodies would be one function).
#define HARNESS_CASES()                                                       \
  ::harness::collected_cases<__COUNTER__>([](auto slot) {                     \
    if constexpr (requires { harness_case_in(slot); }) {                      \
      return std::optional<::harness::CaseDescriptor>(harness_case_in(slot)); \
    } else {                                                                  \
      return std::optional<::harness::CaseDescriptor>();                      \
    }                                                                         \
  })
