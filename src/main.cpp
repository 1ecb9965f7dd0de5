// sentrun: admits a program under /usr/libexec/kavrin/, starts it with the two
// handshake pipes, takes its start-up message, adds the named groups to
// itself, lets the services the program listed accept it as a caller, tells it
// so and leaves it running.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "admission/admission.hpp"
#include "cli/options.hpp"
#include "launch/launch.hpp"
#include "log/logger.hpp"
#include "util/sys.hpp"

using namespace sentrun;

namespace {

void printUsage() {
  std::string text = std::string(cli::kUsage) + "\n";
  (void)!::write(1, text.data(), text.size());
}

void writeStderr(const std::string& text) { (void)!::write(2, text.data(), text.size()); }

int run(const std::vector<std::string>& argv) {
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
  if (!admission::checkCap()) {
    log.Warning("sentrun-exec don't have setgid cap");
    return 1;
  }

  auto notify = launch::makePipe();
  if (!notify) {
    log.Warningf("create pipe failed:{}", notify.error());
    return 1;
  }
  // The child's read end stays open in the launcher until it exits.
  int notifyRead = notify.value().read.release();

  auto started = launch::runCmd(command, *admitted, notifyRead);
  if (started.error) {
    log.Warning(*started.error);
    if (started.child) launch::killChild(*started.child);
    return 1;
  }
  // From here on every failure up to the bus connection kills the child.
  const launch::Child child = *started.child;
  const UniqueMsg& msg = *started.msg;
  if (!msg.ErrorMsg.empty()) {
    log.Warning(msg.ErrorMsg);
    launch::killChild(child);
    return 1;
  }

  // The stages that follow (groups, system bus, grants, readiness) are not in this build yet.
  log.Warning("sentrun: this build stops after the start-up handshake");
  launch::killChild(child);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A caller that closed its standard output must not kill the launcher halfway:
  // lost console lines are dropped instead. The child gets default dispositions back.
  std::signal(SIGPIPE, SIG_IGN);
  log::setProcessLogger(log::NewLogger("sentrun"));
  return run(std::vector<std::string>(argv, argv + argc));
}
