// runCmd against /bin/sh children, the readiness message and the kill; the
// child's view through the real launcher is in the end-to-end tests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "handshake/ready.hpp"
#include "launch/launch.hpp"
#include "log/logger.hpp"
#include "support/descriptors.hpp"
#include "support/directory.hpp"
#include "support/files.hpp"
#include "support/launcher_texts.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/texts.hpp"

using namespace sentrun;

namespace {

// This process's own signal state, as a caller that changed nothing gives it.
launch::CallerSignals callerSignals() {
  launch::CallerSignals s{};
  ::sigprocmask(SIG_BLOCK, nullptr, &s.mask);
  return s;
}

class LaunchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    guards.clear();  // each kills its child
    for (pid_t p : children) ::waitpid(p, nullptr, 0);
  }

  // What runCmd gave, and the guard that holds the child it started.
  struct Run {
    Result<UniqueMsg> msg;
    const launch::Child* child;
  };

  // A child that runs the shell script; the four suffix arguments land in $0..$3.
  Run runShell(const std::string& script, int notifyRead) {
    guards.push_back(std::make_unique<launch::ChildKillGuard>());
    auto msg = launch::runCmd({"sh-as-written", "-c", script}, AdmittedPath{"/bin/sh"}, notifyRead, callerSignals(),
                              *guards.back());
    const launch::Child* child = guards.back()->child();
    if (child) children.push_back(child->pid);
    return {std::move(msg), child};
  }

  support::LogCapture capture;
  std::vector<std::string>& lines = capture.lines;
  std::vector<std::unique_ptr<launch::ChildKillGuard>> guards;
  std::vector<pid_t> children;
  support::TempDir tmp;
  const std::string dir = tmp.path();
};

// How many descriptors this process has open.
size_t openCount() { return support::openDescriptors().size(); }

}  // namespace

TEST(MakePipe, BothEndsCloseOnExec) {
  auto p = launch::makePipe();
  ASSERT_TRUE(p.ok()) << p.error().text;
  EXPECT_TRUE(::fcntl(p.value().read.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(p.value().write.get(), F_GETFD) & FD_CLOEXEC);
}

TEST(NotifyServiceReady, WritesTheReadinessMessageInOneWrite) {
  auto p = launch::makePipe();
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(sentrun::handshake::notifyServiceReady(p.value().write.get()).ok());
  p.value().write.reset();
  char buf[64];
  ssize_t n = ::read(p.value().read.get(), buf, sizeof buf);
  ASSERT_EQ(n, static_cast<ssize_t>(support::kReadyMessage.size()));
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), support::kReadyMessage);
  EXPECT_EQ(::read(p.value().read.get(), buf, sizeof buf), 0);

  auto bad = sentrun::handshake::notifyServiceReady(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, support::notifyFailed("write: bad file descriptor"));
}

TEST(KillChild, SendsSigkillToTheProcessOnly) {
  const pid_t pid = support::forkHelper([] {
    // A child that ignores the polite signals still dies.
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  });
  launch::killChild(sentrun::process::pin(pid).value());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// kill() reads 0 and negative ids as process groups: a child id that is not
// a real one must signal nothing. Tried from a scratch process that leads its
// own group, which those ids would reach.
TEST(KillChild, AnIdThatIsNoProcessSignalsNothing) {
  const pid_t pid = support::forkHelper([] {
    if (::setpgid(0, 0) != 0) return 10;
    launch::killChild(launch::Child{0, {}});
    launch::killChild(launch::Child{-::getpid(), {}});
    return 0;
  });
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The kill goes through the child's pidfd, never to its id: once the child
// has ended and been reaped, a process that has taken the same id (here any
// live process standing in for it) is not signalled.
TEST(KillChild, AReapedChildsIdReachesNoOtherProcess) {
  const pid_t ended = support::forkHelper([] {});
  auto pinned = sentrun::process::pin(ended);
  ASSERT_TRUE(pinned.ok()) << pinned.error().error.text;
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

  const pid_t other = support::forkHelper([] {
    for (;;) ::pause();
  });
  launch::killChild(launch::Child{other, std::move(pinned.value().pidfd)});
  int status = 0;
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the stand-in was signalled";
  ::kill(other, SIGTERM);
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// The kill rule: leaving the guarded stretch by any path kills the child, a
// released guard leaves it running, and with no child started nothing happens.
TEST(ChildKillGuard, KillsTheChildOnEveryWayOutUntilReleased) {
  enum class Way { Return, Throw, Release };
  for (Way way : {Way::Return, Way::Throw, Way::Release}) {
    SCOPED_TRACE(static_cast<int>(way));
    const pid_t pid = support::forkHelper([] {
      for (;;) ::pause();
    });
    auto step = [&] {
      launch::ChildKillGuard guard;
      guard.hold(sentrun::process::pin(pid).value());
      if (way == Way::Throw) throw std::runtime_error("a step failed");
      if (way == Way::Release) guard.release();
    };
    if (way == Way::Throw) EXPECT_THROW(step(), std::runtime_error);
    else step();
    // A released child is still there for a polite signal to end it.
    if (way == Way::Release) ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), way == Way::Release ? SIGTERM : SIGKILL);
  }
  {
    launch::ChildKillGuard none;
    EXPECT_FALSE(none.kill());
  }
}

TEST_F(LaunchTest, StartsTheAdmittedFileAndReturnsTheDecodedMessage) {
  auto notify = launch::makePipe();
  ASSERT_TRUE(notify.ok());
  // The child reads what is already in its descriptor 4, records its argument
  // vector, and reports both in its start-up message on descriptor 3.
  ASSERT_EQ(::write(notify.value().write.get(), "ping", 4), 4);
  std::string script = "tr '\\0' ' ' < /proc/$$/cmdline > " + dir +
                       "/cmdline; m=$(head -c 4 <&4); "
                       "printf '{\"UniqueName\":\"%s\",\"DestList\":[{\"DbusName\":\"n\"}]}\\n' \"$m\" >&3";
  const size_t before = openCount();
  auto out = runShell(script, notify.value().read.get());
  ASSERT_TRUE(out.msg.ok()) << out.msg.error().text;
  ASSERT_TRUE(out.child);
  EXPECT_EQ(out.msg.value(), (UniqueMsg{"ping", {{"n", "", ""}}, ""}));
  EXPECT_EQ(support::readFile(dir + "/cmdline").value_or(""), "sh-as-written -c " + script + " --fd1 3 --fd2 4 ");
  // The read end is closed; the write end is kept, and the child's pidfd.
  EXPECT_EQ(openCount(), before + 2);
  EXPECT_TRUE(out.child->pidfd.valid());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "<debug> " + support::startedCommand("sh-as-written -c " + script + " --fd1 3 --fd2 4"),
                       "<debug> " +
                           support::startupMessage("{\"UniqueName\":\"ping\",\"DestList\":[{\"DbusName\":\"n\"}]}\n"),
                       support::kMessageTakenLine,
                   }));
}

