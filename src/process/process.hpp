// A process the launcher holds: its id and, where the kernel gives one, a
// pidfd. An id names a process only while nobody reaps it; a pidfd names one
// process for as long as the descriptor is open, and what is sent or asked
// through it can never reach a process that has since taken the same id.
// Everything the launcher does with a process goes through this face: start
// one, pin one (by id, or by a pidfd from elsewhere), ask for its parent, tell
// whether it is another process or one below it, kill it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <span>
#include <string>

#include "util/error.hpp"
#include "util/sys.hpp"

namespace sentrun::process {

// A process by its id in the launcher's pid namespace and, where the kernel
// gives one, a pidfd that holds it (close-on-exec).
struct Process {
  pid_t pid = -1;
  UniqueFd pidfd;
};

// Why a question about a process has no answer. The kinds are told apart
// because each means something else to the one who asked: a process that has
// ended, or that this pid namespace cannot see, is an answer of its own; a
// parent that changed under the reading, or a system that would not say, is
// a question that could not be settled.
struct Fault {
  enum class Kind {
    Ended,             // the process has ended and been reaped
    OutsideNamespace,  // it, or the parent asked for, has no id in this pid namespace
    Moved,             // its parent changed while it was being read
    CannotLook,        // the system would not say (no descriptor left, no access...)
  };
  Kind kind;
  Error error;
};

template <class T>
using Answer = Result<T, Fault>;

// A signal's disposition in a new process.
struct Disposition {
  int signal;
  bool ignored;  // else the default
};

// Everything a new process needs, made before it exists.
struct StartPlan {
  std::string path;  // the program, executed as it is: no search path
  char* const* argv;
  char* const* envp;
  // descriptors[n] becomes the program's descriptor n, in blocking mode as
  // it was opened; no other descriptor reaches the program.
  std::span<const int> descriptors;
  // Every handler goes back to its default (a handler would run on the
  // launcher's memory before exec) and what is ignored stays ignored; then
  // these are set.
  std::span<const Disposition> dispositions;
  sigset_t mask;  // the program's signal mask
  bool newProcessGroup = false;  // a group of its own, whose id is its own
};

// Starts plan.path in a new process. Where clone gives a pidfd (CLONE_PIDFD,
// Linux 5.2 and later) the process is held by it from the moment it exists;
// a kernel that ignores the flag gets a pidfd opened right after the start
// when it has pidfd_open, and otherwise the process is held by its id alone.
// Its id stays reserved only while nobody reaps it: the caller keeps SIGCHLD
// at its default and waits for nothing, so the id names this process until
// the launcher ends, with a pidfd or without.
// Fails with "fork/exec <path>: <reason>" when the process could not be made
// or the program could not be executed; such a process has already been
// reaped.
Result<Process> start(const StartPlan& plan);

// The start failure's text: "fork/exec <path>: <system message>".
Error startError(const std::string& path, int err);

// Pins the process that has this id now. A kernel without pidfds gives it
// held by its id alone: unless it is the launcher's own child, which nobody
// reaps, nothing then keeps the id from passing on, and what is asked about
// the process later cannot be verified to be about the same one.
Answer<Process> pin(pid_t pid);

// The process that a pidfd from elsewhere holds, with its id here.
Answer<Process> fromPidfd(UniqueFd pidfd);

// The parent of p, pinned: its id is read, the parent pinned by it, and the
// id read again; p is verified to be still there after each read. The
// kernel's PIDFD_GET_INFO answers where it can, /proc where not.
Answer<Process> parent(const Process& p);

// True when a and b are one process: the same id, held by both now.
Answer<bool> same(const Process& a, const Process& b);

// True when p is ancestor itself or below it, walking up from p one pinned
// parent at a time. A walk that leaves this pid namespace without meeting
// ancestor (which has an id here) is an answer: p is not below it.
Answer<bool> isSelfOrDescendant(const Process& p, const Process& ancestor);

// SIGKILL to the process: through its pidfd when there is one, else to its
// id (which must be a real process id: 0 and negative ids name whole groups).
Status kill(const Process& p);

}  // namespace sentrun::process
