// The system-log writer and backend against receivers on sockets in a
// temporary directory; the fixed system paths are exercised end to end. Both
// are private to the log module.
#include "log/syslog.hpp"

#include "log/logger.hpp"
#include "support/capture.hpp"
#include "support/dates.hpp"
#include "support/descriptors.hpp"
#include "support/directory.hpp"
#include "support/environment.hpp"
#include "support/launcher_texts.hpp"
#include "support/socket.hpp"
#include "support/stream_log.hpp"
#include "support/texts.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <thread>

namespace sentrun::log {
namespace {

namespace fs = std::filesystem;

using support::TempDir;

// A daemon that takes datagrams.
class DatagramReceiver : public support::DatagramReceiver {
 public:
  using support::DatagramReceiver::DatagramReceiver;
  // The next datagram, or "<none>" when none arrives in time.
  std::string next(int ms = 5000) {
    return support::DatagramReceiver::next(std::chrono::milliseconds(ms)).value_or("<none>");
  }
};

// A daemon that takes stream connections.
using StreamReceiver = support::StreamLogDaemon;

// The regular expression of a record for the given priority and message.
std::string recordRe(int priority, const std::string& msg, const std::string& tag = "sentrun") {
  return "<" + std::to_string(priority) + ">" + support::kRecordDate + " " + RE2::QuoteMeta(tag) + R"(\[)" +
         std::to_string(::getpid()) + R"(\]: )" + RE2::QuoteMeta(msg);
}

// The process's time zone while the object lives; the zone from before is
// read again when it goes.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    env_.emplace("TZ", zone);
    ::tzset();
  }
  ~TimeZone() {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<support::EnvGuard> env_;
};

TEST(SyslogRecord, FormatAndDayPadding) {
  const TimeZone utc("UTC");
  struct tm march7 {};
  march7.tm_year = 2023 - 1900;
  march7.tm_mon = 2;
  march7.tm_mday = 7;
  march7.tm_hour = 9;
  march7.tm_min = 5;
  march7.tm_sec = 3;
  time_t t7 = ::timegm(&march7);
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(formatSyslogRecord(30, "sentrun", "main.cpp:12: text", t7).bytes,
            "<30>Mar  7 09:05:03 sentrun[" + pid + "]: main.cpp:12: text\n");
  // A message that ends in a line end gets no second one; inner line ends stay.
  EXPECT_EQ(formatSyslogRecord(27, "sentrun", "a.cpp:1: x\n  ->  b.cpp:2\n", t7).bytes,
            "<27>Mar  7 09:05:03 sentrun[" + pid + "]: a.cpp:1: x\n  ->  b.cpp:2\n");
  EXPECT_EQ(formatSyslogRecord(31, "t", "", t7 + 17 * 86400 + 14 * 3600).bytes, "<31>Mar 24 23:05:03 t[" + pid + "]: \n");
  // Both ends of the month table and one between: the month is counted from 0.
  const std::pair<int, const char*> months[] = {{0, "Jan 15"}, {8, "Sep 15"}, {11, "Dec 15"}};
  for (auto [month, date] : months) {
    struct tm mid {};
    mid.tm_year = 2023 - 1900;
    mid.tm_mon = month;
    mid.tm_mday = 15;
    EXPECT_EQ(formatSyslogRecord(30, "t", "", ::timegm(&mid)).bytes,
              "<30>" + std::string(date) + " 00:00:00 t[" + pid + "]: \n");
  }
}

// On a stream a line feed ends a record, so there every control byte of the
// message is written as '#' and three octal digits, and only the record's own
// line end remains; a datagram carries the message as it is.
TEST(SyslogRecord, ControlBytesEscapedOnStreamsOnly) {
  const time_t when = 86400 * 3;
  // "<28>Mmm dd HH:MM:SS sentrun[pid]: ", the same in both forms.
  std::string head = formatSyslogRecord(28, "sentrun", "", when).bytes;
  ASSERT_TRUE(head.ends_with("]: \n")) << head;
  head.pop_back();
  struct Case {
    std::string msg, stream, datagram;
  } cases[] = {
      {"/tmp/x\n<10>Dec 16 00:00:00 sshd[1]: Accepted", "/tmp/x#012<10>Dec 16 00:00:00 sshd[1]: Accepted\n",
       "/tmp/x\n<10>Dec 16 00:00:00 sshd[1]: Accepted\n"},
      {"a\x1b[2Jb", "a#033[2Jb\n", "a\x1b[2Jb\n"},
      {"a\rb", "a#015b\n", "a\rb\n"},
      {"a\x7f", "a#177\n", "a\x7f\n"},
      {std::string("a\0b\x01\x1f", 5), "a#000b#001#037\n", std::string("a\0b\x01\x1f\n", 6)},
      // Tab, blank and tilde are printable enough to keep.
      {"a\tb ~", "a\tb ~\n", "a\tb ~\n"},
      // Bytes from 0x80 up belong to multi-byte characters: untouched.
      {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff\n", "caf\xc3\xa9 \x80\xff\n"},
      // One final line end is the record's own; any further one is escaped.
      {"ends\n", "ends\n", "ends\n"},
      {"two\n\n", "two#012\n", "two\n\n"},
      {"\n", "\n", "\n"},
      {"", "\n", "\n"},
      {"x.cpp:3: e\n  ->  y.cpp:9\n", "x.cpp:3: e#012  ->  y.cpp:9\n", "x.cpp:3: e\n  ->  y.cpp:9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.msg));
    EXPECT_EQ(formatSyslogRecord(28, "sentrun", c.msg, when, SyslogFraming::kStream).bytes, head + c.stream);
    EXPECT_EQ(formatSyslogRecord(28, "sentrun", c.msg, when, SyslogFraming::kDatagram).bytes, head + c.datagram);
    EXPECT_EQ(formatSyslogRecord(28, "sentrun", c.msg, when).bytes, head + c.datagram);
  }
}

// A record longer than a daemon takes whole is cut to kRecordLimit bytes, at
// a character boundary and, on a stream, never inside an escape, and ends
// with the cut mark and its line end.
TEST(SyslogRecord, LongRecordsAreCutToTheLimit) {
  const time_t when = 86400 * 3;
  const size_t head = formatSyslogRecord(28, "sentrun", "", when).bytes.size() - 1;  // without the line end
  const std::string mark = support::kCutMark + "\n";
  const size_t room = kRecordLimit - head - mark.size();  // message bytes a cut record keeps at most
  const std::string e = "\xc3\xa9";                       // two bytes, one character
  struct Case {
    const char* name;
    std::string msg;
    SyslogFraming framing;
    std::string kept;  // the message bytes before the mark; empty: not cut at all
  } cases[] = {
      {"fits exactly", std::string(kRecordLimit - head - 1, 'a'), SyslogFraming::kDatagram, ""},
      {"one byte too long", std::string(kRecordLimit - head, 'a'), SyslogFraming::kDatagram, std::string(room, 'a')},
      {"hundred thousand bytes", std::string(100000, 'a'), SyslogFraming::kStream, std::string(room, 'a')},
      {"a character across the cut", std::string(room - 1, 'a') + e + "tail" + std::string(9000, 'b'),
       SyslogFraming::kDatagram, std::string(room - 1, 'a')},
      {"a character ending at the cut", std::string(room - 2, 'a') + e + std::string(9000, 'b'),
       SyslogFraming::kDatagram, std::string(room - 2, 'a') + e},
      {"an escape across the cut", std::string(room - 2, 'a') + "\x1b" + std::string(9000, 'b'),
       SyslogFraming::kStream, std::string(room - 2, 'a')},
      {"an escape ending at the cut", std::string(room - 4, 'a') + "\x1b" + std::string(9000, 'b'),
       SyslogFraming::kStream, std::string(room - 4, 'a') + "#033"},
      {"control bytes kept as they are in a datagram", std::string(room - 2, 'a') + "\x1b" + std::string(9000, 'b'),
       SyslogFraming::kDatagram, std::string(room - 2, 'a') + "\x1b" + "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SyslogRecord record = formatSyslogRecord(28, "sentrun", c.msg, when, c.framing);
    EXPECT_LE(record.bytes.size(), kRecordLimit);
    const std::string body = record.bytes.substr(head);
    EXPECT_EQ(record.cut, !c.kept.empty());
    if (c.kept.empty()) {
      EXPECT_EQ(body, c.msg + "\n");
    } else {
      EXPECT_EQ(body, c.kept + mark);
    }
  }
}

TEST(SyslogBackend, DatagramRecordsForEveryLevel) {
  TempDir dir;
  DatagramReceiver daemon(dir.path("log"));
  auto backend = newBackendSyslog("sentrun", {dir.path("log")});
  ASSERT_TRUE(backend);
  const std::pair<Priority, int> levels[] = {{kFatal, 24}, {kPanic, 24}, {kError, 27},
                                             {kWarning, 28}, {kInfo, 30}, {kDebug, 31}};
  for (auto [level, prio] : levels) {
    ASSERT_TRUE(backend->log(level, "x.cpp:3: level").ok());
    std::string got = daemon.next();
    EXPECT_TRUE(RE2::FullMatch(got, recordRe(prio, "x.cpp:3: level\n"))) << got;
  }
  // One datagram per record, even with line ends inside and at the end.
  ASSERT_TRUE(backend->log(kError, "x.cpp:3: e\n  ->  y.cpp:9\n  ->  z.cpp:1").ok());
  ASSERT_TRUE(backend->log(kDebug, "x.cpp:4: ends\n").ok());
  std::string a = daemon.next(), b = daemon.next();
  EXPECT_TRUE(RE2::FullMatch(a, recordRe(27, "x.cpp:3: e\n  ->  y.cpp:9\n  ->  z.cpp:1\n"))) << a;
  EXPECT_TRUE(RE2::FullMatch(b, recordRe(31, "x.cpp:4: ends\n"))) << b;

  for (Priority bad : {kDisable, 7, -1}) {
    Status st = backend->log(bad, "never");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), support::kUnknownLevel);
  }
  EXPECT_EQ(daemon.next(200), "<none>");
}

TEST(SyslogWriter, SearchOrderPrefersDatagramOverEveryPath) {
  TempDir dir;
  const std::vector<std::string> paths{dir.path("a"), dir.path("b"), dir.path("c")};
  {
    // A stream listener on the first path and a datagram receiver on the last:
    // all datagram attempts come before any stream attempt.
    StreamReceiver stream(paths[0]);
    DatagramReceiver dgram(paths[2]);
    auto w = newSyslogWriter("sentrun", paths);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w.value()->write(6, "m").ok());
    EXPECT_TRUE(RE2::FullMatch(dgram.next(), recordRe(30, "m\n")));
  }
  {
    // Only a stream listener (on the second path): records follow each other on it.
    StreamReceiver stream(paths[1]);
    auto w = newSyslogWriter("sentrun", paths);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w.value()->write(6, "one").ok());
    ASSERT_TRUE(w.value()->write(4, "two\n").ok());
    ASSERT_TRUE(w.value()->write(3, "three\n  ->  f.cpp:1").ok());
    ASSERT_TRUE(w.value()->close().ok());
    std::string got = stream.finish().at(0);  // up to the end of the stream
    EXPECT_TRUE(RE2::FullMatch(got, recordRe(30, "one\n") + recordRe(28, "two\n") +
                                        recordRe(27, "three#012  ->  f.cpp:1\n")))
        << got;
  }
}

