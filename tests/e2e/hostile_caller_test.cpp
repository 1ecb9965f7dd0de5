// What a caller who owns the launcher's limits and may signal it can do to a
// run: an ordinary user runs the file-capability copy, and sets its memory
// limit before the start, or lowers it with prlimit(2) on the running
// launcher that it holds on its full console pipe; hands it a group list
// longer than a record may be; or stops and continues it while it connects
// to the bus. Whatever the limit, the run ends in one of two ways: granted,
// with every record whole; or refused before the step it could not record,
// with the child killed, status 1 and a word why. It never dies of a signal,
// and no record ever carries a format's placeholder in place of its values.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>

#include "harness.hpp"
#include "launcher_run.hpp"
#include "support/bus_daemon.hpp"
#include "support/launcher_texts.hpp"
#include "support/process.hpp"
#include "support/socket.hpp"
#include "support/wait.hpp"

using namespace e2e;

namespace {

const char* kGroup = "granters";
const gid_t kGid = 4242;
constexpr rlim_t kKiB = 1024, kMiB = 1024 * 1024;

// The memory a process has mapped now (VmSize), in bytes; 0 when it cannot be read.
rlim_t mappedBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * kKiB;
  return 0;
}

// The system bus's socket, held: a listener whose queue of pending
// connections is full, so that a connect to it waits, until release() lets
// the waiting connect through to the real bus (at `real`) by a relay that
// runs as the given user, whom the bus then sees as its peer. The relay is
// started with the object, by the thread that owns it, and waits for
// release(): a helper dies with the thread that forked it, and a caller's
// thread that released the bus and ended would take the relay with it.
class HeldBus {
 public:
  HeldBus(const std::string& path, const std::string& real, uid_t uid, gid_t gid)
      : path_(path), listen_(support::bindUnix(SOCK_STREAM, path, 0)) {
    const sockaddr_un at = address(path);
    for (bool full = false; !full;) {
      if (fillers_.size() == 1000) throw std::runtime_error("the bus socket's queue never filled");
      sentrun::UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      full = ::connect(c.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0;
      if (!full) fillers_.push_back(std::move(c));
    }
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    sentrun::UniqueFd wait(go[0]);
    go_ = sentrun::UniqueFd(go[1]);
    const int listen = listen_.get(), released = wait.get();
    const sockaddr_un to = address(real);
    // The relay holds no filler: their pending connections must end when
    // release() closes them, for the relay to pass over them.
    std::vector<int> fillers;
    for (const auto& f : fillers_) fillers.push_back(f.get());
    relay_ = support::forkHelper([=] {
      for (int f : fillers) ::close(f);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return 10;
      char byte;
      if (::read(released, &byte, 1) != 1) return 12;
      for (;;) {
        sentrun::UniqueFd client(::accept4(listen, nullptr, nullptr, SOCK_CLOEXEC));
        sentrun::UniqueFd bus(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!client.valid() || ::connect(bus.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
          return 11;
        pump(client.get(), bus.get());
      }
    });
  }
  ~HeldBus() {
    ::kill(relay_, SIGKILL);
    ::waitpid(relay_, nullptr, 0);
    ::unlink(path_.c_str());
  }

  // From any thread.
  void release() {
    // The fillers' pending connections end at once: the relay passes over them.
    fillers_.clear();
    (void)!::write(go_.get(), "g", 1);
  }

 private:
  static sockaddr_un address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), std::min(path.size(), sizeof a.sun_path - 1));
    return a;
  }
  // Bytes both ways until either side ends.
  static void pump(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[4096];
    while (::poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
      }
    }
  }

  std::string path_;
  sentrun::UniqueFd listen_;
  std::vector<sentrun::UniqueFd> fillers_;
  sentrun::UniqueFd go_;
  pid_t relay_ = -1;
};

struct HostileCaller : GrantingCallerTest {
  HostileCaller() : GrantingCallerTest(kGroup, kGid) {}

