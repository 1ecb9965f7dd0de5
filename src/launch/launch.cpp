// Starting the child with the handshake descriptors and waiting for its
// start-up message.
#include "launch/launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "handshake/decode.hpp"
#include "log/logger.hpp"
#include "util/deadline.hpp"
#include "util/io.hpp"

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

// The environment the child starts with: the launcher's own, each name once
// (where it first occurs, with its last value). In secure-execution mode the
// launcher ignores the caller's bus address, and so must the child: its bus
// library would otherwise reach whatever bus (or program, through unixexec:)
// the caller named, while the launcher checks names on the system bus.
std::vector<std::string> environmentFor(char** environment, bool secure) {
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

// A descriptor moved above 4 (close-on-exec), so that no dup2 onto 0 to 4 in
// the child can overwrite a descriptor that a later step still needs.
Result<UniqueFd> aboveHandshake(UniqueFd fd, const std::string& path) {
  if (!fd.valid()) return startError(path, errno);
  if (fd.get() > kNotifyFd) return fd;
  UniqueFd high(::fcntl(fd.get(), F_DUPFD_CLOEXEC, kNotifyFd + 1));
  if (!high.valid()) return startError(path, errno);
  return high;
}

// Everything the new process needs, made before it exists. The new process
// shares the launcher's memory until it executes the program (the launcher
// waits meanwhile, as posix_spawn does), so it only makes system calls on
// this and writes nothing but err.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int nullRead, nullWrite, startup, notify;  // all above 4, moved onto 0 to 4
  const CallerSignals* signals;
  int err;  // the errno of the step that failed, 0 when the program runs
};

// Runs on a stack of its own in the new process. Not instrumented by the
// sanitizers: their bookkeeping of this frame would outlive the stack.
__attribute__((no_sanitize("address", "undefined"))) int execChild(void* arg) {
  ChildPlan& plan = *static_cast<ChildPlan*>(arg);
  struct sigaction act {};
  sigemptyset(&act.sa_mask);
  // A handler the launcher has would run here, on the launcher's memory:
  // every one goes back to the default before any signal is let in. The
  // caller's ignored signals are ignored here too, and stay so across exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;  // none to read (32, 33, SIGKILL...)
    if (old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN) continue;
    act.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &act, nullptr);
  }
  act.sa_handler = plan.signals->pipeIgnored ? SIG_IGN : SIG_DFL;
  if (::sigaction(SIGPIPE, &act, nullptr) != 0) goto failed;
  act.sa_handler = plan.signals->childIgnored ? SIG_IGN : SIG_DFL;
  if (::sigaction(SIGCHLD, &act, nullptr) != 0) goto failed;

  if (::setpgid(0, 0) != 0) goto failed;
  // dup2 leaves the new descriptors without close-on-exec, in blocking mode
  // as the launcher opened them.
  if (::dup2(plan.nullRead, 0) < 0 || ::dup2(plan.nullWrite, 1) < 0 || ::dup2(plan.nullWrite, 2) < 0 ||
      ::dup2(plan.startup, kStartupFd) < 0 || ::dup2(plan.notify, kNotifyFd) < 0)
    goto failed;
  // Nothing above 4 reaches the program: not the launcher's own (close-on-exec
  // anyway) and not what the caller left open without close-on-exec. A
  // kernel without close_range gets them closed one by one.
  if (::close_range(kNotifyFd + 1, ~0U, 0) != 0) {
    rlimit lim{};
    const long top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                         ? static_cast<long>(lim.rlim_cur) : 1L << 20;
    for (long fd = kNotifyFd + 1; fd < top; ++fd) ::close(static_cast<int>(fd));
  }
  if (::sigprocmask(SIG_SETMASK, &plan.signals->mask, nullptr) != 0) goto failed;
  ::execve(plan.path, plan.argv, plan.envp);
failed:
  plan.err = errno != 0 ? errno : EINVAL;
  ::_exit(127);
}

