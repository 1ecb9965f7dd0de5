// A stream listener whose queue of pending connections is full, as a system-log
// daemon that has stopped accepting leaves it: a blocking connect to it waits
// until the listener accepts or goes away. Shared by both test binaries.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

class FullListener {
 public:
  explicit FullListener(std::string path) : path_(std::move(path)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 0) != 0)
      throw std::runtime_error("listen " + path_ + ": " + std::strerror(errno));
    for (int i = 0; i < 1000; ++i) {
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c >= 0 && ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        waiting_.push_back(c);
        continue;
      }
      int e = errno;
      if (c >= 0) ::close(c);
      if (e == EAGAIN) return;
      throw std::runtime_error(std::string("filling the backlog: ") + std::strerror(e));
    }
    throw std::runtime_error("the backlog never filled");
  }
  ~FullListener() {
    close();
    for (int c : waiting_) ::close(c);
    ::unlink(path_.c_str());
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  // Closing the listener refuses every connect still waiting on it.
  void close() {
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
  }

 private:
  std::string path_;
  int listen_ = -1;
  std::vector<int> waiting_;
};