  // The launcher's arguments for a child that holds a connection of its own
  // and asks for org.example.A to accept it; `padding` more arguments of
  // 100 kB each.
  std::vector<std::string> grantArgs(const std::string& group, int padding = 0) {
    std::vector<std::string> a = {"--message", startMessage({dest("org.example.A", "/a", "org.example.A")}, kOwnName),
                                  "--bus", "0", "--bus-address", std::string("unix:path=") + kBusSocket,
                                  "--name-file", nameFile, "--notify-out", notifyOut};
    for (int i = 0; i < padding; ++i) a.insert(a.end(), {"--note", std::string(100000, 'p')});
    return args(group, a);
  }

  RunOptions caller() { return {.uid = kNobody, .gid = kNogroup, .program = capLauncher}; }

  // How one run ended, checked against what must hold whatever the limit;
  // `calls` is how many grants the service had before it. Until `started`,
  // no run under a lower limit got as far as the launcher's own code.
  enum class Outcome { NotStarted, Refused, Granted };
  Outcome check(const RunResult& r, size_t calls, const std::string& what, bool started = true) {
    SCOPED_TRACE(what);
    const auto records = syslog->drain();
    const size_t granted = lines(readAll(service)).size() - calls;
    // The dynamic loader could not map the C library or set up the first
    // thread (status 127, which the launcher never gives); or, under a lower
    // limit than any run has started with, the kernel could not map the
    // program once it had dropped the caller's image (SIGSEGV, nothing said):
    // nothing of the launcher ran.
    const bool silent = r.out.empty() && r.err.empty() && records.empty();
    if (r.status == 127 || (!started && silent && r.status == 128 + SIGSEGV)) return Outcome::NotStarted;
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.out << r.err;
    for (const auto& text : {r.out, r.err})
      EXPECT_EQ(text.find("{}"), std::string::npos) << "a placeholder in place of a value: " << text;
    for (const auto& rec : records) EXPECT_EQ(rec.find("{}"), std::string::npos) << rec;
    if (r.status == 0) {
      expectEach(ownMessages(records), grantedRecords("(handshake_child|lift_limit)"));
      EXPECT_EQ(granted, 1u);
      EXPECT_TRUE(toldReady());
      EXPECT_EQ(auditRecords(records).size(), 2u);
      return Outcome::Granted;
    }
    EXPECT_EQ(granted, 0u) << "a grant in a refused run";
    EXPECT_FALSE(r.out.empty() && r.err.empty()) << "a refused run that says nothing";
    if (::access(pidFile.c_str(), F_OK) == 0) {
      EXPECT_TRUE(gone(childPid()));
    }
    return Outcome::Refused;
  }

  const std::string stub = kSanitized ? "" : sb.installFixture("lift_limit");
};

}  // namespace

// The memory limit set before the start, over a range that runs from a
// launcher that cannot start, through one that fails at one step or another,
// to one that has all it needs: with arguments of the usual size, and with
// eight of 100 kB, whose record of the start is longer than a record may be.
using HostileCallerSlow = HostileCaller;
TEST_F(HostileCallerSlow, AMemoryLimitSetBeforeTheStartNeverThinsTheRecord) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' runtime reserves more address space than any limit here";
  for (int padding : {0, 8}) {
    SCOPED_TRACE(padding ? "eight 100 kB arguments" : "arguments of the usual size");
    // The launcher starts the stub that lifts the limit for the child.
    std::vector<std::string> a = grantArgs(kGroup, padding);
    a[3] = stub;
    int seen[3] = {0, 0, 0};
    for (rlim_t limit = 2 * kMiB; limit <= 24 * kMiB; limit += 128 * kKiB) {
      fresh();
      freshSyslog();
      RunOptions opts = caller();
      opts.addressSpace = limit;
      const size_t calls = lines(readAll(service)).size();
      auto r = runLauncher(a, opts);
      const bool started = seen[static_cast<int>(Outcome::Refused)] + seen[static_cast<int>(Outcome::Granted)] > 0;
      ++seen[static_cast<int>(check(r, calls, "limit " + std::to_string(limit / kKiB) + " KiB", started))];
    }
    // The range holds refused runs, and runs that got all they needed: with
    // the usual arguments these are granted; the long ones' record of the
    // start cannot be whole, so those are refused before the group step.
    EXPECT_GT(seen[static_cast<int>(Outcome::Refused)], 0);
    if (padding == 0) {
      EXPECT_GT(seen[static_cast<int>(Outcome::Granted)], 0);
    } else {
      EXPECT_EQ(seen[static_cast<int>(Outcome::Granted)], 0);
    }
  }
}