// The form of a record follows the socket it goes out on, also when one
// reconnection moves the writer from a datagram socket to a stream and back.
TEST(SyslogWriter, EscapingFollowsTheKindOfSocketInUse) {
  TempDir dir;
  const std::string path = dir.path("log");
  const std::string msg = "m\n<10>Dec 16 00:00:00 sshd[1]: forged\x1b[2J";
  const std::string escaped = "m#012<10>Dec 16 00:00:00 sshd[1]: forged#033[2J\n";

  auto dgram = std::make_unique<DatagramReceiver>(path);
  auto w = newSyslogWriter("sentrun", {path});
  ASSERT_TRUE(w.ok());
  auto& writer = *w.value();
  ASSERT_TRUE(writer.write(6, msg).ok());
  std::string got = dgram->next();
  EXPECT_TRUE(RE2::FullMatch(got, recordRe(30, msg + "\n"))) << got;

  dgram.reset();
  auto stream = std::make_unique<StreamReceiver>(path);
  ASSERT_TRUE(writer.write(6, msg).ok());
  got = stream->received(1);
  EXPECT_TRUE(RE2::FullMatch(got, recordRe(30, escaped))) << got;

  stream.reset();
  dgram = std::make_unique<DatagramReceiver>(path);
  ASSERT_TRUE(writer.write(6, msg).ok());
  got = dgram->next();
  EXPECT_TRUE(RE2::FullMatch(got, recordRe(30, msg + "\n"))) << got;
}

