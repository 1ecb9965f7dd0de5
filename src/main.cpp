// sentrun: admits a program under /usr/libexec/kavrin/, starts it with the two
// handshake pipes, takes its start-up message, adds the named groups to
// itself, lets the services the program listed accept it as a caller, tells it
// so and leaves it running.
#include <alloca.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>

#include "admission/admission.hpp"
#include "audit/audit.hpp"
#include "bus/bus.hpp"
#include "cli/options.hpp"
#include "grant/grant.hpp"
#include "groups/groups.hpp"
#include "handshake/ready.hpp"
#include "launch/launch.hpp"
#include "log/logger.hpp"
#include "privilege/privilege.hpp"
#include "util/io.hpp"
#include "util/sys.hpp"

using namespace sentrun;

namespace {

// A text that cannot be written to standard output or error is lost: there is
// nowhere left to say so.
void printUsage() { (void)io::writeAll(1, std::string(cli::kUsage) + "\n"); }

void writeStderr(const std::string& text) { (void)io::writeAll(2, text); }

// What the launcher held when it started, asked before it read anything the
// caller wrote.
struct Capability {
  bool held = false;
  Status lowered;  // CAP_SETGID lowered (or, not held, every capability dropped)
};

int run(const std::vector<std::string>& argv, const Capability& cap, const launch::CallerSignals& callerSignals,
        const std::vector<std::string>& childEnv, launch::ChildKillGuard& child, audit::Trail& trail) {
  auto& log = log::logger();

  int sep = cli::findSeparator(argv);
  if (sep <= 0 || sep == static_cast<int>(argv.size()) - 1) {
    printUsage();
    return 1;
  }
  auto parsed = cli::parseOptions({argv.begin() + 1, argv.begin() + sep});
  switch (parsed.kind) {
    case cli::ParseOutcome::Kind::Help:
      writeStderr(cli::optionSummary(argv[0]));
      return 0;
    case cli::ParseOutcome::Kind::Error:
      writeStderr(parsed.message + "\n" + cli::optionSummary(argv[0]));
      return 2;
    case cli::ParseOutcome::Kind::Ok:
      break;
  }
  const std::string& group = parsed.options.group;
  const std::vector<std::string> command(argv.begin() + sep + 1, argv.end());
  trail.asked(group, command);

  // Before anything is started: the warning, and the audit record of the refusal.
  auto refuse = [&](const Error& why) {
    log.Warning(why);
    trail.refused(why);
    return 1;
  };
  // Once the audit trail has the start: the warning, which is also the
  // reason the record of the run's end gives. Stopped by a check that guards
  // the grants, the run counts as refused there. The kill guard does the rest.
  auto fail = [&](const Error& why, bool checkRefused = false) {
    log.Warning(why);
    trail.failed(why, checkRefused || !log.recordWhole());
    return 1;
  };

  auto admitted = admission::isInAllowPath(command[0]);
  if (!admitted)
    return refuse(wrap("{} is not allowed to run by sentrun because path is not under /usr/libexec/kavrin/", command[0]));
  if (!cap.held) return refuse(Error{"sentrun-exec don't have setgid cap"});
  if (!cap.lowered) return refuse(cap.lowered.error());
  // The record of who starts what comes before the start.
  trail.started(*admitted);

  auto notify = launch::makePipe();
  if (!notify) return fail(wrap("create pipe failed:{}", notify.error()));
  // The child's read end stays open in the launcher until it exits. The
  // write end is closed at the end of a full run; a failed run leaves it to
  // the launcher's exit, after the kill, so that the child never sees it
  // close while it lives.
  int notifyRead = notify.value().read.release();
  int notifyWrite = notify.value().write.release();

  auto taken = launch::runCmd(command, *admitted, notifyRead, callerSignals, child, childEnv);
  if (!taken) return fail(taken.error());
  const UniqueMsg& msg = taken.value();
  if (!msg.ErrorMsg.empty()) return fail(Error{msg.ErrorMsg});

  // With a file capability the caller owns the launcher's limits. Nothing
  // privileged happens unless every record of this run so far reached the
  // system log whole: a caller's limit that kept one from it, a daemon that
  // stopped taking them, or a record too long to go whole stops the run
  // here, and the caller is told whatever the console shows.
  auto recordWhole = [&log]() -> Status {
    auto whole = log.recordWhole();
    if (whole) return {};
    Error why = wrap("the system log cannot take this run's records: {}", whole.error());
    log::fallbackLog("<warning> ", why.text);
    return why;
  };

  if (auto added = groups::loaderAddGroup(group, recordWhole); !added)
    return fail(wrap("loader failed to add group {}: {}", group, added.error()));
  // Nothing from here on needs a privilege: what the bus sends is read and
  // parsed with none. The launcher has one thread, so this covers all of it.
  if (auto dropped = privilege::dropCapabilities(); !dropped) return fail(dropped.error());

  auto bus = bus::SystemBus();
  if (!bus) return fail(bus.error());
  // Only the child's own connection is granted: the bus must name the child
  // (or a process below it) as the holder of the name it reported.
  if (!msg.DestList.empty()) {
    if (auto owned = grant::checkNameOwner(*bus.value(), msg.UniqueName, *child.child()); !owned)
      return fail(owned.error(), /*checkRefused=*/true);
  }
  auto granted = grant::setServiceAllowCall(*bus.value(), msg, recordWhole);
  if (!granted) return fail(granted.error(), /*checkRefused=*/true);
  // From here on the child keeps running whatever happens.
  child.release();

  std::optional<Error> notReady;
  if (auto ready = handshake::notifyServiceReady(notifyWrite); !ready) {
    log.Warning(ready.error());
    notReady = ready.error();
  }
  if (auto closed = UniqueFd(notifyWrite).close(); !closed) log.Warning(closed.error());
  trail.ready(msg.UniqueName, msg.DestList, std::move(granted).value(), std::move(notReady));
  return 0;
}

// Whatever the run met that it did not expect (no memory left, under a
// limit of the caller's) ends it like any failure: a warning that says what
// failed, the kill rule, status 1.
int stopped(audit::Trail& trail, const char* what) noexcept {
  try {
    const Error why = wrap("the run stopped: {}", what);
    log::logger().Warning(why);
    trail.failed(why, !log::logger().recordWhole());
  } catch (...) {
    // Not even that could be made: standard error still hears of it.
    log::fallbackLog("<warning> the run stopped: ", what);
  }
  return 1;
}

// The guard of the run's child, for the last resort below.
launch::ChildKillGuard* runningChild = nullptr;

// The last resort, for a failure that cannot even be thrown: no memory left
// for the exception itself (the C++ runtime's reserve for that is taken at
// start, and a caller's limit can leave it empty). The run ends as any
// failure does, as far as that can be done without memory: the child is
// killed, standard error hears of it, status 1.
[[noreturn]] void lastResort() noexcept {
  // Whatever fails in here ends up here again: the second time, just go.
  static bool entered = false;
  if (entered) ::_exit(1);
  entered = true;
  if (runningChild != nullptr) (void)runningChild->kill();
  log::fallbackLog("<warning> the run stopped: ", "a failure that could not be handled (no memory left?)");
  ::_exit(1);
}

// The stack a whole run may need, with room to spare: a run takes less than
// 24 KiB of it. The kernel maps 128 KiB of stack below the arguments when it
// starts a program, unless the caller's stack limit is smaller than that;
// then the stack would grow during the run, and a caller that lowered its
// stack or memory limit could end the launcher by a signal halfway, at the
// first call that needs a page more, with the kill rule and the record of
// the run's end undone.
constexpr size_t kStackReserve = 64 * 1024;
// From this stack limit up the kernel has mapped kStackReserve at least
// (the arguments take at most a quarter of the limit).
constexpr rlim_t kStackLimitWithReserve = 128 * 1024;

sigjmp_buf stackFault;
[[noreturn]] void onStackFault(int) { siglongjmp(stackFault, 1); }

// Under a stack limit that small, the stack the run needs is taken now,
// before anything else: the caller's soft limit is raised to it for the
// moment (up to the hard limit, as any process may), the pages are touched,
// and the caller's limit is put back, so that the child gets it as it was.
// A stack that is mapped stays mapped whatever limit comes later. False when
// the limits leave no room for it: then the run cannot be made safely.
bool reserveStack() {
  rlimit caller{};
  if (::getrlimit(RLIMIT_STACK, &caller) != 0 || caller.rlim_cur >= kStackLimitWithReserve) return true;
  rlimit raised = caller;
  raised.rlim_cur = caller.rlim_max == RLIM_INFINITY ? kStackLimitWithReserve
                                                     : std::min<rlim_t>(caller.rlim_max, kStackLimitWithReserve);
  (void)::setrlimit(RLIMIT_STACK, &raised);
  // A page the limits refuse is a fault: caught on a stack of its own.
  static char faultStack[16384];
  stack_t alternate{faultStack, 0, sizeof faultStack}, previousStack{};
  struct sigaction catcher {}, previous {};
  catcher.sa_handler = onStackFault;
  catcher.sa_flags = SA_ONSTACK;
  sigemptyset(&catcher.sa_mask);
  ::sigaltstack(&alternate, &previousStack);
  ::sigaction(SIGSEGV, &catcher, &previous);
  volatile bool reserved = false;
  if (sigsetjmp(stackFault, 1) == 0) {
    // Top down, a page at a time, as the stack grows.
    volatile char* area = static_cast<volatile char*>(alloca(kStackReserve));
    for (size_t at = kStackReserve; at > 0; at -= std::min<size_t>(at, 4096)) area[at - 1] = 0;
    reserved = true;
  }
  ::sigaction(SIGSEGV, &previous, nullptr);
  ::sigaltstack(&previousStack, nullptr);
  (void)::setrlimit(RLIMIT_STACK, &caller);
  return reserved;
}

// A caller may start the launcher with 0, 1 or 2 closed; the launcher's own
// pipes and sockets would then take those numbers and its console lines would
// go into them. The null device stands in for each closed one.
void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", O_RDWR);  // takes the lowest free number, which is fd
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else, while little of it is in use: the stack.
  if (!reserveStack()) {
    log::fallbackLog("<warning> the run stopped: ", "the caller's stack or memory limit leaves no room for its stack");
    return 1;
  }
  // First of all: the child's id must stay reserved from its start, whatever
  // the caller did to SIGCHLD; the child gets the caller's signal state back.
  const launch::CallerSignals callerSignals = launch::takeOverSignals();
  // Then the capability is asked about and lowered, before anything the
  // caller wrote is read: the environment, the arguments, a log pattern.
  Capability cap;
  cap.held = privilege::checkCap();
  cap.lowered = cap.held ? privilege::lowerCap() : privilege::dropCapabilities();
  openStandardDescriptors();

  launch::ChildKillGuard child;
  runningChild = &child;
  std::set_terminate(lastResort);
  audit::Trail trail;
  int status = 1;
  try {
    // The child gets the environment the caller gave; the launcher's own may change below.
    const std::vector<std::string> childEnv = launch::childEnvironment();
    // With a file capability the caller's TZ would move the time stamps of the
    // launcher's records by up to a day: they are made in the system's own zone.
    if (secureExecution()) ::unsetenv("TZ");
    log::setProcessLogger(log::NewLogger("sentrun"));
    status = run(std::vector<std::string>(argv, argv + argc), cap, callerSignals, childEnv, child, trail);
  } catch (const std::exception& e) {
    status = stopped(trail, e.what());
  } catch (...) {
    status = stopped(trail, "an unknown failure");
  }
  // However the run ended: a child that it did not release dies now, and the
  // audit trail says how the run ended.
  const bool killed = child.kill();
  const launch::Child* started = child.child();
  if (Status told = trail.end(started ? std::optional<pid_t>(started->pid) : std::nullopt, killed); !told)
    log::fallbackLog("<warning> the audit record of this run's end did not reach the system log whole: ",
                     told.error().text.empty() ? "it could not be made" : told.error().text);
  return status;
}
