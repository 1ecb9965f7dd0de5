/*
 * Runs a fake's serve step on its own thread and makes it stoppable through a pipe. The waits poll
 * the pipe beside the descriptor they are asked about, so one byte written by stop() ends them.
 */
#include "support/socket_peer.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/socket.hpp"

namespace support {

SocketPeer::SocketPeer(sentrun::UniqueFd listener, std::string path)
    : listener_(std::move(listener)), path_(std::move(path)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  stopRead_.reset(fds[0]);
  stopWrite_.reset(fds[1]);
}

SocketPeer::~SocketPeer() {
  stop();
  // Comes after the join, because the serve thread may still be using the listener until then.
  closeListener();
}

void SocketPeer::start() {
  thread_ = std::thread([this] { serve(); });
}

void SocketPeer::stop() {
  // Makes stop() harmless when the thread never started or was already joined. Nothing here reads
  // the byte back, so later waits end at once too.
  if (!thread_.joinable()) return;
  (void)!::write(stopWrite_.get(), "x", 1);
  thread_.join();
}

void SocketPeer::join() {
  if (thread_.joinable()) thread_.join();
}

bool SocketPeer::readable(int fd, std::chrono::milliseconds bound) const {
  return support::readable(fd, bound, stopRead_.get());
}

sentrun::UniqueFd SocketPeer::accept(std::chrono::milliseconds bound) const {
  if (!readable(listener_.get(), bound)) return {};
  return sentrun::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

void SocketPeer::closeListener() {
  listener_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace support