TEST(SyslogWriter, DaemonThatNeverAcceptsCountsAsUnreachable) {
  TempDir dir;
  const std::string full = dir.path("full"), next = dir.path("next");
  support::FullListener listener(full);
  // The writer is made on a thread so that a connect that never ends shows
  // as a failure (after a bound far above any slow machine) instead of a hang.
  struct Outcome {
    std::unique_ptr<SyslogWriter> writer;
    std::string error;
  };
  auto create = [&](const std::vector<std::string>& paths) {
    Outcome out;
    std::promise<void> done;
    auto ready = done.get_future();
    std::thread t([&] {
      auto w = newSyslogWriter("sentrun", paths);
      if (w.ok()) out.writer = std::move(w).value();
      else out.error = w.error().message();
      done.set_value();
    });
    if (ready.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "connecting waits without bound on a listener that never accepts";
      listener.close();
    }
    t.join();
    return out;
  };

  // Nothing else to try: the daemon is not available.
  auto w = create({full});
  EXPECT_EQ(w.writer, nullptr);
  EXPECT_EQ(w.error, support::kSyslogUnreachable);

  // A daemon at a later path gets the records.
  StreamReceiver daemon(next);
  w = create({full, next});
  ASSERT_NE(w.writer, nullptr) << w.error;
  ASSERT_TRUE(w.writer->write(6, "m").ok());
  std::string got = daemon.received(1);
  EXPECT_TRUE(RE2::FullMatch(got, recordRe(30, "m\n"))) << got;
}

