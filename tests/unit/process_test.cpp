// A process as the launcher holds it: the walk up from a process to the one
// it must be below, over real chains of processes (one table, run on both
// ways of reading a parent: the kernel's PIDFD_GET_INFO and /proc), and the
// start where the kernel gives no pidfd with the new process. Every process
// forked here dies with the test (PR_SET_PDEATHSIG).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "process/process.hpp"
// The two ways of reading a parent are private to the process module: each
// case runs on both.
#include "process/detail.hpp"
#include "support/launcher_texts.hpp"

using sentrun::UniqueFd;
namespace process = sentrun::process;
namespace detail = sentrun::process::detail;

namespace {

// Forks a process that dies with this one; body runs in it and gives its
// exit status.
template <class Body>
pid_t forkDying(Body body) {
  // Asked through a pidfd whether this process ended before the death signal
  // was set: the new process may be in a pid namespace where this one has no id.
  const UniqueFd parent(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  if (!parent.valid()) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    pollfd ended{parent.get(), POLLIN, 0};
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::poll(&ended, 1, 0) != 0) ::_exit(120);
    ::_exit(body());
  }
  return pid;
}

// Runs ask in a scratch process and gives back what it said, or how the
// scratch process ended when it said nothing. For what the test process must
// not change in itself: its pid namespace, its descriptor limit, who adopts
// its orphans.
std::string inScratch(const std::function<std::string()>& ask) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "no pipe";
  UniqueFd in(p[0]), out(p[1]);
  const pid_t pid = forkDying([&] {
    in.reset();
    const std::string said = ask();
    return ::write(out.get(), said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 121;
  });
  out.reset();
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(in.get(), buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (said.empty()) return fmt::format("the scratch process ended with status {:#x}", status);
  return said;
}

// A chain of processes forked one below the other, each waiting to be
// killed: levels[0] is this process's child, levels[i + 1] the child of
// levels[i]. Every level dies with the one above it.
struct Chain {
  explicit Chain(int depth) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    UniqueFd in(p[0]), out(p[1]);
    std::function<int(int)> level = [&](int below) -> int {
      const pid_t self = ::getpid();
      if (::write(out.get(), &self, sizeof self) != sizeof self) return 1;
      if (below > 0 && forkDying([&] { return level(below - 1); }) < 0) return 1;
      for (;;) ::pause();
    };
    top = forkDying([&] { return level(depth); });
    out.reset();
    for (int i = 0; i <= depth; ++i) {
      pid_t pid = -1;
      if (::read(in.get(), &pid, sizeof pid) != sizeof pid) break;
      auto held = process::pin(pid);
      if (held) levels.push_back(std::move(held).value());
    }
  }
  ~Chain() {
    for (const auto& level : levels) (void)process::kill(level);
    if (top > 0) ::waitpid(top, nullptr, 0);
  }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // A second hold on a level, for a question that takes its holder.
  process::Process at(size_t i) const {
    return {levels.at(i).pid, UniqueFd(::fcntl(levels.at(i).pidfd.get(), F_DUPFD_CLOEXEC, 0))};
  }

  pid_t top = -1;
  std::vector<process::Process> levels;
};

const std::map<process::Fault::Kind, std::string> kKinds = {
    {process::Fault::Kind::Ended, "ended"},
    {process::Fault::Kind::OutsideNamespace, "outside"},
    {process::Fault::Kind::Moved, "moved"},
    {process::Fault::Kind::CannotLook, "cannot look"},
};

// What a walk said, with the ids in it named as the case names them.
std::string said(const process::Answer<bool>& answer, const std::map<pid_t, std::string>& names = {}) {
  if (answer) return answer.value() ? "below" : "not below";
  std::string text = kKinds.at(answer.error().kind) + ": " + answer.error().error.text;
  for (const auto& [pid, name] : names) {
    const std::string id = std::to_string(pid);
    for (size_t at = 0; (at = text.find(id, at)) != std::string::npos;) {
      const bool whole = (at == 0 || !std::isdigit(static_cast<unsigned char>(text[at - 1]))) &&
                         (at + id.size() == text.size() || !std::isdigit(static_cast<unsigned char>(text[at + id.size()])));
      if (whole) text.replace(at, id.size(), name);
      at += whole ? name.size() : id.size();
    }
  }
  return text;
}

