// What trell_fault writes when it floods its output or fills its spool, shared with the fault
// table that predicts the report: the unit a flood repeats, how much the huge output writes by
// default before its end marker, the marker itself, the stream that holds a body only across the
// capture's seam, and the bodies of the spools that reach the reader's bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fault_outputs {

// The bytes a flood repeats, as `yes` writes them.
inline constexpr std::string_view flood_unit = "y\n";

// How much the huge output writes before its end marker when TRELL_FAULT_BYTES does not say:
// more than the capture keeps of a stream, so that the middle must be left out.
inline constexpr std::uint64_t huge_output_default_bytes = std::uint64_t{80} << 20;

// The last thing the huge output writes; the report must still show it.
inline constexpr std::string_view huge_output_end_marker = "HUGE-OUTPUT-END\n";

// `bytes` bytes of flood, as a stream that starts with it holds them; made by doubling, so that
// tens of MiB take a few copies even in a sanitizer's build.
inline std::string flood_of(std::size_t bytes) {
  std::string flood(flood_unit);
  while (flood.size() < bytes) {
    flood += flood;
  }
  flood.resize(bytes);
  return flood;
}

// A download's standard output over the capture's limit (capture_half_bytes is half of it) in
// which the body stands only across the seam: its first part ends the kept head, its second
// starts the kept tail, and 1 MiB of flood that the capture leaves out lies between. Only the
// joining of head and tail makes the body; the tool never wrote it. Given in order to
// write_text(text) and write_flood(bytes), so that the tool can write it without holding it.
template <class WriteText, class WriteFlood>
void write_seam_output(std::string_view header, std::string_view body,
                       std::size_t capture_half_bytes, WriteText&& write_text,
                       WriteFlood&& write_flood) {
  const auto first = body.substr(0, body.size() / 2);
  const auto second = body.substr(body.size() / 2);
  write_text(header);
  write_flood(capture_half_bytes - header.size() - first.size());
  write_text(first);
  write_flood(std::size_t{1} << 20);
  write_text(second);
  write_flood(capture_half_bytes - second.size());
}

// The same output as one text. Each flood starts with the flood unit, as a stream holds it.
inline std::string seam_output(std::string_view header, std::string_view body,
                               std::size_t capture_half_bytes) {
  std::string output;
  write_seam_output(
      header, body, capture_half_bytes, [&](std::string_view text) { output += text; },
      [&](std::size_t bytes) { output += flood_of(bytes); });
  return output;
}

// The body every row of the huge-bodies spool gives, 1 MB, and how many rows its view has.
inline constexpr std::size_t huge_body_bytes = 1'000'000;
inline constexpr int huge_body_rows = 100'000;

// How many undelivered one-letter bodies the many-rows spool holds: one more than the reader
// reads.
inline constexpr int many_rows = 100'001;

}  // namespace fault_outputs
