// A stream buffer over this process's standard output that remembers why a write failed, so the
// program can tell a closed reader (EPIPE) from a full disk and end the way each calls for.
#pragma once

#include <array>
#include <streambuf>

namespace platform {

class StandardOutputBuffer : public std::streambuf {
 public:
  StandardOutputBuffer() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }
  // Writes what is still buffered; a failure then is only remembered.
  ~StandardOutputBuffer() override;
  StandardOutputBuffer(const StandardOutputBuffer&) = delete;
  StandardOutputBuffer& operator=(const StandardOutputBuffer&) = delete;

  // The errno of the first write that failed, or 0. After a failure every later write fails.
  int error() const noexcept { return error_; }

 protected:
  int_type overflow(int_type next) override;
  int sync() override;

 private:
  // Writes the buffered bytes; false once a write has failed.
  bool write_buffered() noexcept;

  std::array<char, 8192> buffer_{};  // bytes not yet written
  int error_ = 0;                    // the first failure's errno; 0: none
};

}  // namespace platform
