// Only the started program's own bus connection is granted: the bus must name
// the child, or a process below it, as the holder of the unique name that the
// start-up message carries. Anything else is refused before any grant, and
// the child is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "harness.hpp"
#include "launcher_run.hpp"
#include "support/launcher_texts.hpp"

using namespace e2e;

namespace {

const char* kGroup = "ownergrp";
const gid_t kGid = 4545;

struct NameOwner : LauncherTest {
  NameOwner() {
    sb.addGroup(kGroup, kGid);
    sb.startBus();
    rec = sb.startService("org.example.A");
  }

  // Every run's child reads its notification.
  std::vector<std::string> args(const std::vector<std::string>& childArgs) {
    auto a = LauncherTest::args(kGroup, {"--notify-out", notifyOut});
    a.insert(a.end(), childArgs.begin(), childArgs.end());
    return a;
  }

  std::string rec;
  const std::string grantA = dest("org.example.A", "/a", "org.example.A");
};

}  // namespace

// The child's own connection is granted whether the child holds it itself or
// a process two forks below it does; with nothing to grant, the name is not
// asked about at all.
TEST_F(NameOwner, TheChildsOwnConnectionIsGranted) {
  BusCaller caller;
  struct {
    const char* name;
    std::vector<std::string> childArgs;
    std::string unique;  // "" for the child's own name
    size_t grants;
  } cases[] = {
      {"held by the child", {"--bus", "0", "--message", startMessage({grantA}, kOwnName)}, "", 1},
      {"held two forks below the child", {"--bus", "2", "--message", startMessage({grantA, grantA}, kOwnName)}, "", 2},
      {"nothing to grant", {"--message", startMessage({}, caller.name())}, caller.name(), 0},
  };
  size_t total = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    auto a = args(c.childArgs);
    a.insert(a.end(), {"--name-file", nameFile});
    auto r = runLauncher(a);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expectTexts(r.out, {support::kMessageTakenLine, support::groupIdsLinePattern()});
    std::string unique = c.unique.empty() ? childName() : c.unique;
    auto calls = lines(readAll(rec));
    total += c.grants;
    ASSERT_EQ(calls.size(), total);
    for (size_t i = total - c.grants; i < total; ++i)
      EXPECT_EQ(calls[i].rfind("/a org.example.A SetAllowCaller " + unique + " ", 0), 0u) << calls[i];
    EXPECT_TRUE(toldReady());
    EXPECT_TRUE(processAlive(childPid()));
  }
}

// A name that is not the child's: held by another process (the caller's own
// connection), held by nobody, or a well-known name, whose owner may change
// at any time. Nothing is granted, the child is killed, status 1.
TEST_F(NameOwner, ANameThatIsNotTheChildsIsRefused) {
  BusCaller caller;
  struct {
    const char* name;
    std::string unique;
    std::string warning;
  } cases[] = {
      {"another process's connection", caller.name(), quote(support::notTheChildsName(caller.name(), ::getpid()))},
      {"a name nobody holds", ":1.9999",
       quote(support::nameUncheckable(":1.9999", "Could not get credentials of name ':1.9999': no such name"))},
      {"a well-known name", "org.example.A",
       quote(support::nameUncheckable("org.example.A", support::kNotAUniqueName))},
      {"no name at all", "", quote(support::nameUncheckable("", support::kNotAUniqueName))},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // The child holds a connection of its own all the same.
    auto r = runLauncher(args({"--bus", "0", "--message", startMessage({grantA}, c.unique)}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    expectTexts(r.out, {support::kMessageTakenLine, support::groupIdsLinePattern(), "<warning> " + c.warning});
    EXPECT_TRUE(gone(childPid()));
    EXPECT_EQ(readAll(rec), "");
    EXPECT_FALSE(waitForPath(notifyOut, std::chrono::milliseconds(10)));
  }
}

// The child runs as the caller, so the caller can open the child's
// descriptor 3 through /proc and write a start-up message of its own before
// the child does, naming the caller's own connection. The launcher reads the
// caller's message, and refuses it: the name is not the child's.
TEST_F(NameOwner, AMessageWrittenIntoTheChildsPipeFromOutsideIsRefused) {
  BusCaller caller;
  const std::string release = sb.scratch() + "/release";
  std::thread attacker([&] {
    pid_t pid = childPid();
    int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/3").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string forged = startMessage({grantA}, caller.name());
    EXPECT_EQ(::write(fd, forged.data(), forged.size()), static_cast<ssize_t>(forged.size()));
    ::close(fd);
  });
  // The child waits for a file that never comes while the launcher runs.
  auto r = runLauncher(args({"--bus", "0", "--wait-for", release, "--message", startMessage({grantA}, kOwnName)}));
  attacker.join();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  expectTexts(r.out, {support::kMessageTakenLine, support::groupIdsLinePattern(),
                      "<warning> " + quote(support::notTheChildsName(caller.name(), ::getpid()))});
  EXPECT_TRUE(gone(childPid()));
  EXPECT_EQ(readAll(rec), "");
}
