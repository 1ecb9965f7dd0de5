// Unix sockets for the fakes of both test binaries: binding, connecting,
// waiting for input with a bound, a system-log daemon that takes datagrams,
// and a listener that never accepts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/sys.hpp"

namespace support {

// A Unix socket of type (SOCK_STREAM or SOCK_DGRAM) bound at path, a file
// there removed first; a stream socket also listens. Throws when it cannot.
sentrun::UniqueFd bindUnix(int type, const std::string& path, int backlog = 8);

// A stream connection to the socket at path; an invalid descriptor when none is made.
sentrun::UniqueFd connectUnix(const std::string& path);

// True when fd turns readable (or hung up) within bound, and stopFd (when
// given) has not been written to first.
bool readable(int fd, std::chrono::milliseconds bound, int stopFd = -1);

// What comes from fd until it holds `end`, the other side closes it or
// nothing more comes within bound: what a program that was started says on
// a pipe once it is ready.
std::string readUntil(int fd, const std::string& end, std::chrono::milliseconds bound);

// A system-log daemon that takes datagrams at a path until it goes.
class DatagramReceiver {
 public:
  explicit DatagramReceiver(std::string path);
  ~DatagramReceiver() { stop(); }
  DatagramReceiver(const DatagramReceiver&) = delete;
  DatagramReceiver& operator=(const DatagramReceiver&) = delete;

  // The next datagram, or nothing when none comes within bound.
  std::optional<std::string> next(std::chrono::milliseconds bound);
  // Every datagram already queued.
  std::vector<std::string> drain();
  // Fills the queue from sockets of its own with datagrams "filler", as a
  // daemon that has stopped reading leaves it: every sender then waits for
  // room. drain() makes room again.
  void fill();
  // The daemon goes away: its socket is closed and its path removed.
  void stop();

 private:
  std::string path_;
  sentrun::UniqueFd fd_;
  std::vector<sentrun::UniqueFd> fillers_;
};

// A stream listener whose queue of pending connections is full, as a system-log
// daemon that has stopped accepting leaves it: a blocking connect to it waits
// until the listener accepts or goes away.
class FullListener {
 public:
  explicit FullListener(std::string path);
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  // Closing the listener refuses every connect still waiting on it.
  void close() { listen_.reset(); }

 private:
  std::string path_;
  sentrun::UniqueFd listen_;
  std::vector<sentrun::UniqueFd> waiting_;
};

}  // namespace support