// The stack the new process runs on until it executes the program.
constexpr size_t kChildStack = 256 * 1024;

// Starts the new process with vfork semantics (shared memory, the launcher
// waiting until exec) and holds it by a pidfd from the moment it exists. A
// kernel that does not know CLONE_PIDFD refuses it with EINVAL; the pidfd is
// then opened right after the start: SIGCHLD is at its default and nothing
// here waits, so the id cannot pass to another process in between.
// Gives the id, or -1 with errno set.
pid_t cloneHeld(ChildPlan& plan, UniqueFd& pidfd) {
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  char* top = static_cast<char*>(stack) + kChildStack;
  // No signal handler may run in the new process before it has reset them.
  sigset_t all, saved;
  std::memset(&all, 0xFF, sizeof all);
  ::pthread_sigmask(SIG_BLOCK, &all, &saved);
  int fd = -1;
  pid_t pid = ::clone(execChild, top, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &fd);
  int err = errno;
  if (pid < 0 && err == EINVAL) {
    pid = ::clone(execChild, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    err = errno;
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::munmap(stack, kChildStack);
  if (fd >= 0) pidfd.reset(fd);
  errno = err;
  return pid;
}

// Starts the admitted program with the null device on 0 to 2, the start-up
// pipe's write end on 3 and the notification read end on 4, in a new process
// group, with the caller's signal state.
Result<Child> spawnChild(std::vector<std::string>& args, const std::string& path, int startupWrite, int notifyRead,
                         const CallerSignals& signals, std::vector<std::string> env) {
  // Every source of a dup2 in the new process sits above 4: either pipe end
  // may itself be on 3 or 4, or on the other's target.
  auto startup = aboveHandshake(UniqueFd(::fcntl(startupWrite, F_DUPFD_CLOEXEC, kNotifyFd + 1)), path);
  if (!startup) return startup.error();
  auto notify = aboveHandshake(UniqueFd(::fcntl(notifyRead, F_DUPFD_CLOEXEC, kNotifyFd + 1)), path);
  if (!notify) return notify.error();
  auto nullRead = aboveHandshake(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)), path);
  if (!nullRead) return nullRead.error();
  auto nullWrite = aboveHandshake(UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)), path);
  if (!nullWrite) return nullWrite.error();

  std::vector<char*> argv = cStrings(args);
  std::vector<char*> envp = cStrings(env);
  ChildPlan plan{path.c_str(),          argv.data(),         envp.data(), nullRead.value().get(),
                 nullWrite.value().get(), startup.value().get(), notify.value().get(), &signals, 0};

  // The launcher keeps no copy of the null device or of the pipe ends made
  // here: they close when this returns.
  Child child;
  child.pid = cloneHeld(plan, child.pidfd);
  if (child.pid < 0) return startError(path, errno);
  if (plan.err != 0) {
    // The new process ended without running anything; it is reaped here,
    // the one process the launcher ever waits for.
    ::waitpid(child.pid, nullptr, 0);
    return startError(path, plan.err);
  }
  if (!child.pidfd.valid()) {
    // Without a pidfd (a kernel without pidfd_open) the kill goes to the id,
    // which stays reserved while the launcher lives.
    if (auto held = openPidfd(child.pid)) child.pidfd = std::move(held).value();
  }
  return child;
}

// What one read of the start-up pipe gave: the decoded message, a failure
// (logged as the handshake logs it), or nothing to read after all.
struct StartupRead {
  enum class Kind { Message, Failed, Empty } kind;
  std::optional<UniqueMsg> msg;
};

