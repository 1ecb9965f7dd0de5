// The audit trail an administrator reads: beside the launcher's own lines,
// at facility authpriv, a record of who started what and from where before
// the program starts, and one of how the run ended; a program that is not
// admitted leaves one record of the refusal. Everything the caller or the
// child wrote stays inside its record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.hpp"
#include "launcher_run.hpp"
#include "support/bus_daemon.hpp"
#include "support/launcher_texts.hpp"
#include "support/socket.hpp"
#include "support/stream_log.hpp"

using namespace e2e;

namespace {

const char* kGroup = "granters";
const gid_t kGid = 4242;

// authpriv (10) with the severities err, warning and notice.
const std::string kErr = "83", kWarningPrio = "84", kNotice = "85";

struct Audit : LauncherTest {
  Audit() {
    sb.addGroup(kGroup, kGid);
    sb.startBus(support::grantPolicy(kGroup, {"org.example.A", "org.example.B"}));
    serviceA = sb.startService("org.example.A");
    serviceB = sb.startService("org.example.B", {"--fail-path", "/deny"});
    ::mkdir(workDir.c_str(), 0777);
    ::chmod(workDir.c_str(), 0777);
  }

  // A child that holds a connection of its own and asks for the services
  // listed to accept it.
  std::vector<std::string> childArgs(const std::vector<std::string>& dests) {
    return {"--message", startMessage(dests, kOwnName), "--bus", "0", "--bus-address",
            std::string("unix:path=") + kBusSocket, "--name-file", nameFile, "--notify-out", notifyOut};
  }

  // The system log, which any user may write to.
  support::DatagramReceiver& freshSyslog() {
    syslog.reset();
    syslog = std::make_unique<support::DatagramReceiver>("/dev/log");
    ::chmod("/dev/log", 0666);
    return *syslog;
  }

  // The messages of the audit records among these, each with its priority.
  static std::vector<std::pair<std::string, std::string>> audit(const std::vector<std::string>& records) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& rec : auditRecords(records)) {
      const std::string priority = rec.substr(1, rec.find('>') - 1);
      out.emplace_back(priority, recordMessage(rec, priority));
    }
    return out;
  }
  // The same of every record received.
  std::vector<std::pair<std::string, std::string>> audit() { return audit(syslog->drain()); }

  std::string capLauncher = sb.installCapableLauncher();
  std::string serviceA, serviceB;
  const std::string workDir = sb.scratch() + "/work dir";
  std::unique_ptr<support::DatagramReceiver> syslog;
};

}  // namespace

// A granted run as an ordinary user through the file capability and as
// root: the start record names the caller, the terminal (none here), the
// working directory, the groups as given and the program with its
// arguments; it is the first record of the run, before the one that comes
// right before the child is started. The end record names the child, its
// unique name and each service's answer: one accepted the name, one
// answered an error.
TEST_F(Audit, TheStartAndEndOfAGrantedRun) {
  struct Case {
    const char* name;
    RunOptions opts;
    std::string user, uid;
  } cases[] = {
      {"ordinary user, file capability", {.uid = kNobody, .gid = kNogroup, .program = capLauncher}, "nobody", "65534"},
      {"root", {}, "root", "0"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    freshSyslog();
    c.opts.cwd = workDir;
    auto a = args(kGroup, childArgs({dest("org.example.A", "/a", "org.example.A"),
                                     dest("org.example.B", "/deny", "org.example.B")}));
    auto r = runLauncher(a, c.opts);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto records = syslog->drain();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].substr(0, 4), "<" + kNotice + ">") << "the run's first record is not the start: " << records[0];
    const auto got = audit(records);
    const std::string name = childName();
    const std::string child = std::to_string(childPid());
    // The command's words, a word with anything but letters, digits and
    // / . , : _ - + @ % in single quotes; the whole in double quotes, with
    // the double quotes inside escaped.
    const std::string message = std::regex_replace(
        startMessage({dest("org.example.A", "/a", "org.example.A"), dest("org.example.B", "/deny", "org.example.B")},
                     kOwnName),
        std::regex("\""), "\\\"");
    const std::string command = "\"/usr/libexec/kavrin/handshake_child --pidfile " + pidFile + " --message '" +
                                message + "' --bus 0 --bus-address 'unix:path=" + kBusSocket + "' --name-file " +
                                nameFile + " --notify-out " + notifyOut + "\"";
    const std::vector<std::pair<std::string, std::string>> want = {
        {kNotice, support::auditStart(c.user, c.uid, support::kAuditNone, support::inQuotes(workDir), "granters",
                                      command)},
        {kNotice, support::auditReady(c.user, c.uid, child, name,
                                      {{"org.example.A", support::kAuditAccepted},
                                       {"org.example.B", support::inQuotes("denied " + name)}})},
    };
    EXPECT_EQ(got, want);
  }
}

