// Case selection: name filters, skips and the ignored flag, then name order.
#include "selection.hpp"

#include <algorithm>
#include <string_view>

namespace harness {

namespace {

bool matches_filters(std::string_view name, const RunConfig& config) {
  if (config.filters.empty()) {
    // Needed because any_of over an empty list is false, which would select nothing.
    return true;
  }
  return std::ranges::any_of(config.filters, [&](const std::string& filter) {
    // An empty filter is part of every name, but under exact it equals only an empty name.
    return config.exact ? name == filter : name.find(filter) != std::string_view::npos;
  });
}

// Skips match by substring even when exact is set, and a skip wins over a matching filter.
bool is_skipped(std::string_view name, const RunConfig& config) {
  return std::ranges::any_of(config.skips, [&](const std::string& skip) {
    return name.find(skip) != std::string_view::npos;
  });
}

bool is_selected(const CaseDescriptor& entry, const RunConfig& config) {
  if (config.ignored_only && !entry.ignored) {
    return false;
  }
  return matches_filters(entry.name, config) && !is_skipped(entry.name, config);
}

}  // namespace

Selection select_cases(std::span<const CaseDescriptor> table, const RunConfig& config) {
  Selection selection;
  const bool ignored_run = config.ignored_only || config.include_ignored;
  for (const CaseDescriptor& entry : table) {
    if (is_selected(entry, config)) {
      // Keeps a pointer into the table, so entry must stay a reference. An ignored case is
      // selected even when it will not run, so that it can still be reported.
      selection.cases.push_back({.descriptor = &entry,
                                 .runs = !entry.ignored || ignored_run,
                                 .captures_output = !config.nocapture,
                                 .keeps_failed_sandbox = config.keep_sandboxes});
    } else {
      ++selection.filtered_out;
    }
  }
  // The workers take cases by index, so this order is the run's order; equal names keep their
  // table order.
  std::ranges::stable_sort(selection.cases, {},
                           [](const SelectedCase& selected) { return selected.descriptor->name; });
  return selection;
}

// ignored_only and exact do not count here, as neither names a case.
bool names_filters(const RunConfig& config) {
  return !config.filters.empty() || !config.skips.empty();
}

// Filters "a" and "b" with skip "c" and exact give: error: no case matches 'a' 'b' --skip 'c'
// --exact; see --list.
std::string nothing_selected_line(const RunConfig& config) {
  std::string named;
  const auto add = [&named](std::string_view word) {
    named += named.empty() ? "" : " ";
    named += word;
  };
  for (const std::string& filter : config.filters) {
    add("'" + filter + "'");
  }
  for (const std::string& skip : config.skips) {
    add("--skip '" + skip + "'");
  }
  if (config.exact) {
    add("--exact");
  }
  if (config.ignored_only) {
    add("--ignored");
  }
  return "error: no case matches " + named + "; see --list";
}

}  // namespace harness
