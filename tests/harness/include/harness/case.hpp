// The static description of one test case, and the compile-time proof that a table of them
// stands in the byte order of its names, the order the harness runs and reports them in.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace harness {

// Where a case is defined, for the report.
struct SourcePosition {
  std::string_view file;  // the source unit
  unsigned line;          // 1-based line of the case's definition
  unsigned column;        // 1-based column of the case's definition
};

enum class CaseKind { integration };

// One entry of a case table.
struct CaseDescriptor {
  std::string_view name;                          // unique; lower case with underscores
  bool ignored;                                   // skipped unless ignored cases are asked for
  std::optional<std::string_view> ignore_reason;  // shown beside an ignored case
  SourcePosition position;                        // where the case is defined
  CaseKind kind;                                  // what sort of test it is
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

}  // namespace harness
