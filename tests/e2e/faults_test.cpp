// Faults around a run of the real launcher: closed or broken standard
// descriptors, children that die, write late or close their end, a bus that
// refuses, stalls or dies mid-call, a system log that goes away, huge group
// entries and a working directory that no longer exists. Each shows its
// outcome and that nothing is left behind.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "harness.hpp"
#include "launcher_run.hpp"
#include "support/fake_bus.hpp"
#include "support/launcher_texts.hpp"
#include "support/socket.hpp"
#include "support/socket_peer.hpp"
#include "support/stream_log.hpp"
#include "support/wait.hpp"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

const char* kGroup = "faultgrp";
const gid_t kGid = 4444;
const std::string kNoBus = "<warning> " + quote(support::kNoBusWarning);

// A message naming the bus connection the child holds (run the child with --bus).
std::string message(const std::vector<std::string>& dests) { return startMessage(dests, kOwnName); }

// Unique names differ from run to run; compare runs with them masked.
std::vector<std::string> masked(std::vector<std::string> v) {
  static const std::regex name(":1\\.[0-9]+");
  for (auto& s : v) s = std::regex_replace(s, name, ":1.N");
  return v;
}

// Console lines without their level tag: what the records must carry.
std::vector<std::string> consoleMessages(const std::string& out) {
  std::vector<std::string> v;
  for (auto& l : lines(out)) v.push_back(l.substr(l.find(' ') + 1));
  return v;
}

// The messages of the records a system-log daemon has queued.
std::vector<std::string> drainMessages(support::DatagramReceiver& log) { return ownMessages(log.drain()); }

// Stands between the launcher and the real bus daemon and forwards both ways.
// When the daemon's reply to the launcher's first SetAllowCaller comes, the
// bus goes away right after it: the launcher is stopped, the reply and then
// the end of the connection are put into its socket, and only then does it
// go on. So the reply and the end of file are both there before it can send
// anything more, on every run.
class BusCutAfterFirstGrant final : public support::SocketPeer {
 public:
  explicit BusCutAfterFirstGrant(const std::string& path) : SocketPeer(support::bindUnix(SOCK_STREAM, path), path) {
    start();
  }
  ~BusCutAfterFirstGrant() override { stop(); }
  std::string address() const { return "unix:path=" + path(); }
  // Once the launcher has gone: whether the cut was made as planned.
  bool cut() {
    join();
    return cut_;
  }