// Reads the start-up message once and decodes it; logs as the handshake does.
StartupRead readUniqueMsg(int fd) {
  auto& log = log::logger();
  char buf[kMessageLimit];
  // One read: the message is what the child wrote in its one write.
  const ssize_t n = io::retryOnInterrupt([&] { return ::read(fd, buf, sizeof buf); });
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {StartupRead::Kind::Empty, std::nullopt};
  if (n <= 0) {
    // End of file cannot come while the launcher holds the write end; treat it
    // like a failed read all the same.
    Error err = n == 0 ? Error{"EOF"} : sysError("read", errno);
    log.Warning("failed to read pipe", err);
    return {StartupRead::Kind::Failed, std::nullopt};
  }
  std::string text(buf, static_cast<size_t>(n));
  log.Debug("cmd unique message is:", text);
  auto msg = handshake::decodeUniqueMsg(text);
  if (!msg) {
    log.Warning("failed to unmarshal cmd unique message:", msg.error());
    return {StartupRead::Kind::Failed, std::nullopt};
  }
  return {StartupRead::Kind::Message, std::move(msg).value()};
}

RunOutcome startAndWait(const std::vector<std::string>& command, const AdmittedPath& admitted, int notifyReadFd,
                        int startupRead, int startupWrite, const CallerSignals& signals,
                        const std::vector<std::string>& environment) {
  auto& log = log::logger();

  std::vector<std::string> args = command;
  args.insert(args.end(), {std::string(handshake::kStartupFdFlag), std::to_string(kStartupFd),
                           std::string(handshake::kNotifyFdFlag), std::to_string(kNotifyFd)});
  log.Debugf("Run Subcommand: {}", args);

  auto started = spawnChild(args, admitted.value, startupWrite, notifyReadFd, signals, environment);
  if (!started) return {std::nullopt, wrap("failed to start command: {}", started.error())};
  // The wait counts from just after the start.
  const Deadline deadline = deadlineAfter(handshake::kStartupTimeout);
  std::optional<Child> child(std::move(started).value());

  // Whoever can open the pipe through /proc/<child>/fd/3 (the child, a
  // process below it, often the caller) can read it too, and take the bytes
  // between the launcher's wake-up and its read. The read end does not
  // block: a wake-up that finds nothing waits again, within the same bound.
  for (;;) {
    if (auto failed = io::waitFor(startupRead, POLLIN, deadline)) {
      if (failed->timedOut()) return {std::move(child), Error{"get unique message form cmd timeout"}};
      log.Warning("failed to read pipe", failed->error());
      return {std::move(child), Error{"get unique message form cmd failed"}};
    }
    StartupRead got = readUniqueMsg(startupRead);
    if (got.kind == StartupRead::Kind::Empty) continue;
    if (got.kind == StartupRead::Kind::Failed) return {std::move(child), Error{"get unique message form cmd failed"}};
    log.Info("get unique message form cmd succeed");
    return {std::move(child), std::move(*got.msg)};
  }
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

std::vector<std::string> childEnvironment() { return environmentFor(environ, secureExecution()); }

RunOutcome runCmd(const std::vector<std::string>& command, const AdmittedPath& admitted, int notifyReadFd,
                  const CallerSignals& signals, const std::vector<std::string>& environment) {
  auto pipe = makePipe();
  if (!pipe) return {std::nullopt, wrap("failed to create pipe:{}", pipe.error())};
  UniqueFd startupRead = std::move(pipe.value().read);
  // The read end alone: the child's descriptor 3 is the write end, a file
  // description of its own, and stays blocking.
  if (::fcntl(startupRead.get(), F_SETFL, O_NONBLOCK) != 0)
    return {std::nullopt, wrap("failed to create pipe:{}", sysError("fcntl", errno))};
  // The launcher keeps its copy of the write end until it exits: a child that
  // exits or closes its end without writing then never ends the wait early.
  int startupWrite = pipe.value().write.release();

  RunOutcome out =
      startAndWait(command, admitted, notifyReadFd, startupRead.get(), startupWrite, signals, environment);

  if (auto st = startupRead.close(); !st) log::logger().Warningf("failed to close read fd:{}", st.error());
  return out;
}

void killChild(const Child& child) { (void)signalProcess(child, SIGKILL); }

}  // namespace sentrun::launch