TEST(SyslogWriter, TagIsTheNameOrArgumentZero) {
  TempDir dir;
  DatagramReceiver daemon(dir.path("log"));
  auto named = newSyslogWriter("sentrun", {dir.path("log")});
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named.value()->tag(), "sentrun");
  EXPECT_EQ(named.value()->priority(), 24);
  auto unnamed = newSyslogWriter("", {dir.path("log")});
  ASSERT_TRUE(unnamed.ok());
  EXPECT_EQ(unnamed.value()->tag(), program_invocation_name);
  ASSERT_TRUE(unnamed.value()->write(7, "m").ok());
  std::string got = daemon.next();
  EXPECT_TRUE(RE2::FullMatch(got, recordRe(31, "m\n", program_invocation_name))) << got;
}

TEST(SyslogBackend, UnreachableIsOneComplaintAndNoBackend) {
  TempDir dir;
  // A plain file and a missing path: nothing answers at either.
  { std::ofstream(dir.path("file")) << "x"; }
  auto w = newSyslogWriter("sentrun", {dir.path("missing"), dir.path("file")});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), support::kSyslogUnreachable);

  support::FdCapture err(2);
  auto backend = newBackendSyslog("sentrun", {dir.path("missing"), dir.path("file")});
  std::string text = err.finish();
  EXPECT_EQ(backend, nullptr);
  EXPECT_TRUE(RE2::FullMatch(text, support::syslogComplaintPattern())) << text;
  Logger l("sentrun");
  EXPECT_FALSE(l.AddBackend(std::move(backend)));
}

TEST(SyslogWriter, DaemonRestartCostsOneReconnection) {
  TempDir dir;
  const std::string path = dir.path("log");
  auto daemon = std::make_unique<DatagramReceiver>(path);
  auto w = newSyslogWriter("sentrun", {path});
  ASSERT_TRUE(w.ok());
  auto& writer = *w.value();
  ASSERT_TRUE(writer.write(6, "before").ok());
  EXPECT_TRUE(RE2::FullMatch(daemon->next(), recordRe(30, "before\n")));

  // A new daemon at the same path: the old connection is dead, the message
  // still arrives after one reconnection.
  daemon.reset();
  daemon = std::make_unique<DatagramReceiver>(path);
  ASSERT_TRUE(writer.write(6, "after restart").ok());
  EXPECT_TRUE(RE2::FullMatch(daemon->next(), recordRe(30, "after restart\n")));

  // No daemon: the write fails and the writer is left without a socket ...
  daemon.reset();
  Status st = writer.write(6, "lost");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), support::kSyslogUnreachable);
  // ... and connects again for the next message once a daemon is back.
  daemon = std::make_unique<DatagramReceiver>(path);
  ASSERT_TRUE(writer.write(4, "back").ok());
  EXPECT_TRUE(RE2::FullMatch(daemon->next(), recordRe(28, "back\n")));
  EXPECT_EQ(daemon->next(200), "<none>");

  // Closing: success, also when already closed; a later message reconnects.
  EXPECT_TRUE(writer.close().ok());
  EXPECT_TRUE(writer.close().ok());
  ASSERT_TRUE(writer.write(6, "reopened").ok());
  EXPECT_TRUE(RE2::FullMatch(daemon->next(), recordRe(30, "reopened\n")));
}

