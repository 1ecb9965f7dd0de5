// Child launch, the start-up handshake and the readiness message.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "handshake/sentrun_handshake.hpp"
#include "util/error.hpp"
#include "util/sys.hpp"
#include "util/types.hpp"

namespace sentrun::launch {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe with both ends close-on-exec.
Result<Pipe> makePipe();

struct Child {
  pid_t pid;
};

// What starting the program gave: the child, once one was started, and its
// decoded start-up message or the reason the run cannot go on.
struct RunOutcome {
  std::optional<Child> child;
  Result<UniqueMsg> msg;
};

// Starts the admitted program with the handshake descriptors and waits at most
// five seconds for its start-up message. The start-up pipe's write end and the
// notification read end stay open in the launcher until it exits.
RunOutcome runCmd(const std::vector<std::string>& command, const AdmittedPath& admitted, int notifyReadFd);

// SIGKILL to the child's process only; failures are ignored, nothing waits.
void killChild(const Child& child);

// The kill rule: a started child dies with every failure of the run until its
// survival is decided. The run sequence holds one from the start of the child;
// leaving the run by any path kills the child, unless release() was called at
// the point after which the child keeps running whatever happens.
class ChildKillGuard {
 public:
  explicit ChildKillGuard(std::optional<Child> child) : child_(child) {}
  ~ChildKillGuard() {
    if (child_) killChild(*child_);
  }
  ChildKillGuard(const ChildKillGuard&) = delete;
  ChildKillGuard& operator=(const ChildKillGuard&) = delete;

  void release() { child_.reset(); }

 private:
  std::optional<Child> child_;
};

// Writes the readiness message to the notification pipe in one write.
Status notifyServiceReady(int notifyWriteFd);

}  // namespace sentrun::launch