// A run that the owner check refuses, and one whose child never sends its
// start-up message: each ends with the warning it gave, the child killed.
// The refusal by a check that guards the grants is an error; the other a
// warning.
TEST_F(Audit, ARunRefusedAtTheOwnerCheckEndsAsRefused) {
  freshSyslog();
  BusCaller caller;
  auto r = runLauncher(args(kGroup, {"--bus", "0", "--message",
                                     startMessage({dest("org.example.A", "/a", "org.example.A")}, caller.name())}));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const auto got = audit();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, kNotice);
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{
                        kErr, support::auditEndRefused(
                                  "root", "0", std::to_string(childPid()), true,
                                  support::inQuotes(support::notTheChildsName(caller.name(), ::getpid())))}));
  EXPECT_TRUE(gone(childPid()));
}

using AuditSlow = Audit;
TEST_F(AuditSlow, AStartUpMessageThatNeverComesEndsAsFailed) {
  freshSyslog();
  auto r = runLauncher(args(kGroup, {"--no-write"}),
                       {.uid = kNobody, .gid = kNogroup, .program = capLauncher});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const auto got = audit();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{
                        kWarningPrio, support::auditFailed("nobody", "65534", std::to_string(childPid()), true,
                                                           support::inQuotes(support::kStartupTimeout))}));
}

// A program that is not admitted, and a launcher without its capability:
// one record of the refusal, with the caller, the program as asked for and
// the reason; no start record before it.
TEST_F(Audit, ARefusalBeforeTheStartIsOneRecord) {
  const std::string outside = workDir + "/x y";
  struct Case {
    const char* name;
    std::vector<std::string> command;
    RunOptions opts;
    std::string user, uid, reason;
  } cases[] = {
      {"not admitted, ordinary user", {outside, "--opt"}, {.uid = kNobody, .gid = kNogroup, .program = capLauncher},
       "nobody", "65534", support::notAdmitted(outside)},
      {"no capability, root", {child}, {.dropSetgid = true}, "root", "0", support::kNoSetgidCapability},
  };
  Sandbox::writeFile(outside, "", 0755);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshSyslog();
    c.opts.cwd = workDir;
    std::vector<std::string> a = {"--group", kGroup, "--"};
    a.insert(a.end(), c.command.begin(), c.command.end());
    auto r = runLauncher(a, c.opts);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::string command;
    for (const auto& w : c.command) command += (command.empty() ? "" : " ") + (w == outside ? "'" + outside + "'" : w);
    EXPECT_EQ(audit(), (std::vector<std::pair<std::string, std::string>>{
                           {kWarningPrio,
                            support::auditRefused(c.user, c.uid, support::kAuditNone, support::inQuotes(workDir),
                                                  c.command.size() > 1 ? support::inQuotes(command) : command,
                                                  support::inQuotes(c.reason))}}));
  }
}

// A group list holding a line feed and what looks like another program's
// record: on a datagram it stays inside the one start record (and the one
// end record, whose reason repeats it); on a stream, where a line feed ends
// a record, it is escaped as every record's control bytes are, so that no
// record begins with the forged header.
TEST_F(Audit, CallersTextStaysInsideItsRecord) {
  const std::string forged = "<86>Dec 16 00:00:00 sudo[1]: root : TTY=pts/0 ; COMMAND=/bin/sh";
  const std::string group = std::string(kGroup) + "\n" + forged;
  ::unlink("/dev/log");
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "datagram");
    fresh();
    std::vector<std::string> records;
    std::unique_ptr<support::StreamLogDaemon> streamLog;
    if (stream) streamLog = std::make_unique<support::StreamLogDaemon>("/dev/log");
    else freshSyslog();
    auto r = runLauncher(args(group, {}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    if (stream) {
      records = support::splitRecords(streamLog->finish().at(0));
    } else {
      records = syslog->drain();
      syslog.reset();
    }
    for (const auto& rec : records) EXPECT_EQ(rec.rfind("<86>", 0), std::string::npos) << rec;
    const auto audit = auditRecords(records);
    ASSERT_EQ(audit.size(), 2u);
    const std::string kept = stream ? std::string(kGroup) + "#012" + forged : group;
    EXPECT_NE(audit[0].find("groups=\"" + kept + "\""), std::string::npos) << audit[0];
    EXPECT_NE(audit[1].find(kept), std::string::npos) << audit[1];
  }
}
