// One run of the launcher on the handshake child (fixtures/handshake_child.cpp)
// in a sandbox of its own: the child installed in the allowed directory, the
// files it writes when told to, the launcher's arguments for it, and what the
// child saw (its report, its readiness message).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "support/launcher_texts.hpp"
#include "support/socket.hpp"

namespace e2e {

// What the child wrote with --report.
struct ChildReport {
  std::vector<std::string> args;  // its argument vector
  // Its descriptors, "<fd> <target> <r|w|rw> <block|nonblock> <inherit|cloexec>".
  std::vector<std::string> fds;
  // Its environment, without the sanitizers' options (kSanitizerVariables),
  // which the launcher passes on like any other variable: they are not the test's.
  std::vector<std::string> env;
  // Every other line by its first word: pid, pgid, sigblk, sigign, capeff,
  // capprm, uid, gid, groups, cwd.
  std::map<std::string, std::string> fields;

  // The value of the line with that first word. A report without it fails
  // the test: an empty value must not pass for one that was never written.
  std::string field(const std::string& word) const;
};

// The descriptors a child starts with, as patterns of ChildReport::fds: 0 to
// 2 on the null device, the handshake pipes' ends on 3 (written) and 4
// (read), all blocking and inherited, and nothing else.
extern const std::vector<std::string> kChildDescriptors;

class LauncherRun {
 public:
  LauncherRun();
  LauncherRun(const LauncherRun&) = delete;
  LauncherRun& operator=(const LauncherRun&) = delete;

  Sandbox sb;
  // The installed child.
  const std::string child;
  // Where the child's files go: a directory any user may write to, since the
  // launcher, and so the child, may run as an ordinary user.
  const std::string dir;
  const std::string pidFile, report, notifyOut, nameFile;

  // The launcher's arguments for the child with the group option:
  // --group <group> -- <child> --pidfile <pidFile> <childArgs...>
  std::vector<std::string> args(const std::string& group, const std::vector<std::string>& childArgs = {}) const;
  // The launcher run with them.
  RunResult run(const std::string& group, const std::vector<std::string>& childArgs = {},
                const RunOptions& opts = {}) const {
    return runLauncher(args(group, childArgs), opts);
  }
  // Removes what the child of an earlier run in the same test wrote.
  void fresh() const;

  // The child's pid, once its pid file is written (waited for, bounded); the
  // test fails when none came (see readPidFile).
  pid_t childPid() const;
  // The unique name of the child's bus connection (--name-file), once written
  // (waited for, bounded); the test fails when none came.
  std::string childName() const;
  // What the child read on descriptor 4 (--notify-out): the bytes, then "EOF"
  // or "ERR <why>", each on a line; waited for (bounded), "" when nothing came.
  std::string notified() const;
  // The child read exactly the readiness message and then end of file.
  ::testing::AssertionResult toldReady() const;
  // What the child wrote with --report.
  ChildReport childReport() const;
};

// The same as a test fixture, one run's sandbox per test.
class LauncherTest : public ::testing::Test, public LauncherRun {};

// A run as it is deployed: the ordinary user nobody starts the copy of the
// launcher that holds the file capability (capLauncher), for a child that
// asks org.example.A, which members of the group may reach, to accept it;
// the namespace's system log is a datagram receiver that any user may write to.
class GrantingCallerTest : public LauncherTest {
 protected:
  GrantingCallerTest(std::string group, gid_t gid);

  // A fresh system log; the one before it goes first.
  support::DatagramReceiver& freshSyslog();
  // Patterns of the messages of the launcher's own records of a run that
  // grants org.example.A; program is a pattern of the child's file name.
  std::vector<std::string> grantedRecords(const std::string& program = "handshake_child") const;

  const std::string group_;
  const gid_t gid_;
  std::string capLauncher = sb.installCapableLauncher();
  std::string service;
  std::unique_ptr<support::DatagramReceiver> syslog;
};

}  // namespace e2e
