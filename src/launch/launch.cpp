// Starting the child with the handshake descriptors, waiting for its start-up
// message, and the readiness message.
#include "launch/launch.hpp"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

// The name part of an environment entry. A name never starts with '=', so a
// leading one belongs to the name.
std::string_view envName(std::string_view entry) {
  size_t eq = entry.find('=', entry.starts_with('=') ? 1 : 0);
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// The bus variables a child's bus library honours: its system bus address,
// and the bus that an activating bus daemon says started it.
constexpr std::string_view kBusAddressVariables[] = {"DBUS_SYSTEM_BUS_ADDRESS", "DBUS_STARTER_ADDRESS",
                                                    "DBUS_STARTER_BUS_TYPE"};

// A descriptor moved above 4 (close-on-exec), so that no dup2 onto 0 to 4 in
// the child can overwrite a descriptor that a later step still needs.
Result<UniqueFd> aboveHandshake(UniqueFd fd, const std::string& path) {
  if (!fd.valid()) return startError(path, errno);
  if (fd.get() > kNotifyFd) return fd;
  UniqueFd high(::fcntl(fd.get(), F_DUPFD_CLOEXEC, kNotifyFd + 1));
  if (!high.valid()) return startError(path, errno);
  return high;
}

// Everything the new process needs, made before it exists: between the clone
// and exec it only makes system calls, on copies of this.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int nullRead, nullWrite, startup, notify;  // all above 4, moved onto 0 to 4
  int errorPipe;                             // close-on-exec; carries errno when exec fails
  const CallerSignals* signals;
};

[[noreturn]] void failInChild(const ChildPlan& plan, int err) {
  (void)!::write(plan.errorPipe, &err, sizeof err);
  ::_exit(127);
}

// Runs in the new process, a copy of the launcher's memory. Descriptors are
// closed with close_range, or one by one where the kernel lacks it.
[[noreturn]] void execChild(const ChildPlan& plan) {
  if (::setpgid(0, 0) != 0) failInChild(plan, errno);

  // The dispositions the caller gave: ignored stays ignored. Handlers the
  // launcher may have are reset by exec itself.
  struct sigaction act {};
  sigemptyset(&act.sa_mask);
  act.sa_handler = plan.signals->pipeIgnored ? SIG_IGN : SIG_DFL;
  if (::sigaction(SIGPIPE, &act, nullptr) != 0) failInChild(plan, errno);
  act.sa_handler = plan.signals->childIgnored ? SIG_IGN : SIG_DFL;
  if (::sigaction(SIGCHLD, &act, nullptr) != 0) failInChild(plan, errno);

  // dup2 leaves the new descriptors without close-on-exec, in blocking mode
  // as the launcher opened them.
  const int moves[][2] = {{plan.nullRead, 0}, {plan.nullWrite, 1}, {plan.nullWrite, 2},
                          {plan.startup, kStartupFd}, {plan.notify, kNotifyFd}};
  for (const auto& [from, to] : moves)
    if (::dup2(from, to) < 0) failInChild(plan, errno);

  // Nothing above 4 reaches the program: not the launcher's own (close-on-exec
  // anyway) and not what the caller left open without close-on-exec. The
  // error pipe stays until exec closes it.
  const unsigned first = kNotifyFd + 1, pipeFd = static_cast<unsigned>(plan.errorPipe);
  if (::close_range(first, pipeFd - 1, 0) != 0 || ::close_range(pipeFd + 1, ~0U, 0) != 0) {
    rlimit lim{};
    const long top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                         ? static_cast<long>(lim.rlim_cur) : 1L << 20;
    for (long fd = first; fd < top; ++fd)
      if (fd != plan.errorPipe) ::close(static_cast<int>(fd));
  }

  if (::sigprocmask(SIG_SETMASK, &plan.signals->mask, nullptr) != 0) failInChild(plan, errno);
  ::execve(plan.path, plan.argv, plan.envp);
  failInChild(plan, errno);
}

// A new process (fork semantics) that the launcher holds by a pidfd from the
// moment it exists. Where clone3 is refused (an older kernel, or a container's
// system-call filter), fork and pidfd_open do the same: SIGCHLD is at its
// default and nothing here waits, so the id cannot pass to another process in
// between.
pid_t cloneHeld(UniqueFd& pidfd) {
  int fd = -1;
  clone_args args{};
  args.flags = CLONE_PIDFD;
  args.pidfd = reinterpret_cast<uintptr_t>(&fd);
  args.exit_signal = SIGCHLD;
  long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid > 0) pidfd.reset(fd);
  if (pid >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<pid_t>(pid);
  return ::fork();
}

