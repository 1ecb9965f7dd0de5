// Starting a program in a new process that is held by a pidfd from the
// moment it exists, where the kernel gives one with clone (see start in
// process.hpp for a kernel that does not).
//
// posix_spawn cannot serve. It can give a new process the default for a
// signal (POSIX_SPAWN_SETSIGDEF) but has no way to give it an ignored one,
// and a caller's ignored SIGCHLD must reach the program while the launcher
// keeps its own at the default; and this C library (glibc 2.36) has no
// pidfd_spawn, so the process would exist for a while without a pidfd. What
// posix_spawn does inside is done here in the open: clone with CLONE_VM and
// CLONE_VFORK (the new process runs on the launcher's memory, and the
// launcher waits until it has executed the program or failed), and with
// CLONE_PIDFD.
#include "process/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace sentrun::process {

namespace {

// What the new process reads, and the one thing it writes.
struct Launch {
  const StartPlan* plan;
  const int* sources;  // plan->descriptors, each at or above their count
  int err;             // the errno of the step that failed; 0 while the program runs
};

// Sets up the new process as the plan says and executes the program; gives
// the errno of the step that failed. Not instrumented by the sanitizers: their
// bookkeeping of this frame would outlive the stack it runs on.
__attribute__((no_sanitize("address", "undefined"))) int setUpAndExec(const Launch& launch, int launcherErrno) {
  const StartPlan& plan = *launch.plan;
  struct sigaction act {};
  sigemptyset(&act.sa_mask);
  // A handler the launcher has would run here, on the launcher's memory:
  // every one goes back to the default before any signal is let in. What is
  // ignored stays ignored, and stays so across exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;  // none to read (32, 33, SIGKILL...)
    if (old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN) continue;
    act.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &act, nullptr);
  }
  for (const Disposition& d : plan.dispositions) {
    act.sa_handler = d.ignored ? SIG_IGN : SIG_DFL;
    if (::sigaction(d.signal, &act, nullptr) != 0) return errno;
  }
  if (plan.newProcessGroup && ::setpgid(0, 0) != 0) return errno;
  // dup2 leaves the new descriptors without close-on-exec.
  const int count = static_cast<int>(plan.descriptors.size());
  for (int fd = 0; fd < count; ++fd)
    if (::dup2(launch.sources[fd], fd) < 0) return errno;
  // Nothing else reaches the program: not the launcher's own (close-on-exec
  // anyway) and not what the caller left open without close-on-exec. A
  // kernel without close_range gets them closed one by one.
  if (::close_range(static_cast<unsigned>(count), ~0U, 0) != 0) {
    rlimit lim{};
    const long top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                         ? static_cast<long>(lim.rlim_cur) : 1L << 20;
    for (long fd = count; fd < top; ++fd) ::close(static_cast<int>(fd));
  }
  if (::sigprocmask(SIG_SETMASK, &plan.mask, nullptr) != 0) return errno;
  // A successful exec leaves errno as it finds it.
  errno = launcherErrno;
  ::execve(plan.path.c_str(), plan.argv, plan.envp);
  return errno;
}

// Runs on a stack of its own in the new process. errno is the launcher
// thread's own variable (the new process runs on that thread's memory and
// thread pointer) and the calls here change it: it is put back as it was
// before the new process executes the program or ends, so that the launcher
// finds its memory as it left it but for launch.err.
__attribute__((no_sanitize("address", "undefined"))) int newProcess(void* arg) {
  Launch& launch = *static_cast<Launch*>(arg);
  const int launcherErrno = errno;
  const int err = setUpAndExec(launch, launcherErrno);
  launch.err = err != 0 ? err : EINVAL;
  errno = launcherErrno;
  ::_exit(127);
}

// The stack the new process runs on until it executes the program.
constexpr size_t kStack = 256 * 1024;

}  // namespace

Result<Process> start(const StartPlan& plan) {
  // Every source of a dup2 in the new process sits at or above the number
  // of targets: a source on a lower number could be overwritten by an
  // earlier dup2, or be its own target, which dup2 would leave close-on-exec.
  const int count = static_cast<int>(plan.descriptors.size());
  std::vector<int> sources;
  std::vector<UniqueFd> copies;
  for (int fd : plan.descriptors) {
    if (fd >= count) {
      sources.push_back(fd);
      continue;
    }
    UniqueFd high(::fcntl(fd, F_DUPFD_CLOEXEC, count));
    if (!high.valid()) return startError(plan.path, errno);
    sources.push_back(high.get());
    copies.push_back(std::move(high));
  }
  Launch launch{&plan, sources.data(), 0};

  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return startError(plan.path, errno);
  // No signal handler may run in the new process before it has reset them.
  sigset_t all, saved;
  std::memset(&all, 0xFF, sizeof all);
  ::pthread_sigmask(SIG_BLOCK, &all, &saved);
  int pidfd = -1;
  const pid_t pid = ::clone(newProcess, static_cast<char*>(stack) + kStack,
                            CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &launch, &pidfd);
  const int cloneErr = pid < 0 ? errno : 0;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) return startError(plan.path, cloneErr);

  Process started{pid, UniqueFd(pidfd)};
  if (launch.err != 0) {
    // The new process ended without running anything; it is reaped here,
    // the one process the launcher ever waits for.
    ::waitpid(pid, nullptr, 0);
    return startError(plan.path, launch.err);
  }
  if (!started.pidfd.valid()) {
    // A kernel before CLONE_PIDFD ignores the flag, as it ignores every flag
    // it does not know, and leaves the slot as it was. The pidfd is opened
    // now: the process cannot have been reaped in between, since the caller
    // waits for nothing and keeps SIGCHLD at its default. Without pidfd_open
    // as well, the id alone holds it.
    if (auto held = pin(pid)) started.pidfd = std::move(held.value().pidfd);
  }
  return started;
}

}  // namespace sentrun::process
