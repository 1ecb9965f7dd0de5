// Capturing what a process writes to a descriptor of its own.
#pragma once

#include <string>
#include <thread>

namespace support {

// A pipe whose read end a thread drains while the test writes, so that a
// writer never blocks on a full pipe.
class PipeReader {
 public:
  PipeReader();
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  int fd() const { return write_; }
  // Ends the writing side and returns everything that was written.
  std::string finish();

 private:
  void closeWrite();
  int read_ = -1;
  int write_ = -1;
  std::string data_;
  std::thread thread_;
};

// Redirects a descriptor (standard error, say) into a pipe for the lifetime
// of the object; finish() puts the descriptor back and gives what arrived.
class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture() { restore(); }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  std::string finish();

 private:
  void restore();
  PipeReader pipe_;
  int fd_;
  int saved_;
};

}  // namespace support