// Starts the admitted program with the null device on 0 to 2, the start-up
// pipe's write end on 3 and the notification read end on 4, in a new process
// group, with the caller's signal state.
Result<Child> spawnChild(std::vector<std::string>& args, const std::string& path, int startupWrite, int notifyRead,
                         const CallerSignals& signals) {
  auto startup = aboveHandshake(UniqueFd(::fcntl(startupWrite, F_DUPFD_CLOEXEC, 0)), path);
  if (!startup) return startup.error();
  auto notify = aboveHandshake(UniqueFd(::fcntl(notifyRead, F_DUPFD_CLOEXEC, 0)), path);
  if (!notify) return notify.error();
  auto nullRead = aboveHandshake(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)), path);
  if (!nullRead) return nullRead.error();
  auto nullWrite = aboveHandshake(UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)), path);
  if (!nullWrite) return nullWrite.error();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return startError(path, errno);
  UniqueFd errorRead(ends[0]);
  auto errorWrite = aboveHandshake(UniqueFd(ends[1]), path);
  if (!errorWrite) return errorWrite.error();

  std::vector<std::string> env = childEnvironment(environ, secureExecution());
  std::vector<char*> argv = cStrings(args);
  std::vector<char*> envp = cStrings(env);
  const ChildPlan plan{path.c_str(), argv.data(),           envp.data(),          nullRead.value().get(),
                       nullWrite.value().get(), startup.value().get(), notify.value().get(),
                       errorWrite.value().get(), &signals};

  Child child;
  child.pid = cloneHeld(child.pidfd);
  if (child.pid < 0) return startError(path, errno);
  if (child.pid == 0) execChild(plan);

  // The launcher keeps no copy of the null device, nor of the error pipe's
  // write end: end of file on the pipe means the program was executed.
  errorWrite.value().reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(errorRead.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    // The copy ended without running anything; it is reaped here, the one
    // process the launcher ever waits for.
    ::waitpid(child.pid, nullptr, 0);
    return startError(path, err);
  }
  if (!child.pidfd.valid()) {
    // Without a pidfd (a kernel without pidfd_open) the kill goes to the id,
    // which stays reserved while the launcher lives.
    if (auto held = openPidfd(child.pid)) child.pidfd = std::move(held).value();
  }
  return child;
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
                        int notifyReadFd, int startupRead, int startupWrite, const CallerSignals& signals) {
  auto& log = log::logger();

  std::vector<std::string> args = command;
  args.insert(args.end(), {std::string(handshake::kStartupFdFlag), std::to_string(kStartupFd),
                           std::string(handshake::kNotifyFdFlag), std::to_string(kNotifyFd)});
  log.Debugf("Run Subcommand: {}", args);

  auto started = spawnChild(args, admitted.value, startupWrite, notifyReadFd, signals);
  if (!started) return {std::nullopt, wrap("failed to start command: {}", started.error())};
  // The wait counts from just after the start.
  const Deadline deadline = deadlineAfter(handshake::kStartupTimeout);
  std::optional<Child> child(std::move(started).value());

  auto readable = waitFor(startupRead, POLLIN, deadline);
  if (!readable) {
    log.Warning("failed to read pipe", readable.error());
    return {std::move(child), Error{"get unique message form cmd failed"}};
  }
  if (!readable.value()) return {std::move(child), Error{"get unique message form cmd timeout"}};
  auto msg = readUniqueMsg(startupRead);
  if (!msg) return {std::move(child), Error{"get unique message form cmd failed"}};
  log.Info("get unique message form cmd succeed");
  return {std::move(child), std::move(*msg)};
}

}  // namespace

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sysError("pipe2", errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

CallerSignals takeOverSignals() {
  CallerSignals caller{};
  ::sigprocmask(SIG_BLOCK, nullptr, &caller.mask);
  struct sigaction act {};
  sigemptyset(&act.sa_mask);
  struct sigaction old {};
  act.sa_handler = SIG_DFL;
  // Handlers do not survive exec, so what the caller gave is the default or ignored.
  if (::sigaction(SIGCHLD, &act, &old) == 0) caller.childIgnored = old.sa_handler == SIG_IGN;
  act.sa_handler = SIG_IGN;
  if (::sigaction(SIGPIPE, &act, &old) == 0) caller.pipeIgnored = old.sa_handler == SIG_IGN;
  return caller;
}

std::vector<std::string> childEnvironment(char** environment, bool secure) {
  std::vector<std::string> out;
  std::unordered_map<std::string, size_t> seen;
  for (char** e = environment; e && *e; ++e) {
    std::string_view kv = *e;
    std::string_view name = envName(kv);
    if (secure && std::find(std::begin(kBusAddressVariables), std::end(kBusAddressVariables), name) !=
                      std::end(kBusAddressVariables))
      continue;
    // An entry without '=' passes unchanged, each time it occurs.
    if (name.size() == kv.size()) {
      out.emplace_back(kv);
      continue;
    }
    if (auto it = seen.find(std::string(name)); it != seen.end()) {
      out[it->second] = std::string(kv);
    } else {
      seen.emplace(std::string(name), out.size());
      out.emplace_back(kv);
    }
  }
  return out;
}

RunOutcome runCmd(const std::vector<std::string>& command, const AdmittedPath& admitted, int notifyReadFd,
                  const CallerSignals& signals) {
  auto pipe = makePipe();
  if (!pipe) return {std::nullopt, wrap("failed to create pipe:{}", pipe.error())};
  UniqueFd startupRead = std::move(pipe.value().read);
  // The launcher keeps its copy of the write end until it exits: a child that
  // exits or closes its end without writing then never ends the wait early.
  int startupWrite = pipe.value().write.release();

  RunOutcome out = startAndWait(command, admitted, notifyReadFd, startupRead.get(), startupWrite, signals);

  if (auto st = startupRead.close(); !st) log::logger().Warningf("failed to close read fd:{}", st.error());
  return out;
}

void killChild(const Child& child) { (void)signalProcess(child, SIGKILL); }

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