// The stack limit set before the start, soft alone or hard as well, from the
// least under which the kernel starts a program on every try (below 16 KiB
// it may not, depending on where it places the stack) to one under which it
// gives the launcher all the stack it needs: the launcher takes what it
// needs first, or refuses, and never dies of a signal halfway.
TEST_F(HostileCaller, AStackLimitSetBeforeTheStartNeverEndsTheRunBySignal) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' runtime needs more stack than these limits";
  std::vector<std::string> a = grantArgs(kGroup);
  a[3] = stub;
  int seen[3] = {0, 0, 0};
  for (rlim_t soft = 16 * kKiB; soft <= 128 * kKiB; soft += 8 * kKiB) {
    for (bool hardToo : {false, true}) {
      fresh();
      freshSyslog();
      RunOptions opts = caller();
      opts.program = "/usr/bin/prlimit";
      std::vector<std::string> run = {"--stack=" + std::to_string(soft) + ":" + (hardToo ? std::to_string(soft) : "unlimited"),
                                      capLauncher};
      run.insert(run.end(), a.begin(), a.end());
      const size_t calls = lines(readAll(service)).size();
      auto r = runLauncher(run, opts);
      ++seen[static_cast<int>(check(r, calls, "stack " + std::to_string(soft / kKiB) + " KiB" + (hardToo ? ", hard too" : "")))];
    }
  }
  EXPECT_GT(seen[static_cast<int>(Outcome::Refused)], 0);
  EXPECT_GT(seen[static_cast<int>(Outcome::Granted)], 0);
}

// The caller holds the launcher on its full console pipe at the first line
// it shows (the start-up message taken, right before the group step) and
// lowers the launcher's memory limit to what it has mapped then, and a
// little more; once the pipe drains, the run goes on under that limit. With
// the usual group list the step needs no more memory than the launcher
// holds; with twenty thousand names it needs much more.
TEST_F(HostileCaller, AMemoryLimitLoweredOnTheRunningLauncherNeverThinsTheRecord) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' runtime reserves more address space than any limit here";
  sb.addGroup("plain", 4300);
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "plain,";
  many += kGroup;
  for (const std::string& group : {std::string(kGroup), many}) {
    SCOPED_TRACE(group == kGroup ? "one group" : "twenty thousand groups");
    int seen[3] = {0, 0, 0};
    for (rlim_t room = 0; room <= 2 * kMiB; room += 128 * kKiB) {
      fresh();
      freshSyslog();
      RunOptions opts = caller();
      bool lowered = false;
      opts.whileStdoutFull = [&](pid_t launcher) {
        const rlim_t mapped = mappedBytes(launcher);
        lowered = mapped > 0 && setCallersLimit(launcher, RLIMIT_AS, mapped + room);
      };
      const size_t calls = lines(readAll(service)).size();
      auto r = runLauncher(grantArgs(group), opts);
      EXPECT_TRUE(lowered) << "the caller could not lower the launcher's limit";
      ++seen[static_cast<int>(check(r, calls, "room " + std::to_string(room / kKiB) + " KiB"))];
    }
    // One group: granted, whatever the room. Twenty thousand: refused.
    EXPECT_EQ(seen[static_cast<int>(group == kGroup ? Outcome::Granted : Outcome::Refused)], 17);
  }
}

