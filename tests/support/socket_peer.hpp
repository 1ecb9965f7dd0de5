// The other end of a socket that a test talks to through the code under test:
// a fake bus or system-log daemon that serves on a thread of its own.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "util/sys.hpp"

namespace support {

// Owns the listening socket, a stop pipe and the thread that runs the serve
// step. A fake subclasses it with its serve step, calls start() as the last
// step of its constructor and stop() as the first step of its destructor:
// the serve step works on the fake's own members, which go before this
// class's destructor runs. This destructor stops and joins as well, then
// closes the socket and removes its path.
class SocketPeer {
 public:
  SocketPeer(const SocketPeer&) = delete;
  SocketPeer& operator=(const SocketPeer&) = delete;
  virtual ~SocketPeer();

  // Ends every wait of the serve step (readable() and accept() turn false)
  // and waits for the step to return.
  void stop();
  // Waits for the serve step to return by itself, e.g. once the client has gone.
  void join();

  // The path the socket is bound at, as the fake gave it ("" for none).
  const std::string& path() const { return path_; }

 protected:
  // listener: a bound, listening socket; path: where it is bound, removed when
  // the peer goes ("" for none).
  explicit SocketPeer(sentrun::UniqueFd listener, std::string path = "");

  // Runs serve() on the peer's thread.
  void start();
  virtual void serve() = 0;

  int listener() const { return listener_.get(); }
  // Readable once stop() has been called: a wait of the serve step's own
  // (support::readable's stopFd) ends with it.
  int stopFd() const { return stopRead_.get(); }
  // fd readable within bound, and stop() not called.
  bool readable(int fd, std::chrono::milliseconds bound) const;
  // The next connection within bound; an invalid descriptor when none came or stop() was called.
  sentrun::UniqueFd accept(std::chrono::milliseconds bound) const;
  // The daemon goes away at once: its socket is closed and its path removed.
  void closeListener();

 private:
  sentrun::UniqueFd listener_;
  std::string path_;
  sentrun::UniqueFd stopRead_, stopWrite_;
  std::thread thread_;
};

}  // namespace support
