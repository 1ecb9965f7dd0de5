// Processes a test starts beside itself: programs (a bus daemon, a service)
// and forked helpers (a process to signal, a scratch process to change). Each
// dies with the thread that started it, so that a test that crashes, times
// out or is killed leaves nothing running on the host.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace support {

// The search path in the environment of every program a test starts.
inline const std::string kPathEntry = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// An argument or environment vector for execve, built before a fork: a test
// may run threads (fake servers), and the forked child of a threaded process
// must not allocate, since another thread may have held the allocator's lock
// at the fork (the sanitizers' allocator then hangs the child for good).
class ExecVector {
 public:
  explicit ExecVector(const std::vector<std::string>& items) {
    for (const auto& s : items) ptrs_.push_back(const_cast<char*>(s.c_str()));
    ptrs_.push_back(nullptr);
  }
  char* const* get() const { return ptrs_.data(); }

 private:
  std::vector<char*> ptrs_;
};

// The first step of every process a test forks, taken in the new process:
// it is killed (SIGKILL) when the thread that forked it ends. parent is the
// forking process's id, taken before the fork: a parent that went before the
// signal was set is caught by the check after it, and the process ends at once.
void dieWithParent(pid_t parent);

// Throws the failure of a fork.
[[noreturn]] void forkFailed();

// Forks a helper process that runs body and exits: with the status body
// returns, or 0 for a body that returns nothing. The helper dies with the
// thread that forked it (dieWithParent). Returns its pid; throws when it
// cannot be forked. A forked child of a process with threads must not
// allocate: body gets everything it needs ready-made.
template <class Body>
pid_t forkHelper(Body&& body) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) forkFailed();
  if (pid == 0) {
    dieWithParent(parent);
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
      body();
      ::_exit(0);
    } else {
      ::_exit(body());
    }
  }
  return pid;
}

// Starts argv[0] with argv and exactly env: standard input from the null
// device, standard output to out (the null device when -1), standard error
// to err (this process's own when -1), no other descriptor. It is killed
// when the thread that started it ends. Returns its pid; throws when it
// cannot be forked.
pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out = -1,
                   int err = -1);

// A started program that is killed and reaped when the object goes.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out = -1, int err = -1)
      : pid_(spawnProcess(argv, env, out, err)) {}
  // A program that says `ready` on its standard output once it is ready (a
  // daemon that listens, a service that owns its name): started with its
  // standard output on a pipe, and waited for (bounded) until it has said
  // so; what it said up to then is said(). Throws when it never did.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& ready,
          int err = -1);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& said() const { return said_; }

 private:
  pid_t pid_;
  std::string said_;
};

}  // namespace support
