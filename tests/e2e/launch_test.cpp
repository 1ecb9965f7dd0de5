// The child's start, the start-up handshake and the group step, through the
// real launcher. No bus runs here: a run that gets past the groups ends at the
// bus connection, which is enough to see everything before it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "harness.hpp"
#include "launcher_run.hpp"
#include "support/group_step.hpp"
#include "support/launcher_texts.hpp"

using namespace e2e;

namespace {

const char* kGroup = "hsgroup";
const gid_t kGid = 4343;
const std::string kDefaultMsg = R"({"UniqueName":":1.42","DestList":[],"ErrorMsg":""})";
const std::string kNoBus = "<warning> " + quote(support::kNoBusWarning);

struct Handshake : LauncherTest {
  Handshake() { sb.addGroup(kGroup, kGid); }
};
using HandshakeSlow = Handshake;

}  // namespace

TEST_F(Handshake, ChildStartsWithOnlyTheHandshakeDescriptorsAndDefaults) {
  // A bare name from the allowed directory, a caller suffix look-alike, and an
  // environment with a name twice.
  RunOptions opts{.env = {"KVZ_DEBUG=1", "DUP=first", "MID=m", "DUP=last"}, .cwd = kKavrin};
  auto r = runLauncher({"--group", kGroup, "--", "handshake_child", "--pidfile", pidFile, "--report", report,
                        "--fd1", "7"},
                       opts);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  expectTexts(r.out, {
                         "<debug> " + quote(support::startedCommand("handshake_child --pidfile " + pidFile +
                                                                    " --report " + report +
                                                                    " --fd1 7 --fd1 3 --fd2 4")),
                         "<debug> " + quote(support::startupMessage(kDefaultMsg)),
                         support::kMessageTakenLine,
                         "<debug> " + quote(support::groupsAsked(kGroup)),
                         support::groupIdsLinePattern(support::idsEndingIn(4343)),
                         kNoBus,
                     });

  const ChildReport rep = childReport();
  EXPECT_EQ(rep.args, (std::vector<std::string>{"handshake_child", "--pidfile", pidFile, "--report", report, "--fd1",
                                                "7", "--fd1", "3", "--fd2", "4"}));
  expectEach(rep.fds, kChildDescriptors);
  ASSERT_EQ(rep.fds.size(), 5u);
  const auto& fds = rep.fds;
  EXPECT_NE(fds[3].substr(2, fds[3].find(']')), fds[4].substr(2, fds[4].find(']')));
  // Its own process group; default dispositions and an empty mask, although the
  // launcher itself ignores SIGPIPE.
  EXPECT_EQ(rep.field("pgid"), rep.field("pid"));
  EXPECT_EQ(rep.field("sigblk"), "0000000000000000");
  EXPECT_EQ(rep.field("sigign"), "0000000000000000");
  EXPECT_EQ(rep.field("cwd"), kKavrin);
  // The groups are added to the launcher after the start: the child never has them.
  EXPECT_EQ(rep.field("groups").find(std::to_string(kGid)), std::string::npos) << rep.field("groups");
  EXPECT_EQ(rep.env, (std::vector<std::string>{"KVZ_DEBUG=1", "DUP=last", "MID=m", support::kPathEntry}));
  EXPECT_TRUE(gone(childPid()));
}

TEST_F(Handshake, MessagesThatAreAcceptedAtTheLimits) {
  struct {
    std::vector<std::string> childArgs;
  } cases[] = {
      {{"--repeat-to", "4096"}},  // the largest message one read takes
      {{"--message", "null"}},
      {{"--message", "{\"uniquename\":\":1.7\",\"Extra\":{\"DestList\":1}}\n"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.childArgs));
    auto r = run(kGroup, c.childArgs);
    EXPECT_EQ(r.status, 1);
    expectTexts(r.out, {support::kMessageTakenLine, support::groupIdsLinePattern(), kNoBus});
  }
}

TEST_F(Handshake, FailedHandshakesKillTheChild) {
  const std::vector<std::string> failed = {"<warning> " + support::undecodedMessage(".+", support::Form::kPattern),
                                           "<warning> " + quote(support::kStartupFailed)};
  struct {
    std::vector<std::string> childArgs;
    std::vector<std::string> patterns;
  } cases[] = {
      {{"--message", "not json"}, failed},
      {{"--message", kDefaultMsg + kDefaultMsg}, failed},
      {{"--message", R"({"DestList":{}})"}, failed},
      {{"--message", R"({"UniqueName":1,"ErrorMsg":"x"})"}, failed},
      {{"--repeat-to", "4097"}, failed},  // cut at 4096 bytes
      {{"--split"}, failed},              // the first of two writes alone: the second waits for the read
      {{"--message", R"({"UniqueName":":1.9","ErrorMsg":"no bus for me"})"}, {support::kMessageTakenLine,
                                                                               "<warning> no bus for me"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.childArgs));
    fresh();
    auto r = run(kGroup, c.childArgs);
    EXPECT_EQ(r.status, 1);
    expectTexts(r.out, c.patterns);
    EXPECT_TRUE(gone(childPid()));
  }
}

TEST_F(Handshake, FilesThatCannotBeStarted) {
  std::string plain = std::string(kKavrin) + "/plain";
  std::string dir = std::string(kKavrin) + "/dir";
  std::string orphan = std::string(kKavrin) + "/orphan";
  Sandbox::writeFile(plain, "#!/bin/sh\nexit 0\n", 0644);
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  Sandbox::writeFile(orphan, "#!/no/such/interpreter\n", 0755);
  struct {
    std::string path, cause;
  } cases[] = {
      {plain, "permission denied"},
      {dir, "permission denied"},
      {orphan, "no such file or directory"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = runLauncher({"--group", kGroup, "--", c.path, "x"});
    EXPECT_EQ(r.status, 1);
    expectTexts(r.out, {"<warning> " + quote(support::startFailed(support::forkExecFailed(c.path, c.cause)))});
  }
}

TEST_F(Handshake, GroupStepFailuresKillTheChild) {
  for (const auto& c : support::kGroupStepFailures) {
    SCOPED_TRACE("group '" + c.value + "'");
    fresh();
    auto r = run(c.value);
    EXPECT_EQ(r.status, 1);
    expectTexts(r.out, {support::kMessageTakenLine,
                        "<warning> " + quote(support::groupStepFailed(c.value, c.error))});
    EXPECT_TRUE(gone(childPid()));
  }
}

// The one slow scenario: a child that exits without writing leaves no end of
// file behind (the launcher holds the write end), so only the five seconds end the wait.
TEST_F(HandshakeSlow, ChildThatNeverWritesTimesOutAfterFiveSeconds) {
  auto r = run(kGroup, {"--no-write", "--exit"});
  EXPECT_EQ(r.status, 1);
  expectTexts(r.out, {"<warning> " + quote(support::kStartupTimeout)});
  EXPECT_GE(r.seconds, 5.0);
  EXPECT_LT(r.seconds, 30.0);
}
