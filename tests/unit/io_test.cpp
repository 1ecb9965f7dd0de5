// The descriptor I/O rules of util/io: a write goes on until every byte is
// out and waits for a full descriptor only until its deadline; a signal never
// ends a call or a wait early; a small file is read only when it is regular
// and within its limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/directory.hpp"
#include "util/io.hpp"

using namespace std::chrono_literals;
using sentrun::Clock;
using sentrun::deadlineAfter;
using sentrun::UniqueFd;
namespace io = sentrun::io;

namespace {

struct Pipe {
  UniqueFd read, write;
};

Pipe makePipe(int flags = 0) {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC | flags), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Fills a non-blocking write end until the pipe takes no more.
void fill(int fd) {
  static const std::string chunk(65536, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
}

// Sends SIGUSR1 to one thread every few milliseconds for as long as it lives.
// The handler is installed without SA_RESTART, so every blocking call of that
// thread that the signal meets fails with EINTR.
class Interrupter {
 public:
  explicit Interrupter(pthread_t target) {
    struct sigaction act {};
    act.sa_handler = [](int) {};
    sigemptyset(&act.sa_mask);
    ::sigaction(SIGUSR1, &act, &saved_);
    thread_ = std::thread([this, target] {
      while (!stop_) {
        ::pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~Interrupter() {
    stop_ = true;
    thread_.join();
    ::sigaction(SIGUSR1, &saved_, nullptr);
  }

 private:
  struct sigaction saved_ {};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string text(const std::optional<io::Failure>& failed) { return failed ? failed->error().text : "ok"; }

}  // namespace

TEST(IoWriteAll, FullDescriptors) {
  const std::string payload(200000, 'p');
  struct Case {
    const char* what;
    std::function<std::optional<io::Failure>(int writeFd, int readFd)> write;
    std::string outcome;
    bool drained;  // a reader empties the pipe after a while
  } cases[] = {
      {"no deadline: a full pipe is a failure at once",
       [&](int w, int) { return io::writeAll(w, payload); }, "write: resource temporarily unavailable", false},
      {"a deadline that passes while nobody reads",
       [&](int w, int) { return io::writeAll(w, payload, io::Via::Write, deadlineAfter(50ms)); },
       "write: connection timed out", false},
      {"a reader that makes room before the deadline",
       [&](int w, int) { return io::writeAll(w, payload, io::Via::Write, deadlineAfter(10s)); }, "ok", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pipe p = makePipe(O_NONBLOCK);
    fill(p.write.get());
    std::string got;
    std::thread reader;
    if (c.drained) {
      reader = std::thread([&] {
        std::this_thread::sleep_for(20ms);
        char buf[65536];
        for (;;) {
          pollfd ready{p.read.get(), POLLIN, 0};
          if (::poll(&ready, 1, 5000) <= 0) break;
          ssize_t n = ::read(p.read.get(), buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
      });
    }
    const auto start = Clock::now();
    auto failed = c.write(p.write.get(), p.read.get());
    const auto took = Clock::now() - start;
    EXPECT_EQ(text(failed), c.outcome);
    // A wait never ends before its deadline, which was set after start.
    if (failed && failed->timedOut()) {
      EXPECT_GE(took, 50ms);
    }
    p.write.reset();
    if (reader.joinable()) {
      reader.join();
      // What filled the pipe first, then every byte of the payload, in order.
      ASSERT_GE(got.size(), payload.size());
      EXPECT_EQ(got.substr(got.size() - payload.size()), payload);
      EXPECT_EQ(got.find('p'), got.size() - payload.size());
    }
  }
}

TEST(IoWriteAll, SocketPeerGoneIsAFailureNotASignal) {
  // SIGPIPE is at its default here: a send that raised it would end the test.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd mine(sv[0]);
  ::close(sv[1]);
  EXPECT_EQ(text(io::writeAll(mine.get(), "x", io::Via::Send)), "write: broken pipe");
  EXPECT_EQ(text(io::writeAll(-1, "x")), "write: bad file descriptor");
}

// A wait ends when the descriptor is ready, and a ready descriptor may be one
// whose other end has gone (the read then says so); a descriptor that is not
// open is never ready: the wait fails at once with EBADF.
TEST(IoWaitFor, ReadyOrNotOpen) {
  Pipe readable = makePipe();
  ASSERT_EQ(::write(readable.write.get(), "x", 1), 1);
  Pipe hungUp = makePipe();
  hungUp.write.reset();
  const int closed = makePipe().read.get();  // a number nothing has open once the pipe is gone
  struct {
    const char* name;
    int fd;
    std::string outcome;
  } cases[] = {
      {"data to read", readable.read.get(), "ok"},
      {"the writer has gone", hungUp.read.get(), "ok"},
      {"not open", closed, "poll: bad file descriptor"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(io::waitFor(c.fd, POLLIN, deadlineAfter(60s))), c.outcome);
  }
}

TEST(IoRetryOnInterrupt, SignalsNeitherEndNorStretchACallOrAWait) {
  // A read that signals keep interrupting is made again until the byte comes.
  {
    Pipe p = makePipe();
    Interrupter signals(::pthread_self());
    std::thread writer([&] {
      std::this_thread::sleep_for(100ms);
      (void)!::write(p.write.get(), "x", 1);
    });
    int calls = 0;
    char c = 0;
    const ssize_t n = io::retryOnInterrupt([&] {
      ++calls;
      return ::read(p.read.get(), &c, 1);
    });
    writer.join();
    EXPECT_EQ(n, 1);
    EXPECT_EQ(c, 'x');
    EXPECT_GT(calls, 1) << "no signal met the read: nothing was tested";
  }
  // A wait keeps its deadline, whatever interrupts it.
  {
    Pipe p = makePipe();
    Interrupter signals(::pthread_self());
    const auto start = Clock::now();
    auto failed = io::waitFor(p.read.get(), POLLIN, deadlineAfter(150ms));
    const auto took = Clock::now() - start;
    ASSERT_TRUE(failed.has_value());
    EXPECT_TRUE(failed->timedOut()) << failed->error().text;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 5s);
  }
}

TEST(IoReadSmallFile, OnlyRegularFilesWithinTheLimit) {
  support::TempDir dir;
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path(name), std::ios::binary) << bytes;
    return dir.path(name);
  };
  const std::string large(10000, 'l');
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  struct {
    std::string path;
    size_t limit;
    std::string bytes;
    std::string error;  // empty: read whole
  } cases[] = {
      {write("five", "hello"), 5, "hello", ""},
      {write("empty", ""), 5, "", ""},
      {write("large", large), 1 << 20, large, ""},
      // Over the limit: refused, with as much as the limit in hand.
      {write("six", "hello!"), 5, "hello", "read " + dir.path("six") + ": file too large"},
      {write("large2", large), 4096, large.substr(0, 4096), "read " + dir.path("large2") + ": file too large"},
      // A FIFO without a writer would stall a reader that opened it to wait.
      {dir.path("fifo"), 5, "", "read " + dir.path("fifo") + ": not a regular file"},
      {dir.path(""), 5, "", "read " + dir.path("") + ": not a regular file"},
      {dir.path("missing"), 5, "", "open " + dir.path("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = io::readSmallFile(c.path, c.limit);
    EXPECT_EQ(file.bytes, c.bytes);
    EXPECT_EQ(file.failure ? file.failure->error(c.path).text : "", c.error);
  }
}
