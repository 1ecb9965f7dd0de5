// Whole runs of the launcher against a real dbus-daemon and recording services.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

#include "harness.hpp"
#include "launcher_run.hpp"
#include "support/bus_daemon.hpp"
#include "support/launcher_texts.hpp"

using namespace e2e;

namespace {

const char* kGrantGroup = "granters";
const gid_t kGrantGid = 4242;

struct Fixture : LauncherTest {
  // The child holds a connection of its own on the test bus and reports its name.
  std::vector<std::string> childArgs(const std::string& msg) {
    return args(kGrantGroup, {"--notify-out", notifyOut, "--bus", "0", "--name-file", nameFile, "--message", msg});
  }
};

}  // namespace

TEST_F(Fixture, FullRunGrantsEveryDestinationInOrderWithTheAddedGroups) {
  sb.addGroup(kGrantGroup, kGrantGid);
  sb.startBus(support::grantPolicy(kGrantGroup, {"org.example.A", "org.example.B.Sub"}));
  auto recA = sb.startService("org.example.A");
  auto recB = sb.startService("org.example.B");
  auto msg = startMessage({dest("org.example.A", "/a", "org.example.A"), dest("org.example.B", "/b/c", "org.example.B.Sub"),
                      dest("org.example.A", "/a", "org.example.A")}, kOwnName);
  auto r = runLauncher(childArgs(msg), {.env = {"KVZ_DEBUG=1"}});
  const std::string name = childName();
  ASSERT_EQ(name.rfind(":1.", 0), 0u) << name;
  const std::string sent = std::regex_replace(msg, std::regex(kOwnName), name);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // No system log in this sandbox: the one complaint, nothing else.
  EXPECT_TRUE(std::regex_match(r.err, std::regex(support::syslogComplaintPattern()))) << r.err;
  auto t = texts(r.out);
  ASSERT_EQ(t.size(), 8u) << r.out;
  EXPECT_EQ(t[0], "<debug> " + support::startedCommand(child + " --pidfile " + pidFile + " --notify-out " + notifyOut +
                                                      " --bus 0 --name-file " + nameFile + " --message " + msg +
                                                      " --fd1 3 --fd2 4"));
  EXPECT_EQ(t[1], "<debug> " + support::startupMessage(sent));
  EXPECT_EQ(t[2], support::kMessageTakenLine);
  EXPECT_EQ(t[3], "<debug> " + support::groupsAsked("granters"));
  EXPECT_TRUE(std::regex_match(t[4], std::regex(support::groupIdsLinePattern(support::idsEndingIn(4242))))) << t[4];
  EXPECT_EQ(t[5], "<debug> " + support::grantCall("org.example.A"));
  EXPECT_EQ(t[6], "<debug> " + support::grantCall("org.example.B.Sub"));
  EXPECT_EQ(t[7], "<debug> " + support::grantCall("org.example.A"));

  // The services saw the child's name, in list order, from a caller holding the new group.
  auto callsA = lines(Sandbox::readFile(recA));
  auto callsB = lines(Sandbox::readFile(recB));
  ASSERT_EQ(callsA.size(), 2u);
  ASSERT_EQ(callsB.size(), 1u);
  for (auto& c : callsA)
    EXPECT_TRUE(std::regex_match(c, std::regex("/a org.example.A SetAllowCaller " + quote(name) + " (.*,)?4242(,.*)?"))) << c;
  EXPECT_TRUE(std::regex_match(callsB[0], std::regex("/b/c org.example.B.Sub SetAllowCaller " + quote(name) + " (.*,)?4242(,.*)?")))
      << callsB[0];

  // The child read exactly the readiness message, then end of file, and lives on.
  EXPECT_TRUE(toldReady());
  EXPECT_TRUE(processAlive(childPid()));
}

TEST_F(Fixture, FailedGrantsAreWarningsAndTheChildIsStillNotified) {
  sb.addGroup(kGrantGroup, kGrantGid);
  sb.startBus();  // an open bus: the refusals here are the launcher's and the service's own
  auto rec = sb.startService("org.example.A", {"--fail-path", "/deny"});
  auto msg = startMessage({dest("org.example.A", "bad path", "org.example.A"),            // invalid path
                      dest("org.example.A", "bad path", "org.example.A."),           // both invalid: path named
                      dest("org.example.A", "/a", "org.example.A."),                 // invalid interface
                      dest("", "/a", "org.example.A"),                               // invalid destination
                      dest("org.example.Nobody", "/a", "org.example.A"),             // nobody owns it
                      dest("org.example.A", "/deny", "org.example.A"),               // the service refuses
                      dest("org.example.A", "/a", "")},                              // no interface field
                     kOwnName);
  auto r = runLauncher(childArgs(msg));
  const std::string name = childName();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto t = texts(r.out);
  ASSERT_EQ(t.size(), 8u) << r.out;
  EXPECT_EQ(t[0], support::kMessageTakenLine);
  EXPECT_TRUE(std::regex_match(t[1], std::regex(support::groupIdsLinePattern()))) << t[1];
  EXPECT_EQ(t[2], "<warning> " + support::kInvalidPathName);
  EXPECT_EQ(t[3], "<warning> " + support::kInvalidPathName);
  EXPECT_EQ(t[4], "<warning> " + support::kInvalidInterfaceName);
  EXPECT_EQ(t[5], "<warning> " + support::kInvalidDestinationName);
  EXPECT_TRUE(std::regex_match(t[6], std::regex("<warning> .*org\\.example\\.Nobody.*"))) << t[6];
  EXPECT_EQ(t[7], "<warning> denied " + name);
  auto calls = lines(Sandbox::readFile(rec));
  ASSERT_EQ(calls.size(), 2u) << Sandbox::readFile(rec);
  EXPECT_TRUE(calls[0].rfind("/deny org.example.A SetAllowCaller " + name + " ", 0) == 0) << calls[0];
  EXPECT_TRUE(calls[1].rfind("/a - SetAllowCaller " + name + " ", 0) == 0) << calls[1];
  EXPECT_TRUE(toldReady());
}

TEST_F(Fixture, NoReachableBusKillsTheChild) {
  sb.addGroup(kGrantGroup, kGrantGid);
  auto r = run(kGrantGroup, {"--message", startMessage({})});
  EXPECT_EQ(r.status, 1);
  auto t = texts(r.out);
  ASSERT_EQ(t.size(), 3u) << r.out;
  EXPECT_EQ(t[2], "<warning> " + support::kNoBusWarning);
  EXPECT_TRUE(gone(childPid()));
}