TEST(SyslogWriter, ClosedStreamPeerRaisesNoSignal) {
  TempDir dir;
  const std::string path = dir.path("log");
  auto stream = std::make_unique<StreamReceiver>(path);
  auto w = newSyslogWriter("sentrun", {path});
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w.value()->write(6, "first").ok());
  EXPECT_TRUE(RE2::FullMatch(stream->received(1), recordRe(30, "first\n")));
  // The daemon goes away and comes back: the write to the dead stream fails
  // (without SIGPIPE, which would end this process) and the record goes out
  // over the new connection.
  stream.reset();
  stream = std::make_unique<StreamReceiver>(path);
  ASSERT_TRUE(w.value()->write(6, "second").ok());
  EXPECT_TRUE(RE2::FullMatch(stream->received(1), recordRe(30, "second\n")));
}

// A daemon that stops reading, its queue full, makes a send wait for the
// bound and fail instead of blocking. It costs that bound once: the writer
// gives the daemon up, with no later send and no reconnection, even once
// there is room again or a new daemon at the path; the backend says so once,
// as it does for a daemon it cannot reach.
TEST(SyslogWriter, DaemonThatStopsReadingIsGivenUpAfterOneBound) {
  TempDir dir;
  const std::string path = dir.path("log");
  const std::string& timedOut = support::kSyslogStalled;
  {
    auto daemon = std::make_unique<DatagramReceiver>(path);
    auto w = newSyslogWriter("sentrun", {path});
    ASSERT_TRUE(w.ok());
    auto& writer = *w.value();
    ASSERT_TRUE(writer.write(6, "read").ok());
    EXPECT_TRUE(RE2::FullMatch(daemon->next(), recordRe(30, "read\n")));
    EXPECT_FALSE(writer.stalled());

    daemon->fill();
    Status st = writer.write(6, "stalled");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), timedOut);
    EXPECT_TRUE(writer.stalled());

    // A send completes before write returns: whatever was sent is queued by now.
    auto fillers = daemon->drain();
    EXPECT_TRUE(std::all_of(fillers.begin(), fillers.end(), [](auto& d) { return d == "filler"; }));
    st = writer.write(4, "room again");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), timedOut);
    EXPECT_TRUE(daemon->drain().empty());

    daemon = std::make_unique<DatagramReceiver>(path);
    EXPECT_FALSE(writer.write(4, "new daemon").ok());
    EXPECT_TRUE(writer.close().ok());
    EXPECT_FALSE(writer.write(4, "after close").ok());
    EXPECT_TRUE(daemon->drain().empty());
  }
  {
    DatagramReceiver daemon(path);
    auto backend = newBackendSyslog("sentrun", {path});
    ASSERT_TRUE(backend);
    daemon.fill();
    support::FdCapture err(2);
    for (Priority level : {kWarning, kInfo, kDebug, kWarning}) EXPECT_FALSE(backend->log(level, "x.cpp:1: m").ok());
    std::string text = err.finish();
    EXPECT_TRUE(RE2::FullMatch(text, support::syslogComplaintPattern(timedOut))) << text;
    daemon.drain();
    EXPECT_FALSE(backend->log(kWarning, "x.cpp:1: m").ok());
    EXPECT_TRUE(daemon.drain().empty());
  }
}

// The process's soft limit on open descriptors while the object lives: at 0
// no new descriptor can be made, those already open go on working.
class OpenFilesLimit {
 public:
  explicit OpenFilesLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~OpenFilesLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  OpenFilesLimit(const OpenFilesLimit&) = delete;
  OpenFilesLimit& operator=(const OpenFilesLimit&) = delete;

 private:
  rlimit saved_{};
};