// The walk from the process a pidfd holds, as the name-owner check makes it.
process::Answer<bool> walkFrom(UniqueFd holder, const process::Process& ancestor, const detail::ParentIdRead& read) {
  auto held = process::fromPidfd(std::move(holder));
  if (!held) return held.error();
  return detail::isSelfOrDescendant(held.value(), ancestor, read);
}

// This process in a new pid namespace of its own, as its first process, with
// a /proc of that namespace in a mount namespace of its own.
std::string inNewPidNamespace(const std::function<std::string()>& ask) {
  return inScratch([&] {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return std::string("unshare failed");
    return inScratch([&] {
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return std::string("no /proc of its own");
      return ask();
    });
  });
}

// A parent step that ends the parent of `who` once: before the parent is
// pinned (after the first read) or after it (before the second read).
// parent is a child of the process this runs in, which adopts who (a
// subreaper): so who's parent changes, and who stays there to be read.
detail::ParentIdRead endingTheParent(const detail::ParentIdRead& read, pid_t who, const process::Process& parent,
                                     bool beforePinned) {
  auto calls = std::make_shared<int>(0);
  return [=, &parent](const process::Process& p) {
    const bool mine = p.pid == who;
    const int call = mine ? (*calls)++ : -1;
    auto end = [&] {
      (void)process::kill(parent);
      ::waitpid(parent.pid, nullptr, 0);
    };
    if (call == 1 && !beforePinned) end();
    auto got = read(p);
    if (call == 0 && beforePinned) end();
    return got;
  };
}

// The walk on a chain of depth forks, from the process at level `from` (of a
// second chain beside it, with `beside`) to the one at level `to`.
std::function<std::string(const detail::ParentIdRead&)> onChain(int depth, size_t from, size_t to,
                                                                 bool beside = false) {
  return [=](const detail::ParentIdRead& read) {
    Chain c(depth);
    std::optional<Chain> other;
    if (beside) other.emplace(depth);
    return said(walkFrom(std::move((beside ? *other : c).at(from).pidfd), c.levels.at(to), read));
  };
}

// The case of a parent that ends while the walk reads it: a scratch process
// that adopts its orphans starts a chain of two, and walks up from the lower
// one to itself while the upper one ends. Adopted, the lower one is below the
// scratch process; the walk must not go on from its new parent.
std::function<std::string(const detail::ParentIdRead&)> parentEnds(bool beforePinned) {
  return [beforePinned](const detail::ParentIdRead& read) {
    return inScratch([&] {
      if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::string("not a subreaper");
      Chain c(1);
      const pid_t who = c.levels.at(1).pid;
      auto self = process::pin(::getpid());
      if (!self) return std::string("cannot pin itself");
      auto step = endingTheParent(read, who, c.levels.at(0), beforePinned);
      return said(detail::isSelfOrDescendant(c.levels.at(1), self.value(), step), {{who, "H"}});
    });
  };
}

}  // namespace

