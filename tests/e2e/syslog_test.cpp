// The launcher's records in the system log: which local socket it finds, the
// bytes that reach the daemon, an unreachable system log, a daemon restart,
// and a real rsyslogd reading them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <regex>
#include <thread>

#include "harness.hpp"
#include "launcher_run.hpp"
#include "support/dates.hpp"
#include "support/launcher_texts.hpp"
#include "support/socket.hpp"
#include "support/stream_log.hpp"
#include "support/texts.hpp"
#include "support/wait.hpp"

using namespace e2e;
using namespace std::chrono_literals;
using support::DatagramReceiver;

namespace {

using support::StreamLogDaemon;

struct ConsoleLine {
  std::string pid, tag, body;
};

// A console line in the system-log style ("Mon D HH:MM:SS host sentrun[pid]: <tag> body").
const std::regex kConsoleLine(support::kConsoleDate + R"( \S* sentrun\[(\d+)\]: <([a-z]+)> (.*))");

std::vector<ConsoleLine> consoleLines(const std::string& out) {
  std::vector<ConsoleLine> lines;
  for (const auto& l : e2e::lines(out)) {
    std::smatch m;
    if (!std::regex_match(l, m, kConsoleLine)) {
      ADD_FAILURE() << "unexpected console line: " << l;
      continue;
    }
    lines.push_back({m[1], m[2], m[3]});
  }
  return lines;
}

int priorityOf(const std::string& tag) {
  if (tag == "warning") return 28;
  if (tag == "info") return 30;
  if (tag == "debug") return 31;
  return -1;
}

// The records must be the console's lines, one each, in the same order: the
// daemon priority for the tag, the time with a blank-padded day, the tag
// sentrun, the launcher's pid and the message with one line end.
void expectRecordsMatchConsole(const std::vector<std::string>& records, const std::string& out) {
  auto console = consoleLines(out);
  ASSERT_EQ(records.size(), console.size()) << out;
  ASSERT_FALSE(console.empty());
  static const std::regex time(support::kRecordDate);
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& c = console[i];
    std::string head = "<" + std::to_string(priorityOf(c.tag)) + ">";
    std::string tail = " sentrun[" + c.pid + "]: " + c.body + "\n";
    const std::string& r = records[i];
    ASSERT_GE(r.size(), head.size() + 15 + tail.size()) << r;
    EXPECT_EQ(r.substr(0, head.size()), head) << r;
    EXPECT_TRUE(std::regex_match(r.substr(head.size(), 15), time)) << r;
    EXPECT_EQ(r.substr(head.size() + 15), tail) << r;
  }
}

// A run that logs two warnings and stops before any child exists.
const std::vector<std::string> kRefusedPath = {"--", "/nonexistent/x"};

