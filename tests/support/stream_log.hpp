// A system-log daemon on a stream socket, for both test binaries (the
// datagram one is DatagramReceiver in socket.hpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/socket_peer.hpp"

namespace support {

// Takes connections at a path one after another, on a thread of its own, and
// reads each to its end; what each connection carried is kept apart.
class StreamLogDaemon final : public SocketPeer {
 public:
  // What the daemon does once its first connection has carried `dropAfter`
  // whole records: goes on reading; hangs that connection up and takes the
  // next one; or hangs it up and goes away for good (its socket closed, its
  // path removed). `dropped` runs right after such a drop.
  enum class Drop { Never, HangUp, GoAway };

  explicit StreamLogDaemon(std::string path, Drop drop = Drop::Never, std::function<void()> dropped = {},
                           size_t dropAfter = 1);
  ~StreamLogDaemon() override { stop(); }

  bool accepted() const { return accepted_; }
  // Waits (bounded) until the latest connection has carried `records` whole
  // records, and gives what it has carried so far ("" when none came).
  std::string received(size_t records);
  // Waits (bounded) until `connections` connections have ended (the writer
  // closed them, at its exit say), then stops taking more: what each
  // connection carried, in order.
  std::vector<std::string> finish(size_t connections = 1);

 private:
  void serve() override;

  const Drop drop_;
  const std::function<void()> dropped_;
  const size_t dropAfter_;
  std::atomic<bool> accepted_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> connections_;
  size_t ended_ = 0;
};

// The records on one stream: each ends in a line end, which none of the
// launcher's messages holds inside; an unterminated rest is one more record.
std::vector<std::string> splitRecords(const std::string& stream);

}  // namespace support
