// Starting the child with the handshake descriptors, waiting for its start-up
// message, and the readiness message.
#include "launch/launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "handshake/decode.hpp"
#include "log/logger.hpp"
#include "util/deadline.hpp"

extern char** environ;

namespace sentrun::launch {
namespace {

using handshake::kMessageLimit;
using handshake::kNotifyFd;
using handshake::kStartupFd;

// The launcher's environment with every name once: in the place where it first
// occurs, with the value it has last. Entries without '=' pass unchanged.
std::vector<std::string> dedupedEnvironment() {
  std::vector<std::string> out;
  std::unordered_map<std::string, size_t> seen;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    size_t eq = kv.find('=');
    // A name never starts with '=', so a leading one belongs to the name.
    if (eq == 0) eq = kv.find('=', 1);
    if (eq == std::string_view::npos) {
      out.emplace_back(kv);
      continue;
    }
    std::string name(kv.substr(0, eq));
    if (auto it = seen.find(name); it != seen.end()) {
      out[it->second] = std::string(kv);
    } else {
      seen.emplace(std::move(name), out.size());
      out.emplace_back(kv);
    }
  }
  return out;
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Error startError(const std::string& path, int err) {
  return Error{"fork/exec " + path + ": " + sysMessage(err)};
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Starts the admitted program with the null device on 0 to 2, the start-up
// pipe's write end on 3 and the notification read end on 4, in a new process
// group, with default signal dispositions and an empty signal mask.
Result<pid_t> spawnChild(std::vector<std::string>& args, const std::string& path, int startupWrite,
                         int notifyRead) {
  // The two ends may themselves sit on 3 or 4 (or on each other's target), and a
  // dup2 onto the same number would leave close-on-exec set. Copies above 4 make
  // every dup2 in the child a real move; the copies close at exec.
  UniqueFd startupHigh(::fcntl(startupWrite, F_DUPFD_CLOEXEC, kNotifyFd + 1));
  if (!startupHigh.valid()) return startError(path, errno);
  UniqueFd notifyHigh(::fcntl(notifyRead, F_DUPFD_CLOEXEC, kNotifyFd + 1));
  if (!notifyHigh.valid()) return startError(path, errno);

  FileActions actions;
  int rc = 0;
  // The null device is opened in the child, so the launcher holds no copies of it.
  if (!rc) rc = posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  if (!rc) rc = posix_spawn_file_actions_addopen(&actions.fa, 1, "/dev/null", O_WRONLY, 0);
  if (!rc) rc = posix_spawn_file_actions_addopen(&actions.fa, 2, "/dev/null", O_WRONLY, 0);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&actions.fa, startupHigh.get(), kStartupFd);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&actions.fa, notifyHigh.get(), kNotifyFd);
  if (rc) return startError(path, rc);

  SpawnAttr attr;
  sigset_t all, none;
  // Every bit set, not sigfillset: that one leaves out the C library's two
  // internal signals, which posix_spawn would then hand to the program as ignored.
  std::memset(&all, 0xFF, sizeof all);
  sigemptyset(&none);
  // The launcher ignores SIGPIPE for itself; the child starts from the defaults.
  if (!rc) rc = posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                          POSIX_SPAWN_SETSIGMASK);
  if (!rc) rc = posix_spawnattr_setpgroup(&attr.attr, 0);
  if (!rc) rc = posix_spawnattr_setsigdefault(&attr.attr, &all);
  if (!rc) rc = posix_spawnattr_setsigmask(&attr.attr, &none);
  if (rc) return startError(path, rc);

  std::vector<std::string> env = dedupedEnvironment();
  std::vector<char*> argv = cStrings(args);
  std::vector<char*> envp = cStrings(env);
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the admitted path is run as it is, never
  // looked up on the search path. glibc reports a failed exec through rc.
  rc = posix_spawn(&pid, path.c_str(), &actions.fa, &attr.attr, argv.data(), envp.data());
  if (rc) return startError(path, rc);
  return pid;
}

// Reads the start-up message once and decodes it; logs as the handshake does.
std::optional<UniqueMsg> readUniqueMsg(int fd) {
  auto& log = log::logger();
  char buf[kMessageLimit];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // End of file cannot come while the launcher holds the write end; treat it
    // like a failed read all the same.
    Error err = n == 0 ? Error{"EOF"} : sysError("read", errno);
    log.Warning("failed to read pipe", err);
    return std::nullopt;
  }
  std::string text(buf, static_cast<size_t>(n));
  log.Debug("cmd unique message is:", text);
  auto msg = handshake::decodeUniqueMsg(text);
  if (!msg) {
    log.Warning("failed to unmarshal cmd unique message:", msg.error());
    return std::nullopt;
  }
  return std::move(msg).value();
}

RunOutcome startAndWait(const std::vector<std::string>& command, const AdmittedPath& admitted,
                        int notifyReadFd, int startupRead, int startupWrite) {
  auto& log = log::logger();

  std::vector<std::string> args = command;
  args.insert(args.end(), {std::string(handshake::kStartupFdFlag), std::to_string(kStartupFd),
                           std::string(handshake::kNotifyFdFlag), std::to_string(kNotifyFd)});
  log.Debugf("Run Subcommand: {}", args);

  auto pid = spawnChild(args, admitted.value, startupWrite, notifyReadFd);
  if (!pid) return {std::nullopt, wrap("failed to start command: {}", pid.error())};
  // The wait counts from just after the start.
  const Deadline deadline = deadlineAfter(handshake::kStartupTimeout);
  const Child child{pid.value()};

  auto readable = waitFor(startupRead, POLLIN, deadline);
  if (!readable) {
    log.Warning("failed to read pipe", readable.error());
    return {child, Error{"get unique message form cmd failed"}};
  }
  if (!readable.value()) return {child, Error{"get unique message form cmd timeout"}};
  auto msg = readUniqueMsg(startupRead);
  if (!msg) return {child, Error{"get unique message form cmd failed"}};
  log.Info("get unique message form cmd succeed");
  return {child, std::move(*msg)};
}

}  // namespace

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sysError("pipe2", errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

RunOutcome runCmd(const std::vector<std::string>& command, const AdmittedPath& admitted, int notifyReadFd) {
  auto pipe = makePipe();
  if (!pipe) return {std::nullopt, wrap("failed to create pipe:{}", pipe.error())};
  UniqueFd startupRead = std::move(pipe.value().read);
  // The launcher keeps its copy of the write end until it exits: a child that
  // exits or closes its end without writing then never ends the wait early.
  int startupWrite = pipe.value().write.release();

  RunOutcome out = startAndWait(command, admitted, notifyReadFd, startupRead.get(), startupWrite);

  if (auto st = startupRead.close(); !st) log::logger().Warningf("failed to close read fd:{}", st.error());
  return out;
}

void killChild(const Child& child) {
  // Only a real child id: 0 or a negative id would signal whole process groups.
  if (child.pid > 0) (void)::kill(child.pid, SIGKILL);
}

Status notifyServiceReady(int notifyWriteFd) {
  const std::string_view text = handshake::kReadyMessage;
  ssize_t n;
  do {
    n = ::write(notifyWriteFd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return wrap("failed to write notify msg: {}", sysError("write", errno));
  if (static_cast<size_t>(n) != text.size()) return wrap("failed to write notify msg: {}", std::string_view("short write"));
  return {};
}

}  // namespace sentrun::launch