 private:
  // The daemon sees this proxy, not the launcher, behind the launcher's
  // connection: its answer about that connection's process is given as a
  // direct connection would have had it (the launcher's id), so that the
  // launcher's check of how the bus counts ids passes.
  static std::string asIfDirect(const std::string& frame, pid_t launcher) {
    DBusMessage* m = dbus_message_demarshal(frame.data(), static_cast<int>(frame.size()), nullptr);
    if (!m) return frame;
    std::string out = frame;
    DBusMessageIter it, dict;
    if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_RETURN && dbus_message_has_signature(m, "a{sv}") &&
        dbus_message_iter_init(m, &it)) {
      dbus_message_iter_recurse(&it, &dict);
      for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
        DBusMessageIter entry, value;
        const char* key = nullptr;
        dbus_message_iter_recurse(&dict, &entry);
        dbus_message_iter_get_basic(&entry, &key);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &value);
        dbus_uint32_t pid = 0;
        if (std::strcmp(key, "ProcessID") != 0 || dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_UINT32) continue;
        dbus_message_iter_get_basic(&value, &pid);
        if (static_cast<pid_t>(pid) != ::getpid()) break;
        support::MessagePtr direct(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
        dbus_message_set_reply_serial(direct.get(), dbus_message_get_reply_serial(m));
        dbus_message_set_sender(direct.get(), dbus_message_get_sender(m));
        dbus_message_set_destination(direct.get(), dbus_message_get_destination(m));
        support::appendCredentials(direct.get(), {.userId = 0, .processId = static_cast<uint32_t>(launcher)});
        out = support::Peer::bytesOf(direct.get(), dbus_message_get_serial(m));
        break;
      }
    }
    dbus_message_unref(m);
    return out;
  }

  // Whole messages at the front of a stream once its binary part has begun.
  static std::vector<std::string> frames(std::string& buf) {
    std::vector<std::string> out;
    while (buf.size() >= 16) {
      int n = dbus_message_demarshal_bytes_needed(buf.data(), static_cast<int>(buf.size()));
      if (n <= 0 || static_cast<size_t>(n) > buf.size()) break;
      out.push_back(buf.substr(0, static_cast<size_t>(n)));
      buf.erase(0, static_cast<size_t>(n));
    }
    return out;
  }

  void serve() override {
    sentrun::UniqueFd client = accept(20s);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (!client.valid() || ::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
    sentrun::UniqueFd daemon = support::connectUnix(kBusSocket);
    if (!daemon.valid()) return;

    std::string fromClient, fromDaemon;
    bool begun = false;
    uint32_t grantSerial = 0;
    char buf[65536];
    while (true) {
      pollfd p[2] = {{client.get(), POLLIN, 0}, {daemon.get(), POLLIN, 0}};
      if (::poll(p, 2, 30000) <= 0) break;
      if (p[0].revents) {
        ssize_t n = ::read(client.get(), buf, sizeof buf);
        if (n <= 0) break;
        (void)!::send(daemon.get(), buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        fromClient.append(buf, static_cast<size_t>(n));
        if (!begun) {
          // Everything up to the client's BEGIN is the line-based authentication;
          // the daemon has said all it says there, so both sides are binary now.
          auto at = fromClient.find("BEGIN\r\n");
          if (at == std::string::npos) continue;
          fromClient.erase(0, at + 7);
          begun = true;
        }
        for (auto& f : frames(fromClient)) {
          DBusMessage* m = dbus_message_demarshal(f.data(), static_cast<int>(f.size()), nullptr);
          if (!m) continue;
          const char* member = dbus_message_get_member(m);
          if (grantSerial == 0 && member && std::strcmp(member, "SetAllowCaller") == 0) grantSerial = dbus_message_get_serial(m);
          dbus_message_unref(m);
        }
      }
      if (p[1].revents) {
        ssize_t n = ::read(daemon.get(), buf, sizeof buf);
        if (n <= 0) break;
        if (!begun) {
          (void)!::send(client.get(), buf, static_cast<size_t>(n), MSG_NOSIGNAL);
          continue;
        }
        fromDaemon.append(buf, static_cast<size_t>(n));
        for (auto& f : frames(fromDaemon)) {
          DBusMessage* m = dbus_message_demarshal(f.data(), static_cast<int>(f.size()), nullptr);
          bool isGrantReply = m && grantSerial != 0 && dbus_message_get_reply_serial(m) == grantSerial;
          if (m) dbus_message_unref(m);
          if (!isGrantReply) {
            std::string out = asIfDirect(f, cred.pid);
            (void)!::send(client.get(), out.data(), out.size(), MSG_NOSIGNAL);
            continue;
          }
          ::kill(cred.pid, SIGSTOP);
          cut_ = support::waitUntil([&] { return processState(cred.pid) == 'T'; }, 2s, 1ms);
          (void)!::send(client.get(), f.data(), f.size(), MSG_NOSIGNAL);
          client.reset();
          daemon.reset();
          ::kill(cred.pid, SIGCONT);
          return;
        }
      }
    }
  }

  bool cut_ = false;
};

struct Faults : LauncherTest {
  Faults() { sb.addGroup(kGroup, kGid); }
};
using FaultsSlow = Faults;

}  // namespace

