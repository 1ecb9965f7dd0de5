/*
 * Plays a stream log server for one test: serve() runs on the peer's thread and gathers each
 * connection's bytes in a string of its own, while the test thread waits in received() or
 * finish(). Both sides meet at connections_ and ended_, guarded by lock_, and changed_ wakes the
 * waiters after each read and each ended connection.
 */
#include "support/stream_log.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "support/socket.hpp"

using namespace std::chrono_literals;

namespace support {

StreamLogDaemon::StreamLogDaemon(std::string path, Drop drop, std::function<void()> dropped, size_t dropAfter)
    : SocketPeer(bindUnix(SOCK_STREAM, path), path), drop_(drop), dropped_(std::move(dropped)), dropAfter_(dropAfter) {
  // Comes last, once the members that serve() reads are initialised.
  start();
}

void StreamLogDaemon::serve() {
  for (;;) {
    // stop() ends every wait here.
    sentrun::UniqueFd conn = accept(120s);
    if (!conn.valid()) return;
    bool first;
    {
      std::lock_guard g(lock_);
      first = connections_.empty();
      connections_.emplace_back();
    }
    accepted_ = true;
    bool drop = false;
    char buf[4096];
    while (!drop && readable(conn.get(), 120s)) {
      ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard g(lock_);
      connections_.back().append(buf, static_cast<size_t>(n));
      // Counts over the whole text, so a record split between reads counts once its line end
      // arrives: with dropAfter 2, "a\nb" then "c\n" gives 1, then 2, and drops.
      drop = first && drop_ != Drop::Never &&
             static_cast<size_t>(std::count(connections_.back().begin(), connections_.back().end(), '\n')) >= dropAfter_;
      changed_.notify_all();
    }
    conn.reset();
    if (drop && drop_ == Drop::GoAway) closeListener();
    {
      std::lock_guard g(lock_);
      ++ended_;
      changed_.notify_all();
    }
    // Runs without lock_, after the hang-up is counted, so the callback may itself call
    // received().
    if (drop && dropped_) dropped_();
    if (drop && drop_ == Drop::GoAway) return;
  }
}

std::string StreamLogDaemon::received(size_t records) {
  std::unique_lock g(lock_);
  changed_.wait_for(g, 20s, [&] {
    return !connections_.empty() &&
           static_cast<size_t>(std::count(connections_.back().begin(), connections_.back().end(), '\n')) >= records;
  });
  return connections_.empty() ? "" : connections_.back();
}

std::vector<std::string> StreamLogDaemon::finish(size_t connections) {
  {
    // This scope gives the lock back before stop(), because serve() needs it to record the
    // connection it is ending.
    std::unique_lock g(lock_);
    changed_.wait_for(g, 30s, [&] { return ended_ >= connections; });
  }
  stop();
  std::lock_guard g(lock_);
  return connections_;
}

std::vector<std::string> splitRecords(const std::string& stream) {
  std::vector<std::string> out;
  for (size_t start = 0; start < stream.size();) {
    size_t end = stream.find('\n', start);
    // Keeps the line end with its record: "a\nb" gives "a\n" and "b", and an empty stream gives
    // none.
    end = end == std::string::npos ? stream.size() : end + 1;
    out.push_back(stream.substr(start, end - start));
    start = end;
  }
  return out;
}

}  // namespace support
