// Child launch and the start-up handshake.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "handshake/sentrun_handshake.hpp"
#include "process/process.hpp"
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

// The started program: its id and, where the kernel gives one, a pidfd.
using Child = process::Process;

// The signal state that the caller handed to the launcher, for the child.
struct CallerSignals {
  sigset_t mask;
  bool pipeIgnored = false;   // SIGPIPE
  bool childIgnored = false;  // SIGCHLD
};

// Records what the caller gave for the signals that the launcher changes for
// itself, then changes them: SIGCHLD back to its default, without
// SA_NOCLDWAIT, so that a child that ends stays a zombie and its id stays
// reserved until the launcher exits (nothing here ever waits for it); SIGPIPE
// ignored, so that a closed standard output cannot end the launcher halfway.
// Called first, before anything is created.
CallerSignals takeOverSignals();

// The environment the child starts with: the launcher's own as it is now,
// each name once (where it first occurs, with its last value); in
// secure-execution mode without the bus address variables. Taken before the
// launcher changes anything in its own environment.
std::vector<std::string> childEnvironment();

// SIGKILL to the child's process only: through its pidfd where it has one,
// else to its id, which stays the child's since nothing reaps it. Failures
// are ignored, nothing waits.
void killChild(const Child& child);

// The kill rule: a started child dies with every failure of the run until its
// survival is decided. The run sequence owns one, and runCmd puts the child
// in it the moment the child exists, so that no failure after that, an
// exception included, can leave it running unseen. Leaving the run by any
// path kills the child, unless release() was called at the point after which
// the child keeps running whatever happens.
class ChildKillGuard {
 public:
  ChildKillGuard() = default;
  ~ChildKillGuard() { (void)kill(); }
  ChildKillGuard(const ChildKillGuard&) = delete;
  ChildKillGuard& operator=(const ChildKillGuard&) = delete;

  // Takes the child as it is started.
  void hold(Child child) { child_ = std::move(child); }
  // The child once one was started, else null.
  const Child* child() const { return child_ ? &*child_ : nullptr; }
  void release() { released_ = true; }
  // Kills the child now unless it was released (or killed already); true
  // when the kill was sent.
  bool kill() {
    if (!child_ || released_ || killed_) return false;
    killed_ = true;  // once, whatever the kill itself meets
    killChild(*child_);
    return true;
  }

 private:
  std::optional<Child> child_;
  bool released_ = false;
  bool killed_ = false;
};

// Starts the admitted program with the handshake descriptors and waits at most
// five seconds for its start-up message, which it gives back decoded, or the
// reason the run cannot go on. The child, once started, goes into started.
// The start-up pipe's write end and the notification read end stay open in
// the launcher until it exits. The child gets descriptors 0 to 4 and no
// other, the caller's signal mask and dispositions (what the caller ignored
// stays ignored), and the environment given (by default the launcher's
// environment as it is now).
Result<UniqueMsg> runCmd(const std::vector<std::string>& command, const AdmittedPath& admitted, int notifyReadFd,
                         const CallerSignals& signals, ChildKillGuard& started,
                         const std::vector<std::string>& environment = childEnvironment());

}  // namespace sentrun::launch