// A caller may hand the launcher closed standard descriptors. The launcher's
// pipes and sockets must not take their numbers: its console lines would land
// in the child's notification pipe, on the bus or in the system log.
TEST_F(Faults, ClosedStandardDescriptors) {
  sb.startBus();
  auto rec = sb.startService("org.example.A");
  const auto msg = message({dest("org.example.A", "/a", "org.example.A")});
  const std::vector<std::string> childArgs = {"--report", report, "--notify-out", notifyOut, "--bus", "0", "--message", msg};
  const RunOptions base{.env = {"KVZ_DEBUG=1"}};

  std::vector<std::string> expected;  // the messages of a run with all three open
  {
    support::DatagramReceiver log("/dev/log");
    fresh();
    auto r = runLauncher(args(kGroup, childArgs), base);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectTexts(r.out, {"<debug> " + support::startingWith(support::kStartedCommandHead),
                        "<debug> " + support::startupMessage(".*", support::Form::kPattern),
                        support::kMessageTakenLine, "<debug> " + support::groupsAsked(kGroup, support::Form::kPattern),
                        support::groupIdsLinePattern(support::idsEndingIn(4444)),
                        "<debug> " + quote(support::grantCall("org.example.A"))});
    expected = masked(consoleMessages(r.out));
    EXPECT_EQ(masked(drainMessages(log)), expected);
  }

  const std::vector<std::vector<int>> cases = {{0}, {1}, {2}, {0, 1, 2}};
  size_t calls = 1;
  for (const auto& closed : cases) {
    SCOPED_TRACE("closed " + ::testing::PrintToString(closed));
    support::DatagramReceiver log("/dev/log");
    fresh();
    RunOptions opts = base;
    opts.closed = closed;
    auto r = runLauncher(args(kGroup, childArgs), opts);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    bool outClosed = std::find(closed.begin(), closed.end(), 1) != closed.end();
    EXPECT_EQ(r.out.empty(), outClosed) << r.out;
    if (!outClosed) {
      EXPECT_EQ(masked(consoleMessages(r.out)), expected);
    }
    EXPECT_EQ(r.err, "");
    // Every record is one of the launcher's messages, none is a console line.
    EXPECT_EQ(masked(drainMessages(log)), expected);
    // The grant went over an intact bus connection, and the child read
    // exactly the readiness message from an intact pipe.
    EXPECT_EQ(lines(readAll(rec)).size(), ++calls);
    EXPECT_TRUE(toldReady());
    // The child's table is still exactly 0 to 4.
    expectEach(childReport().fds, kChildDescriptors);
  }
}

// Lines to a standard output (and error) whose reader has gone are dropped;
// the launcher ignores SIGPIPE for itself and finishes its run.
TEST_F(Faults, BrokenStandardOutputAndError) {
  sb.startBus();
  auto rec = sb.startService("org.example.A");
  const auto msg = message({dest("org.example.A", "/a", "org.example.A")});
  struct {
    const char* name;
    std::string program;
    std::vector<std::string> prefix;
    std::string err;
  } cases[] = {
      // No system log: the complaint still reaches standard error.
      {"output", kLauncher, {}, support::syslogComplaintPattern()},
      // Standard error on the same broken pipe: the complaint is lost too.
      {"output and error", "/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&1", kLauncher}, ""},
  };
  size_t calls = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    auto a = c.prefix;
    auto rest = args(kGroup, {"--notify-out", notifyOut, "--bus", "0", "--message", msg});
    a.insert(a.end(), rest.begin(), rest.end());
    auto r = runLauncher(a, {.env = {"KVZ_DEBUG=1"}, .brokenStdout = true, .program = c.program});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
    EXPECT_EQ(lines(readAll(rec)).size(), ++calls);
    EXPECT_TRUE(toldReady());
    EXPECT_TRUE(processAlive(childPid()));
  }
}

