// The run's record in the system log, kept from a caller that owns the
// launcher's limits: an ordinary user who runs the file-capability copy may
// hold it on a full standard error and lower its descriptor limit with
// prlimit(2) meanwhile, or start it with that limit already low. Every record
// of the run reaches the system log, debug ones included, stamped in the
// system's own time zone and cut to a length that every daemon takes; nothing
// privileged happens while records of the run cannot be delivered.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "harness.hpp"
#include "launcher_run.hpp"
#include "support/bus_daemon.hpp"
#include "support/dates.hpp"
#include "support/environment.hpp"
#include "support/launcher_texts.hpp"
#include "support/socket.hpp"
#include "support/texts.hpp"
#include "support/wait.hpp"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

const char* kGroup = "granters";
const gid_t kGid = 4242;

struct Record : GrantingCallerTest {
  Record() : GrantingCallerTest(kGroup, kGid) {}

  // The launcher's arguments for a child that holds a connection of its own
  // on the system bus and asks for org.example.A to accept it.
  std::vector<std::string> grantArgs(const std::string& group = kGroup, const std::vector<std::string>& more = {}) {
    std::vector<std::string> a = {"--message", startMessage({dest("org.example.A", "/a", "org.example.A")}, kOwnName),
                                  "--bus", "0", "--bus-address", std::string("unix:path=") + kBusSocket,
                                  "--name-file", nameFile};
    a.insert(a.end(), more.begin(), more.end());
    return args(group, a);
  }

  RunOptions caller(std::vector<std::string> env) {
    return {.env = std::move(env), .uid = kNobody, .gid = kNogroup, .program = capLauncher};
  }
};

}  // namespace

// The caller holds the launcher on a full standard error, at its complaint
// about an invalid KVZ_DEBUG_MATCH (which also silences the console), and
// lowers the launcher's descriptor limit to the three standard descriptors
// meanwhile. The run stops at its first step that needs a descriptor (the
// notification pipe), and the system log, reached before that complaint,
// has the record of it.
TEST_F(Record, ALimitLoweredWhileTheLauncherIsHeldKeepsNoRecordOut) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' runtime needs descriptors that the limit takes away";
  support::DatagramReceiver* daemon = &freshSyslog();
  RunOptions opts = caller({"KVZ_DEBUG_MATCH=("});
  bool limited = false;
  opts.whileStderrFull = [&](pid_t launcher) { limited = setCallersLimit(launcher, RLIMIT_NOFILE, 3); };
  auto r = runLauncher(grantArgs(), opts);
  EXPECT_TRUE(limited) << "the caller could not lower the launcher's limit";
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(r.err, std::regex(support::kMatchComplaintPattern))) << r.err;
  expectEach(ownMessages(daemon->drain()), {positioned(quote(support::pipeFailed("pipe2: too many open files")))});
}