// Whether a process is the started one or below it, walked up one pinned
// parent at a time. What cannot be settled is told apart from "not below":
// a holder that has ended, one that this pid namespace cannot see, a parent
// that changed while it was read, a system that would not let the walk look.
TEST(Process, IsSelfOrDescendantOverRealChains) {
  struct Case {
    const char* name;
    std::function<std::string(const detail::ParentIdRead&)> ask;
    std::string expected;
    std::string expectedByProc = "";  // where /proc's way words it otherwise
  };
  const Case cases[] = {
      {"the started process itself", onChain(0, 0, 0), "below"},
      {"two forks below the started process", onChain(2, 2, 0), "below"},
      {"a process beside it", onChain(1, 1, 0, true), "not below"},
      {"its parent", onChain(1, 0, 1), "not below"},
      {"a holder that has been reaped",
       [](auto& read) {
         Chain c(0);
         const pid_t ended = forkDying([] { return 0; });
         auto held = process::pin(ended);
         ::waitpid(ended, nullptr, 0);
         if (!held) return said(held.error());
         return said(detail::isSelfOrDescendant(held.value(), c.levels.at(0), read), {{ended, "E"}});
       },
       "ended: process E has ended"},
      {"a holder outside the pid namespace",
       [](auto& read) {
         // This process stays outside the new namespace, and has no id inside it.
         UniqueFd outsider = std::move(process::pin(::getpid()).value().pidfd);
         return inNewPidNamespace([&] {
           Chain c(0);
           return said(walkFrom(std::move(outsider), c.levels.at(0), read));
         });
       },
       "outside: the process has no id in this pid namespace"},
      {"a chain that leaves the pid namespace",
       [](auto& read) {
         return inNewPidNamespace([&] {
           // This process is the namespace's first; its parent has no id here.
           Chain c(0);
           return said(walkFrom(std::move(process::pin(::getpid()).value().pidfd), c.levels.at(0), read));
         });
       },
       "not below"},
      {"a parent that ends before it is pinned", parentEnds(true),
       "moved: process H moved to another parent while it was being read"},
      {"a parent that ends after it is pinned", parentEnds(false),
       "moved: process H moved to another parent while it was being read"},
      {"no descriptor left",
       [](auto& read) {
         return inScratch([&] {
           Chain c(2);
           rlimit lim{};
           ::getrlimit(RLIMIT_NOFILE, &lim);
           lim.rlim_cur = 64;
           if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("no limit");
           while (::fcntl(c.levels.at(0).pidfd.get(), F_DUPFD_CLOEXEC, 0) >= 0) {
           }
           if (errno != EMFILE) return std::string("descriptors not exhausted");
           return said(detail::isSelfOrDescendant(c.levels.at(2), c.levels.at(0), read), {{c.levels.at(2).pid, "H"}});
         });
       },
       "cannot look: pidfd_open: too many open files", "cannot look: open /proc/H/stat: too many open files"},
  };
  struct Way {
    const char* name;
    detail::ParentIdRead read;
  };
  std::vector<Way> ways = {{"/proc", detail::parentIdByProc}};
  if (detail::kernelHasPidfdInfo())
    ways.push_back({"PIDFD_GET_INFO", detail::parentIdByInfo});
  else
    std::printf("this kernel does not answer PIDFD_GET_INFO: only /proc's way is tried\n");
  for (const auto& way : ways) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ": " + c.name);
      const bool byProc = way.name == std::string("/proc");
      EXPECT_EQ(c.ask(way.read), byProc && !c.expectedByProc.empty() ? c.expectedByProc : c.expected);
    }
  }
}

namespace {

// Starts /bin/cat (or what path names) with `input` as its standard input
// and the null device as its output: it ends by itself once the input's
// writer is gone.
sentrun::Result<process::Process> startCat(int input, const std::string& path = "/bin/cat") {
  static char* const argv[] = {const_cast<char*>("cat"), nullptr};
  static char* const envp[] = {nullptr};
  const UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const int descriptors[] = {input, null.get(), null.get()};
  sigset_t mask;
  sigemptyset(&mask);
  return process::start({.path = path, .argv = argv, .envp = envp, .descriptors = descriptors, .mask = mask});
}

// Killed through the process module, and seen to die of it.
bool killedAndReaped(const process::Process& p) {
  int status = 0;
  return process::kill(p).ok() && ::waitpid(p.pid, &status, 0) == p.pid && WIFSIGNALED(status) &&
         WTERMSIG(status) == SIGKILL;
}

}  // namespace

