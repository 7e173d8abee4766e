// Writing the report to file descriptor 1 with write(2), keeping the errno of a failure that the
// standard streams would reduce to a bad bit.
#include <unistd.h>

#include <cerrno>

#include "platform/standard_output.hpp"

namespace platform {

StandardOutputBuffer::~StandardOutputBuffer() {
  write_buffered();
}

bool StandardOutputBuffer::write_buffered() noexcept {
  const char* next = pbase();
  while (error_ == 0 && next < pptr()) {
    const ssize_t written = ::write(STDOUT_FILENO, next, static_cast<std::size_t>(pptr() - next));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      error_ = written < 0 ? errno : EIO;
      break;
    }
    next += written;
  }
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return error_ == 0;
}

StandardOutputBuffer::int_type StandardOutputBuffer::overflow(int_type next) {
  if (!write_buffered()) {
    return traits_type::eof();
  }
  if (!traits_type::eq_int_type(next, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(next);
    pbump(1);
  }
  return traits_type::not_eof(next);
}

int StandardOutputBuffer::sync() {
  return write_buffered() ? 0 : -1;
}

}  // namespace platform
