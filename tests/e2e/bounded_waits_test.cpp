// Every wait of the launcher ends within its bound, whatever another process
// does to the handshake pipes or the bus: a start-up message that another
// reader takes between the launcher's wake-up and its read, a notification
// pipe filled through /proc, and a host-name lookup that no name server
// answers. Each waits its bound out, so the suite is slow.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "harness.hpp"
#include "launcher_run.hpp"
#include "support/launcher_texts.hpp"
#include "support/wait.hpp"
#include "util/sys.hpp"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

using BoundedWaitsSlow = LauncherTest;

// A name server on the loopback address that reads nothing and answers
// nothing, named in the namespace's resolv.conf with the longest waits the
// resolver allows (30 seconds, five tries): a lookup through it outlasts
// every bound of the launcher.
class SilentNameServer {
 public:
  SilentNameServer() {
    sock_ = sentrun::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!sock_.valid() || ::bind(sock_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("name server socket");
    const std::string conf = "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
    // resolv.conf may be a link into /run (the sandbox's own tmpfs there):
    // the file it names is written, or a file of its own mounted over it.
    target_ = std::filesystem::weakly_canonical("/etc/resolv.conf");
    if (under(target_, "/run")) {
      std::filesystem::create_directories(target_.parent_path());
      Sandbox::writeFile(target_, conf);
      return;
    }
    Sandbox::writeFile("/run/.e2e/resolv.conf", conf);
    if (::mount("/run/.e2e/resolv.conf", target_.c_str(), nullptr, MS_BIND, nullptr) != 0)
      throw std::runtime_error("mount over " + target_.string());
    mounted_ = true;
  }
  ~SilentNameServer() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  }

 private:
  sentrun::UniqueFd sock_;
  std::filesystem::path target_;
  bool mounted_ = false;
};

}  // namespace

// The caller opens the child's start-up pipe for reading through
// /proc/<child>/fd/3. strace holds the launcher for 0.6 s between its wake-up
// for the start-up message and its read, and the caller takes the message
// meanwhile. The launcher finds nothing to read, waits again and gives up
// at the five-second bound, killing the child, as it does for a child that
// never writes.
TEST_F(BoundedWaitsSlow, AStartupMessageTakenByAnotherReaderEndsAtTheBound) {
  if (kSanitized) GTEST_SKIP() << "the leak check cannot run under strace";
  const std::string go = dir + "/go";
  std::vector<std::string> a = {"-qq", "-o", "/dev/null", "-e", "trace=poll", "-e", "inject=poll:delay_exit=600000",
                                kLauncher};
  for (auto& arg : args("root", {"--wait-for", go})) a.push_back(arg);
  ssize_t taken = -1;
  std::jthread caller([&] {
    const pid_t child = childPid();
    const pid_t launcher = child > 0 ? parentOf(child) : -1;
    sentrun::UniqueFd pipe(::open(("/proc/" + std::to_string(child) + "/fd/3").c_str(), O_RDONLY | O_NONBLOCK));
    // Asleep in poll, not stopped by strace on its way in; then held on its way out.
    if (launcher > 0 && pipe.valid() &&
        support::waitUntil([&] { return inCall(launcher, SYS_poll) && processState(launcher) == 'S'; }, 10s)) {
      Sandbox::writeFile(go, "");
      if (support::waitUntil([&] { return processState(launcher) == 't'; }, 10s, 1ms)) {
        char buf[4096];
        taken = ::read(pipe.get(), buf, sizeof buf);
      }
    }
    Sandbox::writeFile(go, "");
  });
  auto r = runLauncher(a, {.program = "/usr/bin/strace"});
  caller.join();
  EXPECT_GT(taken, 0) << "the caller took nothing";
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  expectTexts(r.out, {"<warning> " + quote(support::kStartupTimeout)});
  EXPECT_GE(r.seconds, 5.0);
  EXPECT_TRUE(gone(childPid()));
}

// The child fills its own notification pipe through /proc/self/fd/4 before
// it writes its start-up message. The readiness message finds no room: the
// launcher waits five seconds for it, says so and ends as after any failed
// notification, with status 0 and the child left running.
TEST_F(BoundedWaitsSlow, AFilledNotificationPipeEndsTheWriteAtItsBound) {
  sb.startBus();
  auto r = run("root", {"--fill-notify"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expectTexts(r.out, {support::kMessageTakenLine, support::groupIdsLinePattern(),
                      "<warning> " + quote(support::notifyFailed("write: connection timed out"))});
  EXPECT_GE(r.seconds, 5.0);
  EXPECT_TRUE(processAlive(childPid()));
}

// A tcp bus address whose host name no name server answers: the lookup
// counts against the bound of the whole connection set-up (25 seconds), the
// launcher gives it up then and kills the child.
TEST_F(BoundedWaitsSlow, AHostNameLookupEndsWithTheSetUpBound) {
  SilentNameServer names;
  auto r = run("root", {}, {.env = {"DBUS_SYSTEM_BUS_ADDRESS=tcp:host=bus.example,port=1234"}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  expectTexts(r.out, {support::kMessageTakenLine, support::groupIdsLinePattern(),
                      "<warning> " + quote(support::cannotDial("tcp bus.example:1234",
                                                               "lookup bus.example: connection timed out"))});
  EXPECT_GE(r.seconds, 25.0);
  EXPECT_TRUE(gone(childPid()));
}