// After a good start-up message the child's own fate does not matter to the
// notification: a child that is already gone is still notified (the launcher
// holds the read end, so the write cannot fail), and the run ends with status
// 0. The launcher's bus holds its answer to Hello until the child has ended,
// so that the child is gone before the notification on every run. (A child
// that is gone has given up its bus connection with it, so it lists nothing
// to grant here, and the launcher asks the bus nothing more.)
TEST_F(Faults, ChildThatIsGoneBeforeTheNotificationIsStillNotified) {
  bool endedFirst = false;
  std::vector<std::string> asked;  // the members of the launcher's calls after Hello
  support::FakeServer bus(sb.scratch() + "/gated_bus", [&](support::Peer& p) {
    if (!p.acceptAuth()) return;
    support::MessagePtr hello = p.message();
    if (!hello) return;
    // The launcher never reaps its child: once it has ended it is a zombie.
    const pid_t pid = childPid();
    endedFirst = pid > 0 && support::waitUntil([&] { return processState(pid) == 'Z'; }, 10s);
    support::MessagePtr reply = support::Peer::busReturn(hello.get());
    const char* name = ":1.50";
    dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    p.sendMessage(reply.get());
    while (support::MessagePtr m = p.message()) {
      const char* member = dbus_message_get_member(m.get());
      asked.push_back(member ? member : "-");
    }
  });
  auto r = runLauncher(args(kGroup, {"--message", startMessage({}), "--exit"}),
                       {.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // No warning at all: the notification write succeeded.
  expectTexts(r.out, {support::kMessageTakenLine, support::groupIdsLinePattern()});
  bus.stop();
  EXPECT_TRUE(endedFirst) << "the child had not ended when the launcher was let on to the notification";
  EXPECT_EQ(asked, std::vector<std::string>{});
}

// The same for a child that closed its descriptor 4 (before it wrote its
// message): it is notified all the same, its connection granted, and it
// runs on.
TEST_F(Faults, ChildThatClosedItsEndIsStillNotified) {
  sb.startBus();
  auto rec = sb.startService("org.example.A");
  auto r = runLauncher(args(kGroup, {"--bus", "0", "--name-file", nameFile, "--message",
                                     message({dest("org.example.A", "/a", "org.example.A")}), "--close4"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // No warning at all: the notification write succeeded.
  expectTexts(r.out, {support::kMessageTakenLine, support::groupIdsLinePattern()});
  auto got = lines(readAll(rec));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.back().rfind("/a org.example.A SetAllowCaller " + childName() + " ", 0), 0u) << got.back();
  EXPECT_TRUE(processAlive(childPid()));
}

// The capabilities are given up once the groups are set. A drop that the
// system refuses ends the run with a text of its own, not the group step's
// (whose groups were set); the child is killed before any bus is reached.
TEST_F(Faults, ACapabilityDropThatFailsIsReportedAsItself) {
  support::FakeServer bus(kBusSocket, [](support::Peer&) {}, support::FakeServer::kEvery);
  auto r = runLauncher(args(kGroup), {.capabilityDropFails = true});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  expectTexts(r.out, {support::kMessageTakenLine, support::groupIdsLinePattern(),
                      "<warning> " + quote(support::capabilityStepFailed("drop", "operation not permitted"))});
  EXPECT_TRUE(gone(childPid()));
  EXPECT_EQ(bus.connectionsMade(), 0u);
}

// A message that comes after the five seconds comes too late: the child is
// killed at the bound, long before it would write, and nothing is granted.
TEST_F(FaultsSlow, ChildThatWritesLateIsKilledAtTheBound) {
  sb.startBus();
  auto rec = sb.startService("org.example.A");
  auto r = runLauncher(args(kGroup, {"--delay-ms", "15000", "--message", message({dest("org.example.A", "/a", "org.example.A")}),
                             "--notify-out", notifyOut}));
  EXPECT_EQ(r.status, 1);
  expectTexts(r.out, {"<warning> " + quote(support::kStartupTimeout)});
  EXPECT_GE(r.seconds, 5.0);
  EXPECT_LT(r.seconds, 15.0);
  EXPECT_TRUE(gone(childPid()));
  EXPECT_EQ(readAll(rec), "");
  EXPECT_FALSE(waitForPath(notifyOut, std::chrono::milliseconds(10)));
}

// A bus socket that cannot be used ends the run before any grant: the
// connection error is the warning, the child is killed, status 1.
TEST_F(Faults, BusThatRefusesTheConnection) {
  struct {
    const char* name;
    std::function<std::unique_ptr<support::FakeServer>()> setUp;
    std::string warning;
  } cases[] = {
      {"stale socket",
       [] {
         support::bindUnix(SOCK_STREAM, kBusSocket);  // bound and closed: nobody listening any more
         return nullptr;
       },
       "<warning> " + quote(support::cannotDialSystemBus("connect: connection refused"))},
      {"closes at once",
       [] {
         return std::make_unique<support::FakeServer>(kBusSocket, [](support::Peer&) {}, support::FakeServer::kEvery);
       },
       "<warning> (EOF|read: connection reset by peer|write: broken pipe)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    auto bus = c.setUp();
    auto r = runLauncher(args(kGroup, {}));
    EXPECT_EQ(r.status, 1);
    expectTexts(r.out, {support::kMessageTakenLine, support::groupIdsLinePattern(), c.warning});
    EXPECT_TRUE(gone(childPid()));
    if (bus) {
      EXPECT_EQ(bus->connectionsMade(), 1u);
    }
    ::unlink(kBusSocket);
  }
}

// The one slow bus scenario: a bus that accepts and authenticates but never
// answers Hello. The set-up has a bound of its own, so the launcher gives up,
// kills the child and ends with status 1 instead of waiting for ever.
TEST_F(FaultsSlow, BusThatNeverAnswersHelloIsGivenUp) {
  std::string sent;  // what the launcher sent after its BEGIN
  support::FakeServer bus(kBusSocket, [&](support::Peer& p) {
    if (p.acceptAuth()) sent = p.rest();
  });
  auto r = runLauncher(args(kGroup, {}), {.timeout = std::chrono::seconds(60)});
  EXPECT_EQ(r.status, 1);
  expectTexts(r.out, {support::kMessageTakenLine, support::groupIdsLinePattern(),
                      "<warning> " + quote(support::replyTimedOut("org.freedesktop.DBus.Hello"))});
  EXPECT_GE(r.seconds, 20.0);
  EXPECT_LT(r.seconds, 45.0);
  EXPECT_TRUE(gone(childPid()));
  bus.stop();
  EXPECT_NE(sent.find("Hello"), std::string::npos);
}

// The bus dies while a grant waits for its reply: that grant reports the read
// error, every later one finds the connection closed, and the child is still
// notified; status 0.
TEST_F(Faults, BusThatDiesDuringAGrant) {
  sb.startBus();
  auto recA = sb.startService("org.example.A", {"--hang-path", "/hang"});
  auto recB = sb.startService("org.example.B");
  const auto msg = message({dest("org.example.A", "/a", "org.example.A"), dest("org.example.A", "/hang", "org.example.A"),
                            dest("org.example.A", "/a", "org.example.A"), dest("org.example.B", "/b", "org.example.B")});
  pid_t daemon = ownChild("/usr/bin/dbus-daemon");
  ASSERT_GT(daemon, 0);
  std::thread killer([&] {
    if (waitForText(recA, "/hang ")) ::kill(daemon, SIGKILL);
  });
  auto r = runLauncher(args(kGroup, {"--bus", "0", "--message", msg, "--notify-out", notifyOut}));
  killer.join();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expectTexts(r.out, {support::kMessageTakenLine, support::groupIdsLinePattern(),
                      "<warning> (EOF|read: connection reset by peer)",
                      "<warning> " + quote(support::kConnectionClosed),
                      "<warning> " + quote(support::kConnectionClosed)});
  auto calls = lines(readAll(recA));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].rfind("/hang ", 0), 0u);
  EXPECT_EQ(readAll(recB), "");
  EXPECT_TRUE(toldReady());
  EXPECT_TRUE(processAlive(childPid()));
}

// The bus goes away right after it answers a grant: the next call finds the
// connection gone before it sends anything, so it and every later one fail
// as closed, and the child is still notified. The same lines on every run.
TEST_F(Faults, BusGoneRightAfterAReply) {
  sb.startBus();
  auto rec = sb.startService("org.example.A");
  const auto msg = message({dest("org.example.A", "/a", "org.example.A"), dest("org.example.A", "/b", "org.example.A"),
                            dest("org.example.A", "/c", "org.example.A")});
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    fresh();
    BusCutAfterFirstGrant bus(sb.scratch() + "/cut_bus");
    auto r = runLauncher(args(kGroup, {"--bus", "0", "--bus-address", std::string("unix:path=") + kBusSocket, "--message", msg,
                               "--notify-out", notifyOut}),
                         {.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()}});
    ASSERT_TRUE(bus.cut()) << r.out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expectTexts(r.out, {support::kMessageTakenLine, support::groupIdsLinePattern(),
                        "<warning> " + quote(support::kConnectionClosed),
                        "<warning> " + quote(support::kConnectionClosed)});
    auto calls = lines(readAll(rec));
    ASSERT_EQ(calls.size(), static_cast<size_t>(run) + 1);
    EXPECT_EQ(calls.back().rfind("/a ", 0), 0u) << calls.back();
    EXPECT_TRUE(toldReady());
  }
}

// A service whose reply to SetAllowCaller carries a descriptor: the reply is
// taken like any other (no wait for a reply that has come) and the
// descriptor closed; the next grant follows at once.
TEST_F(Faults, AGrantReplyThatCarriesADescriptorIsTakenAtOnce) {
  sb.startBus();
  auto rec = sb.startService("org.example.A", {"--fd-path", "/fd"});
  const auto msg = message({dest("org.example.A", "/fd", "org.example.A"), dest("org.example.A", "/a", "org.example.A")});
  auto r = runLauncher(args(kGroup, {"--bus", "0", "--bus-address", std::string("unix:path=") + kBusSocket, "--message", msg,
                             "--notify-out", notifyOut}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expectTexts(r.out, {support::kMessageTakenLine, support::groupIdsLinePattern()});
  auto calls = lines(readAll(rec));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].rfind("/fd ", 0), 0u) << calls[0];
  EXPECT_EQ(calls[1].rfind("/a ", 0), 0u) << calls[1];
  EXPECT_TRUE(toldReady());
}

// The system-log daemon drops the launcher's stream connection mid-run. A
// write to it then fails (no SIGPIPE death); one reconnection follows. When
// the daemon is gone for good the rest of the records are lost; when it takes
// a new connection they all arrive there. The console and the run are unchanged.
TEST_F(Faults, SystemLogThatGoesAwayMidRun) {
  sb.startBus();
  for (bool acceptAgain : {false, true}) {
    SCOPED_TRACE(acceptAgain ? "daemon takes a new connection" : "daemon gone");
    fresh();
    const std::string dropped = sb.scratch() + "/dropped";
    ::unlink(dropped.c_str());
    // It drops the launcher's connection after the first two records (the
    // audit record of the start, then the launcher's first line); `dropped`
    // says so once the connection is closed (and, when the daemon goes for
    // good, its socket removed).
    support::StreamLogDaemon log("/dev/log", acceptAgain ? support::StreamLogDaemon::Drop::HangUp
                                                         : support::StreamLogDaemon::Drop::GoAway,
                                 [&] { Sandbox::writeFile(dropped, ""); }, 2);
    // The launcher logs the child's start, then waits for it: the daemon
    // drops the connection in that pause, and only then does the child write.
    auto r = runLauncher(args(kGroup, {"--wait-for", dropped, "--notify-out", notifyOut}), {.env = {"KVZ_DEBUG=1"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    expectTexts(r.out, {"<debug> " + support::startingWith(support::kStartedCommandHead),
                        "<debug> " + support::startupMessage(".*", support::Form::kPattern),
                        support::kMessageTakenLine, "<debug> " + support::groupsAsked(kGroup, support::Form::kPattern),
                        support::groupIdsLinePattern()});
    EXPECT_TRUE(toldReady());
    auto console = consoleMessages(r.out);
    // The messages the first connection carried, and those of the second.
    const auto connections = log.finish(acceptAgain ? 2 : 1);
    std::vector<std::vector<std::string>> carried(2);
    for (size_t i = 0; i < connections.size() && i < carried.size(); ++i)
      for (const auto& record : ownRecords(support::splitRecords(connections[i])))
        carried[i].push_back(recordMessage(record));
    EXPECT_EQ(connections.size(), acceptAgain ? 2u : 1u);
    EXPECT_EQ(carried[0], std::vector<std::string>(console.begin(), console.begin() + 1));
    const std::vector<std::string> later(console.begin() + 1, console.end());
    EXPECT_EQ(carried[1], acceptAgain ? later : std::vector<std::string>{});
  }
}

// The group lookup grows its buffer by doubling up to 1 MiB: an entry that
// needs more is an error that kills the child; a large one below it works.
TEST_F(Faults, GroupEntriesWithHugeMemberLists) {
  const std::string original = readAll("/etc/group");
  auto members = [](size_t bytes) {
    std::string m;
    for (int i = 0; m.size() < bytes; ++i) m += (m.empty() ? "" : ",") + ("u" + std::to_string(100000 + i));
    return m;
  };
  struct {
    std::string name;
    size_t bytes;
    std::vector<std::string> patterns;
  } cases[] = {
      {"widegrp", 200 * 1024, {support::kMessageTakenLine, support::groupIdsLinePattern(support::idsEndingIn(4401)), kNoBus}},
      {"hugegrp", (1 << 20) + 64 * 1024,
       {support::kMessageTakenLine,
        "<warning> " + quote(support::groupStepFailed(
                           "hugegrp", support::groupLookupFailed(
                                          "hugegrp", "user: lookup groupname hugegrp: internal buffer exceeds 1048576 bytes")))}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    std::ofstream("/etc/group", std::ios::trunc) << original;
    sb.addGroup(c.name, 4401, members(c.bytes));
    auto r = runLauncher(args(c.name));
    EXPECT_EQ(r.status, 1);
    expectTexts(r.out, c.patterns);
    EXPECT_TRUE(gone(childPid()));
  }
  std::ofstream("/etc/group", std::ios::trunc) << original;
}

// A relative command path is resolved against the working directory; when
// that directory was removed, nothing under it can be found, and a path that
// still resolves (through "..") cannot be made absolute: both are refused.
// An absolute path does not depend on it.
TEST_F(Faults, WorkingDirectoryThatWasRemoved) {
  const std::string sub = std::string(kKavrin) + "/sub";
  struct {
    std::string command;
    std::vector<std::string> patterns;
  } cases[] = {
      {"x", {"<warning> lstat x: no such file or directory", "<warning> " + quote(support::notAdmitted("x"))}},
      {"../handshake_child",
       {"<warning> getcwd: no such file or directory",
        "<warning> " + quote(support::notAdmitted("../handshake_child"))}},
      {child, {support::kMessageTakenLine, support::groupIdsLinePattern(), kNoBus}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    fresh();
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    // The shell enters the directory, removes it and becomes the launcher.
    auto r = runLauncher({"-c", "rmdir " + sub + " && exec \"$0\" \"$@\"", kLauncher, "--group", kGroup, "--",
                          c.command, "--pidfile", pidFile},
                         {.cwd = sub, .program = "/bin/sh"});
    EXPECT_EQ(r.status, 1) << r.err;
    expectTexts(r.out, c.patterns);
    struct stat st;
    EXPECT_NE(::stat(sub.c_str(), &st), 0) << "the directory was not removed";
    if (c.command == child) {
      EXPECT_TRUE(gone(childPid()));
    } else {
      EXPECT_FALSE(waitForPath(pidFile, std::chrono::milliseconds(10))) << "a child was started";
    }
  }
}