// A group list longer than a record may be, with the group that matters
// last: no record of the run names it whole, so the launcher never sets it.
// It refuses before the group step, kills the child and says why.
TEST_F(HostileCaller, AGroupHiddenPastTheRecordsBoundIsNeverSet) {
  sb.addGroup("plain", 4300);
  freshSyslog();
  std::string group;
  for (int i = 0; i < 2100; ++i) group += "plain,";
  group += kGroup;
  auto r = runLauncher(grantArgs(group), caller());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string refusal = support::recordsNotTaken(support::kRecordTooLong);
  // Long lines are matched by their ends: a pattern engine that recurses per
  // character would run out of stack on the whole.
  const auto console = texts(r.out);
  ASSERT_EQ(console.size(), 3u) << r.out;
  EXPECT_EQ(console[0], support::kMessageTakenLine);
  EXPECT_TRUE(console[1].starts_with("<info> " + support::kGroupIdsHead + "[4300 4300 ")) << console[1].substr(0, 100);
  EXPECT_TRUE(console[1].ends_with(" 4300 4242]")) << console[1].substr(console[1].size() - 100);
  EXPECT_TRUE(console[2].starts_with("<warning> " + support::kGroupStepFailedHead + "plain,plain,"))
      << console[2].substr(0, 100);
  EXPECT_TRUE(console[2].ends_with(",granters: " + refusal)) << console[2].substr(console[2].size() - 200);
  // The record of the run's end names the group value too, and is cut as well.
  expectLines(r.err, {R"(main\.cpp:\d+: <warning> )" + quote(refusal),
                      R"(main\.cpp:\d+: <warning> )" + quote(support::endRecordNotWhole(support::kRecordTooLong))});
  EXPECT_TRUE(gone(childPid()));
  EXPECT_EQ(readAll(service), "");
  // The records that name the groups arrived, cut and marked.
  const auto own = ownRecords(syslog->drain());
  EXPECT_GE(std::count_if(own.begin(), own.end(),
                          [&](const auto& rec) { return rec.ends_with(support::kCutMark + "\n"); }),
            2);
}

// The caller stops and continues the launcher while its connect to the bus
// waits (the bus's queue of pending connections is full): the connect, which
// waits under a bound, is interrupted, and is made again within that bound;
// once the bus takes it, the run goes on to its end.
TEST_F(HostileCaller, ABusConnectStoppedAndContinuedIsMadeAgain) {
  freshSyslog();
  const std::string real = "/run/dbus/real_bus_socket";
  ASSERT_EQ(::rename(kBusSocket, real.c_str()), 0);
  HeldBus held(kBusSocket, real, kNobody, kNogroup);
  ::chmod(kBusSocket, 0666);  // as the bus's own socket is, for the ordinary user
  bool interrupted = false;
  std::thread caller;
  RunOptions opts = this->caller();
  opts.whileStdoutFull = [&](pid_t launcher) {
    caller = std::thread([&, launcher] {
      if (!support::waitUntil([&] { return inCall(launcher, SYS_connect); }, std::chrono::seconds(10))) return;
      ::kill(launcher, SIGSTOP);
      if (!support::waitUntil([&] { return processState(launcher) == 'T'; }, std::chrono::seconds(10))) return;
      ::kill(launcher, SIGCONT);
      interrupted = true;
      // Back in its connect, or gone: then the bus lets it through.
      support::waitUntil([&] { return processState(launcher) == '\0' || inCall(launcher, SYS_connect); },
                         std::chrono::seconds(10));
      held.release();
    });
  };
  auto r = runLauncher(args(kGroup, {"--message", startMessage({}), "--notify-out", notifyOut}), opts);
  caller.join();
  EXPECT_TRUE(interrupted) << "the launcher was never seen in its connect";
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expectTexts(r.out, {support::kMessageTakenLine, support::groupIdsLinePattern(support::idsEndingIn(kGid))});
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(toldReady());
}