// The new process runs on the launcher's memory until it executes the
// program, and writes nothing there but its error slot: errno, which its
// own calls change (a signal disposition that cannot be read, a close that
// finds nothing), is as the launcher left it, whether the program runs or not.
TEST(ProcessStart, TheLaunchersErrnoIsLeftAsItWas) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd in(p[0]), out(p[1]);
  struct {
    const char* path;
    std::string error;  // "" when the program runs
  } cases[] = {
      {"/bin/cat", ""},
      {"/nonexistent/cat", support::forkExecFailed("/nonexistent/cat", "no such file or directory")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    constexpr int kMark = 4242;  // no errno of the system's
    errno = kMark;
    auto started = startCat(in.get(), c.path);
    const int after = errno;
    EXPECT_EQ(after, kMark);
    EXPECT_EQ(started ? "" : started.error().text, c.error);
    if (started) {
      EXPECT_TRUE(killedAndReaped(started.value()));
    }
  }
}

#if defined(__x86_64__)
// A kernel before CLONE_PIDFD ignores the flag, as it ignores every flag it
// does not know: the clone succeeds and gives no pidfd. The new process is
// held all the same, by a pidfd opened right after, or by its id alone on a
// kernel without pidfd_open; either way the kill reaches it. Tried in a
// scratch process that this test traces, taking CLONE_PIDFD out of its clone
// as such a kernel would ignore it, and, for the second case, whose
// system-call filter refuses pidfd_open as a kernel without it does.
TEST(ProcessStart, AKernelThatIgnoresClonePidfdStillGivesAHeldProcess) {
  struct {
    const char* name;
    bool pidfdOpen;
  } cases[] = {{"pidfd_open there", true}, {"no pidfd_open either", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t scratch = forkDying([&] {
      if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return 10;
      ::raise(SIGSTOP);
      // A clone that asks for a pidfd stops for the tracer; pidfd_open is
      // refused with ENOSYS or let through.
      const unsigned pidfdOpen = c.pidfdOpen ? SECCOMP_RET_ALLOW : SECCOMP_RET_ERRNO | ENOSYS;
      sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 4),
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
          BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_PIDFD, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, pidfdOpen),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        return 11;
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return 12;
      auto started = startCat(p[0]);
      if (!started) return 13;
      const process::Process& cat = started.value();
      if (c.pidfdOpen) {
        if (!cat.pidfd.valid()) return 14;
        auto held = process::fromPidfd(UniqueFd(::fcntl(cat.pidfd.get(), F_DUPFD_CLOEXEC, 0)));
        if (!held || held.value().pid != cat.pid) return 15;
      } else if (cat.pidfd.valid() || cat.pid <= 0) {
        return 16;
      }
      return killedAndReaped(cat) ? 0 : 17;
    });
    ASSERT_GT(scratch, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(scratch, &status, 0), scratch);
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(::ptrace(PTRACE_SETOPTIONS, scratch, nullptr, PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL), 0);
    ASSERT_EQ(::ptrace(PTRACE_CONT, scratch, nullptr, nullptr), 0);
    int ignored = 0;
    while (::waitpid(scratch, &status, 0) == scratch && WIFSTOPPED(status)) {
      int deliver = WSTOPSIG(status);
      if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
        // The flags are clone's first argument.
        user_regs_struct regs{};
        ASSERT_EQ(::ptrace(PTRACE_GETREGS, scratch, nullptr, &regs), 0);
        regs.rdi &= ~static_cast<unsigned long long>(CLONE_PIDFD);
        ASSERT_EQ(::ptrace(PTRACE_SETREGS, scratch, nullptr, &regs), 0);
        ++ignored;
        deliver = 0;
      }
      ::ptrace(PTRACE_CONT, scratch, nullptr, deliver);
    }
    EXPECT_EQ(ignored, 1) << "the clone never asked for a pidfd: nothing was tested";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}
#endif