// The bytes a daemon writes escaped: the controls but the tab.
bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// How a daemon writes control bytes: '#' and three octal digits.
std::string octalEscaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (isControl(c)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "#%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

TEST(SystemLog, FindsTheDaemonAtEachLocalSocket) {
  struct Case {
    std::vector<std::pair<int, std::string>> listeners;  // socket type and path
    size_t receiver;                                     // which of them gets the records
  } cases[] = {
      {{{SOCK_DGRAM, "/dev/log"}}, 0},
      {{{SOCK_DGRAM, "/var/run/syslog"}}, 0},
      {{{SOCK_DGRAM, "/var/run/log"}}, 0},
      {{{SOCK_STREAM, "/dev/log"}}, 0},
      {{{SOCK_STREAM, "/var/run/syslog"}}, 0},
      {{{SOCK_STREAM, "/var/run/log"}}, 0},
      // Datagram sockets are tried at every path before any stream socket.
      {{{SOCK_STREAM, "/dev/log"}, {SOCK_DGRAM, "/var/run/log"}}, 1},
      // Paths in order within one kind.
      {{{SOCK_DGRAM, "/var/run/log"}, {SOCK_DGRAM, "/var/run/syslog"}, {SOCK_DGRAM, "/dev/log"}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listeners[c.receiver].second + (c.listeners[c.receiver].first == SOCK_DGRAM ? " datagram" : " stream"));
    Sandbox sb;
    ::unlink("/dev/log");  // only the listeners of this case
    std::vector<std::unique_ptr<DatagramReceiver>> dgrams;
    std::vector<std::unique_ptr<StreamLogDaemon>> streams;
    for (const auto& [type, path] : c.listeners) {
      if (type == SOCK_DGRAM) dgrams.push_back(std::make_unique<DatagramReceiver>(path));
      else streams.push_back(std::make_unique<StreamLogDaemon>(path));
    }
    auto r = runLauncher(kRefusedPath, {.env = {"KVZ_DEBUG_CONSOLE="}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");

    const auto& [type, path] = c.listeners[c.receiver];
    // The receiver is the last datagram daemon made, or the only stream one.
    std::vector<std::string> records;
    if (type == SOCK_DGRAM) {
      records = ownRecords(dgrams.back()->drain());
      for (size_t i = 0; i + 1 < dgrams.size(); ++i) EXPECT_TRUE(dgrams[i]->drain().empty());
    } else {
      records = ownRecords(support::splitRecords(streams.back()->finish().at(0)));
    }
    expectRecordsMatchConsole(records, r.out);
    if (type == SOCK_DGRAM) {
      for (auto& s : streams) EXPECT_FALSE(s->accepted());
    }
  }
}

TEST(SystemLog, PrioritiesOfARunThatReachesTheBus) {
  LauncherRun run;
  DatagramReceiver daemon("/dev/log");
  // No bus is running: the launcher logs debug and info lines up to the bus
  // connection, then its warning.
  auto r = run.run("root", {"--exit"}, {.env = {"KVZ_DEBUG=", "KVZ_DEBUG_CONSOLE="}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  auto records = ownRecords(daemon.drain());
  expectRecordsMatchConsole(records, r.out);
  std::set<std::string> priorities;
  for (const auto& rec : records) priorities.insert(rec.substr(0, 4));
  EXPECT_EQ(priorities, (std::set<std::string>{"<28>", "<30>", "<31>"}));
}

TEST(SystemLog, UnreachableIsReportedOnceAndNeverRetried) {
  LauncherRun run;
  const std::vector<std::string> args = run.args("root", {"--delay-ms", "500", "--exit"});
  const RunOptions opts{.env = {"KVZ_DEBUG="}};

  ::unlink("/dev/log");
  // Reference: the same run with a daemon present.
  std::string withDaemon;
  {
    DatagramReceiver daemon("/dev/log");
    auto r = runLauncher(args, opts);
    EXPECT_EQ(r.err, "");
    withDaemon = r.out;
    EXPECT_FALSE(daemon.drain().empty());
  }
  run.fresh();

  // No daemon when the logger is made; one appears while the child is being
  // waited for, and gets nothing.
  std::unique_ptr<DatagramReceiver> late;
  std::thread appear([&] {
    if (waitForPath(run.pidFile)) late = std::make_unique<DatagramReceiver>("/dev/log");
  });
  auto r = runLauncher(args, opts);
  appear.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_match(r.err, std::regex(support::syslogComplaintPattern()))) << r.err;
  EXPECT_EQ(r.out, withDaemon);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->drain().empty());

  // The complaint comes with any run, also one that prints only its usage.
  ::unlink("/dev/log");
  auto usage = runLauncher({});
  EXPECT_EQ(usage.status, 1);
  EXPECT_TRUE(std::regex_match(usage.err, std::regex(support::syslogComplaintPattern()))) << usage.err;
}

TEST(SystemLog, DaemonRestartBetweenTwoMessages) {
  LauncherRun run;
  auto first = std::make_unique<DatagramReceiver>("/dev/log");
  std::unique_ptr<DatagramReceiver> second;
  std::vector<std::string> records;
  // The launcher logs the child's start, then waits for it (the child delays
  // its message); in that pause the daemon is replaced by a new one.
  std::thread restart([&] {
    // The audit record of the start comes first, then the launcher's own.
    for (;;) {
      auto rec = first->next(20s);
      if (!rec) return;
      if (ownRecords({*rec}).empty()) continue;
      records.push_back(*rec);
      break;
    }
    first->stop();
    second = std::make_unique<DatagramReceiver>("/dev/log");
  });
  auto r = run.run("root", {"--delay-ms", "1500", "--exit"}, {.env = {"KVZ_DEBUG=", "KVZ_DEBUG_CONSOLE="}});
  restart.join();
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(second);
  auto rest = ownRecords(second->drain());
  EXPECT_GE(rest.size(), 2u);
  records.insert(records.end(), rest.begin(), rest.end());
  expectRecordsMatchConsole(records, r.out);
}

TEST(SystemLog, RsyslogFilesRecordsUnderDaemonWithTagAndPid) {
  if (::access("/usr/sbin/rsyslogd", X_OK) != 0) GTEST_SKIP() << "rsyslogd is not installed";
  Sandbox sb;
  const std::string dir = sb.scratch() + "/rsyslog";
  ::mkdir(dir.c_str(), 0755);
  const std::string logFile = dir + "/daemon.log";
  Sandbox::writeFile(dir + "/rsyslog.conf",
                     "global(workDirectory=\"" + dir + "\")\n"
                     "module(load=\"imuxsock\" SysSock.Use=\"on\" SysSock.Name=\"/dev/log\")\n"
                     "template(name=\"rec\" type=\"string\" string=\"%syslogfacility-text% "
                     "%syslogseverity-text% %programname% %procid% |%msg%|\\n\")\n"
                     "daemon.* action(type=\"omfile\" file=\"" + logFile + "\" template=\"rec\")\n");
  sb.spawn({"/usr/sbin/rsyslogd", "-n", "-f", dir + "/rsyslog.conf", "-i", dir + "/rsyslogd.pid"});
  ASSERT_TRUE(waitForPath("/dev/log"));

  auto r = runLauncher(kRefusedPath, {.env = {"KVZ_DEBUG_CONSOLE="}});
  EXPECT_EQ(r.err, "");
  auto console = consoleLines(r.out);
  ASSERT_EQ(console.size(), 2u) << r.out;

  const std::string filed =
      support::waitForFile(
          logFile, [&](const std::string& text) { return e2e::lines(text).size() >= console.size(); }, 10s)
          .value_or(readAll(logFile));
  auto got = e2e::lines(filed);
  ASSERT_EQ(got.size(), console.size()) << filed;
  for (size_t i = 0; i < got.size(); ++i)
    // rsyslog keeps the blank after the colon as part of the message.
    EXPECT_EQ(got[i], "daemon warning sentrun " + console[i].pid + " | " + console[i].body + "|");
}

// A command path is the caller's text and reaches the system log inside two
// warnings. On a stream, where a line feed ends a record, its line feed must
// not start a second record that claims to come from another program, and no
// control byte may reach whoever reads the log on a terminal. A datagram is
// one record whatever it holds, so there the path stays as it was written.
TEST(SystemLog, ControlBytesInACommandPathCannotForgeARecord) {
  const std::string forged = "<10>Dec 16 00:00:00 sshd[1]: Accepted password for root";
  const std::string path = "/tmp/x\n" + forged + "\x1b[2J";
  const std::vector<std::string> args = {"--", path};
  const RunOptions opts{.env = {"KVZ_DEBUG_CONSOLE="}};
  // One refused run: its console, and from there the launcher's pid and the
  // number of its messages (every message starts one line with the console's prefix).
  struct Refused {
    std::string out, pid;
    size_t messages = 0;
  };
  auto refusedRun = [&] {
    auto r = runLauncher(args, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    Refused run{r.out};
    for (const auto& l : e2e::lines(r.out)) {
      std::smatch m;
      if (std::regex_match(l, m, kConsoleLine) && m[2] == "warning") {
        run.pid = m[1];
        ++run.messages;
      }
    }
    return run;
  };
  Sandbox sb;
  ::unlink("/dev/log");

  // Datagrams: one per message, with the path verbatim, as before.
  std::vector<std::string> datagramMessages;
  {
    DatagramReceiver daemon("/dev/log");
    const Refused run = refusedRun();
    EXPECT_EQ(run.messages, 2u) << run.out;
    auto records = ownRecords(daemon.drain());
    ASSERT_EQ(records.size(), run.messages);
    const std::regex expected[] = {
        std::regex("[a-z_]+\\.cpp:\\d+: lstat " + quote(path) + ": no such file or directory"),
        std::regex("[a-z_]+\\.cpp:\\d+: " + quote(support::notAdmitted(path))),
    };
    for (size_t i = 0; i < records.size(); ++i) {
      datagramMessages.push_back(recordMessage(records[i], "28", run.pid));
      EXPECT_TRUE(std::regex_match(datagramMessages[i], expected[i])) << records[i];
    }
  }

  // A stream: one line per message, the same messages with their control
  // bytes escaped; no control byte but each record's final line feed.
  {
    StreamLogDaemon daemon("/dev/log");
    const Refused run = refusedRun();
    const std::string stream = daemon.finish().at(0);
    auto records = ownRecords(support::splitRecords(stream));
    ASSERT_EQ(records.size(), run.messages) << stream;
    ASSERT_EQ(records.size(), datagramMessages.size()) << stream;
    for (size_t i = 0; i < records.size(); ++i) {
      const std::string& rec = records[i];
      ASSERT_EQ(rec.back(), '\n') << rec;
      EXPECT_EQ(std::count_if(rec.begin(), rec.end() - 1, isControl), 0) << rec;
      EXPECT_EQ(recordMessage(rec, "28", run.pid), octalEscaped(datagramMessages[i]));
      EXPECT_NE(rec.find("/tmp/x#012" + forged + "#033[2J"), std::string::npos) << rec;
    }
  }
}

// A daemon that has stopped accepting, with its queue of pending connections
// full, would hold a connect without end: it counts as not reachable, and the
// next socket is tried.
TEST(SystemLog, StreamListenerThatNeverAcceptsIsNotReachable) {
  Sandbox sb;
  ::unlink("/dev/log");
  const RunOptions bounded{.timeout = std::chrono::seconds(10)};  // catches a hang only
  auto reference = runLauncher({}, bounded);  // no daemon anywhere
  ASSERT_EQ(reference.status, 1);

  {
    support::FullListener full("/dev/log");
    auto r = runLauncher({}, bounded);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(support::syslogComplaintPattern()))) << r.err;
    EXPECT_EQ(r.out, reference.out);
  }
  {
    support::FullListener full("/dev/log");
    StreamLogDaemon daemon("/var/run/syslog");
    auto r = runLauncher(kRefusedPath, {.env = {"KVZ_DEBUG_CONSOLE="}, .timeout = std::chrono::seconds(10)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    expectRecordsMatchConsole(ownRecords(support::splitRecords(daemon.finish().at(0))), r.out);
  }
}

// A daemon that has stopped reading, its queue full: the first record waits
// for the send bound and fails, and the launcher gives the system log up for
// the rest of the run with the one complaint of a system log it cannot use.
// The child starts only after that first send; the test then makes room in
// the queue before the child writes, so any later send would arrive.
TEST(SystemLog, DaemonThatStopsReadingIsGivenUpAfterTheFirstRecord) {
  LauncherRun run;
  const std::string go = run.dir + "/go";
  DatagramReceiver daemon("/dev/log");
  daemon.fill();
  std::vector<std::string> queued;
  std::thread room([&] {
    if (waitForPath(run.pidFile)) queued = daemon.drain();
    Sandbox::writeFile(go, "");
  });
  auto r = run.run("root", {"--wait-for", go, "--exit"}, {.env = {"KVZ_DEBUG="}});
  room.join();
  // No bus is running: a whole run up to the bus connection, every line on the console.
  EXPECT_EQ(r.status, 1);
  expectTexts(r.out, {"<debug> " + support::startingWith(support::kStartedCommandHead),
                      "<debug> " + support::startupMessage(".*", support::Form::kPattern), support::kMessageTakenLine,
                      "<debug> " + support::groupsAsked("root", support::Form::kPattern),
                      support::groupIdsLinePattern(), "<warning> " + quote(support::kNoBusWarning)});
  EXPECT_TRUE(std::regex_match(r.err, std::regex(support::syslogComplaintPattern(support::kSyslogStalled)))) << r.err;
  EXPECT_FALSE(queued.empty());
  EXPECT_TRUE(std::all_of(queued.begin(), queued.end(), [](auto& d) { return d == "filler"; }));
  EXPECT_EQ(daemon.drain(), std::vector<std::string>{});
}
