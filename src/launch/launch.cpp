// Starting the child with the handshake descriptors and waiting for its
// start-up message.
#include "launch/launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Starts the admitted program with the null device on 0 to 2, the start-up
// pipe's write end on 3 and the notification read end on 4, in a new process
// group, with the caller's signal state.
Result<Child> spawnChild(std::vector<std::string>& args, const std::string& path, int startupWrite, int notifyRead,
                         const CallerSignals& signals, std::vector<std::string> env) {
  // The launcher keeps no copy of the null device: it closes when this returns.
  UniqueFd nullRead(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!nullRead.valid()) return process::startError(path, errno);
  UniqueFd nullWrite(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!nullWrite.valid()) return process::startError(path, errno);

  std::vector<char*> argv = cStrings(args);
  std::vector<char*> envp = cStrings(env);
  const int descriptors[] = {nullRead.get(), nullWrite.get(), nullWrite.get(), startupWrite, notifyRead};
  static_assert(kStartupFd == 3 && kNotifyFd == 4);
  // What the caller ignored stays ignored in the child, and what the
  // launcher changed for itself does not reach it.
  const process::Disposition dispositions[] = {{SIGPIPE, signals.pipeIgnored}, {SIGCHLD, signals.childIgnored}};
  return process::start({.path = path,
                         .argv = argv.data(),
                         .envp = envp.data(),
                         .descriptors = descriptors,
                         .dispositions = dispositions,
                         .mask = signals.mask,
                         .newProcessGroup = true});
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

Result<UniqueMsg> startAndWait(const std::vector<std::string>& command, const AdmittedPath& admitted,
                               int notifyReadFd, int startupRead, int startupWrite, const CallerSignals& signals,
                               ChildKillGuard& started, const std::vector<std::string>& environment) {
  auto& log = log::logger();

  std::vector<std::string> args = command;
  args.insert(args.end(), {std::string(handshake::kStartupFdFlag), std::to_string(kStartupFd),
                           std::string(handshake::kNotifyFdFlag), std::to_string(kNotifyFd)});
  log.Debugf("Run Subcommand: {}", args);

  auto spawned = spawnChild(args, admitted.value, startupWrite, notifyReadFd, signals, environment);
  if (!spawned) return wrap("failed to start command: {}", spawned.error());
  started.hold(std::move(spawned).value());
  // The wait counts from just after the start.
  const Deadline deadline = deadlineAfter(handshake::kStartupTimeout);

  // Whoever can open the pipe through /proc/<child>/fd/3 (the child, a
  // process below it, often the caller) can read it too, and take the bytes
  // between the launcher's wake-up and its read. The read end does not
  // block: a wake-up that finds nothing waits again, within the same bound.
  for (;;) {
    if (auto failed = io::waitFor(startupRead, POLLIN, deadline)) {
      if (failed->timedOut()) return Error{"get unique message form cmd timeout"};
      log.Warning("failed to read pipe", failed->error());
      return Error{"get unique message form cmd failed"};
    }
    StartupRead got = readUniqueMsg(startupRead);
    if (got.kind == StartupRead::Kind::Empty) continue;
    if (got.kind == StartupRead::Kind::Failed) return Error{"get unique message form cmd failed"};
    log.Info("get unique message form cmd succeed");
    return std::move(*got.msg);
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

Result<UniqueMsg> runCmd(const std::vector<std::string>& command, const AdmittedPath& admitted, int notifyReadFd,
                         const CallerSignals& signals, ChildKillGuard& started,
                         const std::vector<std::string>& environment) {
  auto pipe = makePipe();
  if (!pipe) return wrap("failed to create pipe:{}", pipe.error());
  UniqueFd startupRead = std::move(pipe.value().read);
  // The read end alone: the child's descriptor 3 is the write end, a file
  // description of its own, and stays blocking.
  if (::fcntl(startupRead.get(), F_SETFL, O_NONBLOCK) != 0)
    return wrap("failed to create pipe:{}", sysError("fcntl", errno));
  // The launcher keeps its copy of the write end until it exits: a child that
  // exits or closes its end without writing then never ends the wait early.
  int startupWrite = pipe.value().write.release();

  Result<UniqueMsg> out =
      startAndWait(command, admitted, notifyReadFd, startupRead.get(), startupWrite, signals, started, environment);

  if (auto st = startupRead.close(); !st) log::logger().Warningf("failed to close read fd:{}", st.error());
  return out;
}

void killChild(const Child& child) { (void)process::kill(child); }

}  // namespace sentrun::launch