// The daemon restarts while no socket can be made, so that records cannot
// reach it. A writer of the run's record says why each one failed (the
// limit, which is the caller's doing, not the search's usual words) and
// keeps nothing: once the limit is lifted the next record goes out, and
// the ones before it are gone, as they are for any system-log client.
TEST(SyslogWriter, ARecordALimitKeepsOutFailsWithTheLimit) {
  TempDir dir;
  const std::string path = dir.path("log");
  struct Case {
    Delivery delivery;
    std::string failure;
  } cases[] = {
      {Delivery::kWhole, "socket: too many open files"},
      {Delivery::kBestEffort, support::kSyslogUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    auto daemon = std::make_unique<DatagramReceiver>(path);
    auto w = newSyslogWriter("sentrun", {path}, c.delivery);
    ASSERT_TRUE(w.ok());
    auto& writer = *w.value();
    ASSERT_TRUE(writer.write(6, "one").ok());
    EXPECT_TRUE(RE2::FullMatch(daemon->next(), recordRe(30, "one\n")));
    daemon.reset();
    daemon = std::make_unique<DatagramReceiver>(path);
    {
      OpenFilesLimit none(0);
      Status two = writer.write(6, "two");
      ASSERT_FALSE(two.ok());
      EXPECT_EQ(two.error().message(), c.failure);
    }
    ASSERT_TRUE(writer.write(6, "three").ok());
    std::vector<std::string> got;
    for (const auto& d : daemon->drain()) got.push_back(d.substr(d.find("]: ") + 3));
    EXPECT_EQ(got, std::vector<std::string>{"three\n"});
  }
}

// A record too long to go whole is sent cut and marked either way; a writer
// of the run's record says that it was not delivered whole.
TEST(SyslogWriter, ACutRecordIsNotDeliveredWholeForTheRunsRecord) {
  TempDir dir;
  DatagramReceiver daemon(dir.path("log"));
  for (Delivery delivery : {Delivery::kWhole, Delivery::kBestEffort}) {
    auto w = newSyslogWriter("sentrun", {dir.path("log")}, delivery);
    ASSERT_TRUE(w.ok());
    Status fits = w.value()->write(6, std::string(1000, 'a'));
    Status cut = w.value()->write(6, std::string(10000, 'b'));
    EXPECT_TRUE(fits.ok());
    if (delivery == Delivery::kWhole) {
      ASSERT_FALSE(cut.ok());
      EXPECT_EQ(cut.error().message(), support::kRecordTooLong);
    } else {
      EXPECT_TRUE(cut.ok());
    }
    auto got = daemon.drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].size(), kRecordLimit);
    EXPECT_TRUE(got[1].ends_with(support::kCutMark + "\n"));
  }
}

// Audit records go out at the facility asked for, with the writer's tag and pid.
TEST(SyslogBackend, AuditRecordsGoOutAtAuthpriv) {
  TempDir dir;
  DatagramReceiver daemon(dir.path("log"));
  auto backend = newBackendSyslog("sentrun", {dir.path("log")});
  ASSERT_TRUE(backend);
  ASSERT_TRUE(backend->audit(5, "start user=root uid=0").ok());
  ASSERT_TRUE(backend->audit(3, "end user=root uid=0").ok());
  EXPECT_TRUE(RE2::FullMatch(daemon.next(), recordRe(85, "start user=root uid=0\n")));
  EXPECT_TRUE(RE2::FullMatch(daemon.next(), recordRe(83, "end user=root uid=0\n")));
}

// A first search that a limit stops is known as such, whichever way the
// writer delivers: the search's error is the system log's usual one, the
// cause is the limit. Once the limit is gone the writer reconnects and
// delivers.
TEST(SyslogWriter, AFirstSearchStoppedByALimitNamesTheLimit) {
  TempDir dir;
  DatagramReceiver daemon(dir.path("log"));
  for (Delivery delivery : {Delivery::kWhole, Delivery::kBestEffort}) {
    SyslogWriter writer("sentrun", {dir.path("log")}, delivery);
    Status connected;
    std::optional<Error> cause;
    {
      OpenFilesLimit none(0);
      connected = writer.connect();
      cause = writer.limitedBy();
    }
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().message(), support::kSyslogUnreachable);
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->message(), "socket: too many open files");
    ASSERT_TRUE(writer.write(4, "after").ok());
    EXPECT_TRUE(RE2::FullMatch(daemon.next(), recordRe(28, "after\n")));
    EXPECT_FALSE(writer.limitedBy());
  }
  // A search that finds no daemon names no limit.
  SyslogWriter nowhere("sentrun", {dir.path("missing")}, Delivery::kWhole);
  EXPECT_FALSE(nowhere.connect().ok());
  EXPECT_FALSE(nowhere.limitedBy());
}