// A caller with the right timing can have the launcher's first try at the
// system log fail for want of a descriptor (here strace makes every socket
// of that try fail with EMFILE, as a limit lowered around it would). The
// records wait in the launcher and reach the system log, in order, once a
// socket can be made again; nothing is said about an unreachable system
// log. Run by root, without secure execution, that first failure is taken
// as an unreachable system log, as it always was.
TEST_F(Record, AFailedFirstTryOnlyDelaysTheRecords) {
  if (kSanitized) GTEST_SKIP() << "the leak check cannot run under strace";
  struct Case {
    const char* name;
    std::vector<std::string> user;  // strace's options for the user it runs the launcher as
    std::string program;
    std::vector<std::string> records;
    std::string err;
  } cases[] = {
      {"ordinary user, file capability", {"-u", "nobody"}, capLauncher, grantedRecords(), ""},
      {"root", {}, kLauncher, {}, support::syslogComplaintPattern()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    support::DatagramReceiver* daemon = &freshSyslog();
    const size_t granted = lines(readAll(service)).size();
    // Every socket of the first search: three paths, each as a datagram and as a stream socket.
    std::vector<std::string> a = {"-qq", "-o", "/dev/null", "-e", "trace=socket", "-e",
                                  "inject=socket:error=EMFILE:when=1..6"};
    a.insert(a.end(), c.user.begin(), c.user.end());
    a.push_back(c.program);
    for (auto& arg : grantArgs()) a.push_back(arg);
    auto r = runLauncher(a, {.program = "/usr/bin/strace"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
    EXPECT_EQ(lines(readAll(service)).size(), granted + 1);
    expectEach(ownMessages(daemon->drain()), c.records);
  }
}

// No socket can be made for the system log at all, here because strace makes
// every one fail with EMFILE, as a caller that lowers the launcher's limit
// around each try would. The run's records cannot be delivered: the launcher
// sets no group, grants nothing, kills the child and says why on the console
// and, whatever the console shows, on standard error, where it also says
// that the audit record of the run's end was lost.
TEST_F(Record, NothingPrivilegedHappensWhileTheRecordCannotBeDelivered) {
  if (kSanitized) GTEST_SKIP() << "the leak check cannot run under strace";
  support::DatagramReceiver* daemon = &freshSyslog();
  std::vector<std::string> a = {"-qq", "-o", "/dev/null", "-u", "nobody", "-e", "trace=socket", "-e",
                                "inject=socket:error=EMFILE", capLauncher};
  for (auto& arg : grantArgs()) a.push_back(arg);
  auto r = runLauncher(a, {.program = "/usr/bin/strace"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string noSocket = "socket: too many open files";
  expectTexts(r.out, {support::kMessageTakenLine, support::groupIdsLinePattern(support::idsEndingIn(kGid)),
                      "<warning> " + quote(support::groupStepFailed("granters", support::recordsNotTaken(noSocket)))});
  expectLines(r.err, {R"(main\.cpp:\d+: <warning> )" + quote(support::recordsNotTaken(noSocket)),
                      R"(main\.cpp:\d+: <warning> )" + quote(support::endRecordNotWhole(noSocket))});
  EXPECT_TRUE(gone(childPid()));
  EXPECT_EQ(readAll(service), "");
  EXPECT_EQ(daemon->drain(), std::vector<std::string>{});
}

// Whatever the caller's level variables and TZ say, the system log gets
// every record of a granted run, debug ones included, each stamped with the
// system's own time; the console shows what the variables choose.
TEST_F(Record, TheRecordHoldsTheWholeRunInTheSystemsTime) {
  support::DatagramReceiver* daemon = &freshSyslog();
  // The stamps a record made now may carry, in the system's zone.
  auto stampsAround = [](time_t from, time_t to) {
    support::EnvGuard systemZone;
    systemZone.set("TZ", nullptr);
    ::tzset();
    std::set<std::string> stamps;
    for (time_t t = from; t <= to; ++t) {
      struct tm tm {};
      ::localtime_r(&t, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%b %e %H:%M:%S", &tm);
      stamps.insert(buf);
    }
    return stamps;
  };
  const time_t before = ::time(nullptr);
  // Twenty-three hours ahead of UTC: no system zone is that far ahead.
  auto r = runLauncher(grantArgs(kGroup, {"--report", report}), caller({"KVZ_DEBUG_LEVEL=warning", "TZ=XXX-23"}));
  const time_t after = ::time(nullptr);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lines(readAll(service)).size(), 1u);
  // The child still gets the caller's TZ.
  const auto env = childReport().env;
  EXPECT_NE(std::find(env.begin(), env.end(), "TZ=XXX-23"), env.end());

  const std::vector<std::string> records = ownRecords(daemon->drain());
  std::vector<std::string> got;
  const std::set<std::string> stamps = stampsAround(before - 1, after + 1);
  for (const auto& rec : records) {
    got.push_back(recordMessage(rec));
    const std::string stamp = rec.substr(rec.find('>') + 1, 15);
    EXPECT_TRUE(stamps.count(stamp)) << "stamp " << stamp << " is not the system's time: " << rec;
  }
  expectEach(got, grantedRecords());
}

// A record longer than the longest one every daemon takes is cut to that
// length and says so, instead of being lost: here the group value of a
// hundred thousand bytes in the debug line and in the warning.
TEST_F(Record, ALongRecordArrivesCutAndMarked) {
  support::DatagramReceiver* daemon = &freshSyslog();
  const std::string group(100000, 'g');
  auto r = runLauncher(grantArgs(group), caller({}));
  EXPECT_EQ(r.status, 1) << r.err;
  const std::vector<std::string> records = ownRecords(daemon->drain());
  std::vector<std::string> got;
  for (const auto& rec : records) {
    EXPECT_LE(rec.size(), 8096u);
    // A long message is matched by its two ends: a pattern engine that
    // recurses per character would run out of stack on the whole.
    const std::string m = recordMessage(rec);
    got.push_back(m.size() > 200 ? m.substr(0, 100) + "<>" + m.substr(m.size() - 20) : m);
  }
  // The group value fills the two last records up to their cut marks.
  const std::string cut = "g+<>g+" + quote(support::kCutMark);
  expectEach(got, {positioned(support::startingWith(support::kStartedCommandHead)),
                   positioned(support::startupMessage(".*", support::Form::kPattern)),
                   positioned(quote(support::kMessageTaken)), positioned(quote(support::kGroupsAskedHead + "[") + cut),
                   positioned(quote(support::kGroupStepFailedHead) + cut)});
  for (size_t i : {3u, 4u}) {
    if (i < records.size()) {
      EXPECT_EQ(records[i].size(), 8096u);
    }
  }
}

// A system log whose queue stays full (a daemon that has stopped reading):
// the launcher waits for it, all its waits together within a short bound,
// then counts the record as not delivered. It sets no group, grants
// nothing, kills the child and says why on standard error, where it also
// says that the audit record of the run's end did not reach the system log.
using RecordSlow = Record;
TEST_F(RecordSlow, AStalledSystemLogStopsTheRunBeforeAnythingPrivileged) {
  support::DatagramReceiver* daemon = &freshSyslog();
  daemon->fill();
  auto r = runLauncher(grantArgs(), caller({}));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string stalled = support::recordsNotTaken(support::kSyslogStalled);
  expectTexts(r.out, {support::kMessageTakenLine, support::groupIdsLinePattern(support::idsEndingIn(kGid)),
                      "<warning> " + quote(support::groupStepFailed("granters", stalled))});
  expectLines(r.err, {R"(main\.cpp:\d+: <warning> )" + quote(stalled),
                      R"(main\.cpp:\d+: <warning> )" + quote(support::endRecordNotWhole(support::kSyslogStalled))});
  EXPECT_TRUE(gone(childPid()));
  EXPECT_EQ(readAll(service), "");
}