TEST_F(LaunchTest, UndecodableMessageFailsWithTheDecoderError) {
  auto notify = launch::makePipe();
  ASSERT_TRUE(notify.ok());
  const size_t before = openCount();
  auto out = runShell("printf '{\"UniqueName\":1}' >&3", notify.value().read.get());
  ASSERT_FALSE(out.msg.ok());
  EXPECT_EQ(out.msg.error().text, support::kStartupFailed);
  EXPECT_TRUE(out.child);
  EXPECT_EQ(openCount(), before + 2);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "<debug> " + support::startupMessage("{\"UniqueName\":1}"));
  EXPECT_EQ(lines[2], "<warning> " + support::undecodedMessage(support::kUniqueNameNotAString));
}

TEST_F(LaunchTest, StartFailuresNameTheAdmittedPath) {
  auto notify = launch::makePipe();
  ASSERT_TRUE(notify.ok());
  std::string plain = dir + "/plain";
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);
  struct {
    std::string path, cause;
  } cases[] = {
      {plain, "permission denied"},
      {dir, "permission denied"},
      {dir + "/missing", "no such file or directory"},
  };
  for (auto& c : cases) {
    lines.clear();
    const size_t before = openCount();
    launch::ChildKillGuard guard;
    auto msg = launch::runCmd({"as-written"}, AdmittedPath{c.path}, notify.value().read.get(), callerSignals(), guard);
    ASSERT_FALSE(msg.ok());
    EXPECT_EQ(msg.error().text, support::startFailed(support::forkExecFailed(c.path, c.cause)));
    EXPECT_FALSE(guard.child());
    EXPECT_EQ(openCount(), before + 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"<debug> " + support::startedCommand("as-written --fd1 3 --fd2 4")}));
  }
}

// The pipe ends may sit on the very numbers the child wants them on, or on each
// other's: arranged in a scratch process, since it needs descriptors 0 to 4 free.
TEST_F(LaunchTest, PipeEndsOnTheTargetNumbersStillArriveOpen) {
  for (int layout = 0; layout < 2; ++layout) {
    SCOPED_TRACE(layout);
    const pid_t pid = support::forkHelper([&] {
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      int notifyRead, notifyWrite;
      if (layout == 0) {
        // As in the launcher: notification pipe on 3 and 4, start-up pipe above.
        auto p = launch::makePipe();
        notifyRead = p.value().read.release();   // 3, wanted on 4
        notifyWrite = p.value().write.release();  // 4, where the start-up end goes
      } else {
        // Start-up write end created on 3 and notification read end on 4 exactly.
        auto p = launch::makePipe();
        int r = p.value().read.release(), w = p.value().write.release();  // 3 and 4
        notifyWrite = ::fcntl(w, F_DUPFD_CLOEXEC, 10);
        notifyRead = ::dup3(r, 4, O_CLOEXEC);
        ::close(r);
        ::close(0);  // the start-up pipe then takes 0 and 3
      }
      if (::write(notifyWrite, "ping", 4) != 4) return 10;
      launch::ChildKillGuard guard;
      auto msg = launch::runCmd({"sh", "-c", "printf '{\"UniqueName\":\"%s\"}' \"$(head -c 4 <&4)\" >&3"},
                                AdmittedPath{"/bin/sh"}, notifyRead, callerSignals(), guard);
      guard.release();
      if (guard.child()) ::waitpid(guard.child()->pid, nullptr, 0);
      if (layout == 1 && ::fcntl(3, F_GETFD) < 0) return 11;  // the start-up write end was on 3
      return msg.ok() && msg.value().UniqueName == "ping" ? 0 : 1;
    });
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}
