// What a bounded capture kept of one output stream, as the checks and the reports see it.
//
// A capture keeps a stream whole, or its head and its tail with the bytes between left out. The
// checks look at the text view of what was kept, and never across the seam where bytes were left
// out: a marker that only the joining of head and tail would make was never written. The text
// view is never made whole: a stream of invalid bytes would triple in it (each byte becomes a
// U+FFFD of three). A needle that is valid UTF-8 without U+FFFD occurs in the text view exactly
// where its bytes occur in the kept bytes, since every byte that starts a sequence starts one in
// the view too, so the search runs over the bytes; only the text a report shows is decoded, and
// it is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

class CapturedText {
 public:
  // kept: the bytes the capture kept; seam: where in them it left `omitted` bytes out (ignored
  // when it left none out).
  CapturedText(std::string kept, std::size_t seam, std::uint64_t omitted);

  // Whether the text view of the head or of the tail contains needle; never both joined.
  bool contains(std::string_view needle) const;

  // Where needle first occurs in the text view of head and tail (as a text view of the two
  // joined counts its bytes), or npos; a match never spans the seam.
  std::size_t find(std::string_view needle) const;

  // The text view as a report shows it: whole when nothing was left out and it fits
  // report_text_limit, else at most half of that of the head's view and of the tail's, around
  // "\n[N bytes not shown]\n", N counting the stream's bytes between what is shown, those the
  // capture left out included. For valid UTF-8 this is shortened(kept, omitted) with the line at
  // the seam.
  std::string shown() const;

 private:
  std::string_view head() const;
  std::string_view tail() const;

  std::string kept_;       // head and tail, as the capture joined them
  std::size_t seam_;       // where the head ends: kept_.size() when nothing was left out
  std::uint64_t omitted_;  // bytes left out at the seam
};

// How many bytes the text view of bytes has.
std::size_t text_view_length(std::string_view bytes);

}  // namespace text