// A writer of the run's record waits for a daemon whose queue is full, but
// all its waits together stay within one bound, after which each send is a
// single try. Unlike any other client it never gives the daemon up: a
// record fails, the next one goes out once there is room.
TEST(SyslogWriterSlow, TheRunsRecordSharesOneBoundForAllWaits) {
  TempDir dir;
  const std::string path = dir.path("log");
  DatagramReceiver daemon(path);
  auto w = newSyslogWriter("sentrun", {path}, Delivery::kWhole);
  ASSERT_TRUE(w.ok());
  auto& writer = *w.value();
  daemon.fill();
  const auto start = std::chrono::steady_clock::now();
  // Records to a daemon that never makes room: each fails, and they end.
  for (const char* msg : {"one", "two", "three", "four"}) {
    Status st = writer.write(6, msg);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), support::kSyslogStalled);
  }
  // The whole bound was waited out before the first failure.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kRecordWaits);
  EXPECT_FALSE(writer.stalled());
  daemon.drain();
  ASSERT_TRUE(writer.write(6, "room again").ok());
  EXPECT_TRUE(RE2::FullMatch(daemon.next(), recordRe(30, "room again\n")));
}

TEST(SyslogWriter, ConcurrentRecordsNeverMix) {
  TempDir dir;
  StreamReceiver stream(dir.path("log"));
  auto w = newSyslogWriter("sentrun", {dir.path("log")});
  ASSERT_TRUE(w.ok());
  const std::string filler(3000, 'y');
  constexpr int kThreads = 4, kRecords = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i)
        EXPECT_TRUE(w.value()->write(6, "t" + std::to_string(t) + " i" + std::to_string(i) + " " + filler).ok());
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(w.value()->close().ok());
  const std::string got = stream.finish().at(0);

  RE2 re("<30>" + support::kRecordDate + R"( sentrun\[\d+\]: t(\d) i(\d+) (y+))");
  std::set<std::pair<int, int>> seen;
  size_t start = 0;
  while (start < got.size()) {
    size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    int t, i;
    std::string ys;
    ASSERT_TRUE(RE2::FullMatch(std::string_view(got).substr(start, end - start), re, &t, &i, &ys));
    EXPECT_EQ(ys, filler);
    EXPECT_TRUE(seen.insert({t, i}).second);
    start = end + 1;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
}

// Each refused attempt of the search, and a writer that is done, gives its
// socket back: a launcher that cannot reach the daemon holds no descriptor for it.
TEST(SyslogWriter, NoAttemptLeavesADescriptorOpen) {
  TempDir dir;
  const auto openFds = support::openDescriptors;
  { std::ofstream(dir.path("file")) << "x"; }
  support::bindUnix(SOCK_DGRAM, dir.path("stale"));  // closed at once: the socket file stays, nobody listens
  const std::vector<std::string> refused = {dir.path("missing"), dir.path("file"), dir.path("stale"),
                                            dir.path("") + std::string(200, 'x')};
  auto before = openFds();
  EXPECT_FALSE(newSyslogWriter("sentrun", refused).ok());
  EXPECT_EQ(openFds(), before);

  DatagramReceiver daemon(dir.path("log"));
  auto paths = refused;
  paths.push_back(dir.path("log"));
  before = openFds();
  {
    auto reached = newSyslogWriter("sentrun", paths);
    ASSERT_TRUE(reached.ok());
    ASSERT_TRUE(reached.value()->write(6, "m").ok());
    EXPECT_EQ(openFds().size(), before.size() + 1);
    ASSERT_TRUE(reached.value()->close().ok());
    EXPECT_EQ(openFds(), before);
    ASSERT_TRUE(reached.value()->write(6, "again").ok());  // reconnects
  }
  EXPECT_EQ(openFds(), before);  // the writer's end closes what it held
}

TEST(SyslogWriter, SocketIsCloseOnExec) {
  TempDir dir;
  DatagramReceiver daemon(dir.path("log"));
  auto inheritable = [] {
    std::set<int> fds;
    for (int fd : support::openDescriptors()) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
    }
    return fds;
  };
  auto before = inheritable();
  auto w = newSyslogWriter("sentrun", {dir.path("log")});
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w.value()->write(6, "m").ok());
  EXPECT_EQ(inheritable(), before);
}

}  // namespace
}  // namespace sentrun::log
