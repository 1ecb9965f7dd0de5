/*
 * Collects what is written to a pipe on a background thread, and can point an existing descriptor
 * at that pipe. The thread runs until end of file or a read error, so the write ends must be
 * closed before the join. FdCapture therefore restores its descriptor, a second write end, before
 * it finishes the pipe.
 */
#include "support/capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace support {

PipeReader::PipeReader() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  read_ = fds[0];
  write_ = fds[1];
  thread_ = std::thread([this] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(read_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data_.append(buf, static_cast<size_t>(n));
    }
  });
}

PipeReader::~PipeReader() {
  closeWrite();
  if (thread_.joinable()) thread_.join();
  ::close(read_);
}

std::string PipeReader::finish() {
  closeWrite();
  if (thread_.joinable()) thread_.join();
  // The thread alone touches data_ until the join, so no lock is needed.
  return data_;
}

void PipeReader::closeWrite() {
  if (write_ >= 0) ::close(std::exchange(write_, -1));
}

FdCapture::FdCapture(int fd) : fd_(fd), saved_(::dup(fd)) { ::dup2(pipe_.fd(), fd_); }

std::string FdCapture::finish() {
  restore();
  return pipe_.finish();
}

void FdCapture::restore() {
  if (saved_ >= 0) {
    ::dup2(saved_, fd_);
    ::close(std::exchange(saved_, -1));
  }
}

}  // namespace support
