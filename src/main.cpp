// sentrun: admits a program under /usr/libexec/kavrin/, starts it with the two
// handshake pipes, takes its start-up message, adds the named groups to
// itself, lets the services the program listed accept it as a caller, tells it
// so and leaves it running.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>

#include "admission/admission.hpp"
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

int run(const std::vector<std::string>& argv, const launch::CallerSignals& callerSignals,
        const std::vector<std::string>& childEnv) {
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

  auto admitted = admission::isInAllowPath(command[0]);
  if (!admitted) {
    log.Warningf("{} is not allowed to run by sentrun because path is not under /usr/libexec/kavrin/", command[0]);
    return 1;
  }
  if (!privilege::checkCap()) {
    log.Warning("sentrun-exec don't have setgid cap");
    return 1;
  }
  // Held, and not effective again until the groups are set.
  if (auto lowered = privilege::lowerCap(); !lowered) {
    log.Warning(lowered.error());
    return 1;
  }

  auto notify = launch::makePipe();
  if (!notify) {
    log.Warningf("create pipe failed:{}", notify.error());
    return 1;
  }
  // The child's read end stays open in the launcher until it exits.
  int notifyRead = notify.value().read.release();

  auto started = launch::runCmd(command, *admitted, notifyRead, callerSignals, childEnv);
  // Every failure from here up to the last grant call kills the child.
  launch::ChildKillGuard killOnFailure(started.child);
  if (!started.msg) {
    log.Warning(started.msg.error());
    return 1;
  }
  const launch::Child& child = *started.child;
  const UniqueMsg& msg = started.msg.value();
  if (!msg.ErrorMsg.empty()) {
    log.Warning(msg.ErrorMsg);
    return 1;
  }

  // With a file capability the caller owns the launcher's limits. Nothing
  // privileged happens while the system log lacks a record of this run that
  // a limit of the caller's kept from it: those records are tried again
  // first, and the run stops when they still cannot be delivered.
  auto recordKept = [&log]() -> Status {
    if (auto kept = log.recordKept(); !kept) return wrap("the system log cannot take this run's records: {}", kept.error());
    return {};
  };

  if (auto added = groups::loaderAddGroup(group, recordKept); !added) {
    log.Warningf("loader failed to add group {}: {}", group, added.error());
    return 1;
  }
  // Nothing from here on needs a privilege: what the bus sends is read and
  // parsed with none. The launcher has one thread, so this covers all of it.
  if (auto dropped = privilege::dropCapabilities(); !dropped) {
    log.Warning(dropped.error());
    return 1;
  }

  auto bus = bus::SystemBus();
  if (!bus) {
    log.Warning(bus.error());
    return 1;
  }
  // Only the child's own connection is granted: the bus must name the child
  // (or a process below it) as the holder of the name it reported.
  if (!msg.DestList.empty()) {
    if (auto owned = grant::checkNameOwner(*bus.value(), msg.UniqueName, child); !owned) {
      log.Warning(owned.error());
      return 1;
    }
  }
  if (auto granted = grant::setServiceAllowCall(*bus.value(), msg, recordKept); !granted) {
    log.Warning(granted.error());
    return 1;
  }
  // From here on the child keeps running whatever happens.
  killOnFailure.release();

  if (auto ready = handshake::notifyServiceReady(notify.value().write.get()); !ready) log.Warning(ready.error());
  if (auto closed = notify.value().write.close(); !closed) log.Warning(closed.error());
  return 0;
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
  // First of all: the child's id must stay reserved from its start, whatever
  // the caller did to SIGCHLD; the child gets the caller's signal state back.
  const launch::CallerSignals callerSignals = launch::takeOverSignals();
  openStandardDescriptors();
  // The child gets the environment the caller gave; the launcher's own may change below.
  const std::vector<std::string> childEnv = launch::childEnvironment();
  // With a file capability the caller's TZ would move the time stamps of the
  // launcher's records by up to a day: they are made in the system's own zone.
  if (secureExecution()) ::unsetenv("TZ");
  log::setProcessLogger(log::NewLogger("sentrun"));
  const int status = run(std::vector<std::string>(argv, argv + argc), callerSignals, childEnv);
  // A record that a limit of the caller's kept from the system log gets one
  // more try before the launcher goes, whatever the run came to.
  (void)log::logger().recordKept();
  return status;
}
