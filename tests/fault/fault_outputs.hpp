// What trell_fault writes when it floods its output or pads a file, shared with the fault table
// that predicts the report: the unit it repeats, how much it writes by default before its end
// marker, the marker itself, and the file size at which the program's reading stops.
#pragma once

#include <cstdint>
#include <string_view>

namespace fault_outputs {

// The bytes a flood repeats, as `yes` writes them.
inline constexpr std::string_view flood_unit = "y\n";

// How much the huge output writes before its end marker when TRELL_FAULT_BYTES does not say:
// more than the capture keeps of a stream, so that the middle must be left out.
inline constexpr std::uint64_t huge_output_default_bytes = std::uint64_t{80} << 20;

// The most bytes the program reads of a file the tool left, 64 MiB: a context file of exactly
// this size is read, one byte more is refused.
inline constexpr std::uint64_t read_limit_bytes = std::uint64_t{64} << 20;

// The last thing the huge output writes; the report must still show it.
inline constexpr std::string_view huge_output_end_marker = "HUGE-OUTPUT-END\n";

}  // namespace fault_outputs
