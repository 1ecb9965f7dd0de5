// Pinning a process, its parent, the walk up from it, and the kill.
//
// An id read from anywhere may belong to another process by the time it is
// used, if the process that had it has been reaped. So every step here reads
// first and verifies after: an answer counts only when the process asked
// about is shown, after the answer was read, to still be the one with that
// id. A pidfd can be asked that at any time; the kernel's PIDFD_GET_INFO
// answers about the descriptor's process itself and needs no verifying. A
// process held by its id alone (a kernel without pidfds) cannot be asked:
// see stillHeld.
#include "process/process.hpp"
#include "process/detail.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/io.hpp"

namespace sentrun::process {

namespace {

// Far more than the few lines of a pidfd's fdinfo, or the few hundred bytes
// of a /proc/<id>/stat.
constexpr size_t kProcFileLimit = 4096;

// Far more than the deepest chain a pid namespace can hold (every id below
// the kernel's largest); it only keeps a /proc that is not what it should be
// from walking for ever.
constexpr int kMaxChain = 1 << 22;

// PIDFD_GET_INFO came after the kernel headers this system builds with: the
// first version of its record, which every kernel that knows the request
// takes (a later one only appends fields).
struct PidfdInfo {
  std::uint64_t mask;
  std::uint64_t cgroupid;
  std::uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  std::uint32_t spare0[1];
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr std::uint64_t kPidfdInfoPid = 1;

Fault ended(pid_t pid) { return {Fault::Kind::Ended, Error{fmt::format("process {} has ended", pid)}}; }
Fault outside(std::string what) { return {Fault::Kind::OutsideNamespace, Error{what + " has no id in this pid namespace"}}; }
Fault moved(pid_t pid) {
  return {Fault::Kind::Moved, Error{fmt::format("process {} moved to another parent while it was being read", pid)}};
}
Fault cannotLook(Error why) { return {Fault::Kind::CannotLook, std::move(why)}; }

// What a pidfd's process is called in this pid namespace, from its fdinfo:
// its id (> 0) until it has been reaped, 0 when it lives in a namespace
// that this one cannot see into, -1 once it has ended and been reaped.
Answer<pid_t> heldId(int pidfd) {
  const std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd);
  auto fdinfo = io::readSmallFile(path, kProcFileLimit);
  if (fdinfo.failure) return cannotLook(fdinfo.failure->error(path));
  std::string_view info = fdinfo.bytes;
  // "Pid:\t<id>" on a line of its own; only a pidfd's fdinfo has it.
  for (size_t at = 0; at < info.size();) {
    size_t end = info.find('\n', at);
    if (end == std::string_view::npos) end = info.size();
    std::string_view line = info.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("Pid:")) continue;
    line.remove_prefix(4);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    pid_t pid = 0;
    auto [last, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (ec != std::errc() || last != line.data() + line.size()) break;
    return pid;
  }
  return cannotLook(Error{"read " + path + ": not a process descriptor"});
}

// Nothing when p still has its id; else why not. A process held by its id
// alone cannot be asked, and is taken to have kept its id. For the
// launcher's own child that holds: nobody reaps it while the launcher runs,
// so its id cannot pass on. For any other process pinned by id (a parent on
// the walk, the holder of a bus connection) it is only taken: should that
// process end and be reaped, its id may pass to another between two reads,
// unseen.
std::optional<Fault> stillHeld(const Process& p) {
  if (!p.pidfd.valid()) return std::nullopt;
  auto id = heldId(p.pidfd.get());
  if (!id) return id.error();
  if (id.value() == p.pid) return std::nullopt;
  if (id.value() < 0) return ended(p.pid);
  if (id.value() == 0) return outside(fmt::format("process {}", p.pid));
  return cannotLook(Error{fmt::format("process {} is seen as process {}", p.pid, id.value())});
}

// The parent id in "pid (comm) state ppid ...": comm may hold blanks and
// parentheses, so the fields are counted from its last closing parenthesis.
std::optional<pid_t> statParent(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 4 > stat.size()) return std::nullopt;
  std::string_view rest = stat.substr(close + 2);  // "S ppid ..."
  size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(blank + 1);
  pid_t ppid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
  if (ec != std::errc() || end == rest.data() || ppid < 0) return std::nullopt;
  return ppid;
}

Answer<pid_t> parentId(const Process& p) {
  if (p.pidfd.valid() && detail::kernelHasPidfdInfo()) return detail::parentIdByInfo(p);
  return detail::parentIdByProc(p);
}

}  // namespace

namespace detail {

bool kernelHasPidfdInfo() {
  // Asked once, about this process; a kernel that does not know the request
  // says so for every pidfd.
  static std::atomic<int> known{-1};
  if (int k = known.load(); k >= 0) return k == 1;
  UniqueFd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  if (!self.valid()) return false;  // no descriptor to ask with now: /proc this time
  PidfdInfo info{};
  info.mask = kPidfdInfoPid;
  const bool has = ::ioctl(self.get(), kPidfdGetInfo, &info) == 0;
  known.store(has ? 1 : 0);
  return has;
}

Answer<pid_t> parentIdByInfo(const Process& p) {
  if (!p.pidfd.valid()) return cannotLook(Error{fmt::format("process {} is held by no descriptor", p.pid)});
  PidfdInfo info{};
  info.mask = kPidfdInfoPid;
  if (io::retryOnInterrupt([&] { return ::ioctl(p.pidfd.get(), kPidfdGetInfo, &info); }) == 0) {
    if (!(info.mask & kPidfdInfoPid)) return cannotLook(Error{"ioctl PIDFD_GET_INFO: no process ids in the answer"});
    return static_cast<pid_t>(info.ppid);
  }
  const int err = errno;
  if (err == ESRCH || err == EREMOTE) {
    // Refused for a process that has ended, one with no id here, and (the
    // first kernels that answer at all) one whose parent has no id here:
    // the descriptor tells which.
    if (auto why = stillHeld(p)) {
      if (why->kind != Fault::Kind::CannotLook) return *why;
    } else {
      return 0;
    }
  }
  return cannotLook(sysError("ioctl PIDFD_GET_INFO", err));
}

Answer<pid_t> parentIdByProc(const Process& p) {
  const std::string path = fmt::format("/proc/{}/stat", p.pid);
  auto file = io::readSmallFile(path, kProcFileLimit);
  if (file.failure) {
    // A process that has been reaped leaves no entry: the descriptor tells
    // whether that is why.
    if (auto why = stillHeld(p); why && why->kind != Fault::Kind::CannotLook) return *why;
    return cannotLook(file.failure->error(path));
  }
  auto ppid = statParent(file.bytes);
  if (!ppid) return cannotLook(Error{"read " + path + ": no parent id in it"});
  // Read first, verify after: the entry read was p's only if p still has
  // the id now.
  if (auto why = stillHeld(p)) return *why;
  return *ppid;
}

Answer<Process> parent(const Process& p, const ParentIdRead& read) {
  auto first = read(p);
  if (!first) return first.error();
  if (first.value() == 0) return outside(fmt::format("the parent of process {}", p.pid));
  // Pinned by the id just read, the parent is p's only if p still has it
  // now: a parent that ended in between has left p to another, and its id
  // may have passed on.
  auto pinned = pin(first.value());
  if (!pinned && pinned.error().kind != Fault::Kind::Ended) return pinned.error();
  auto second = read(p);
  if (!second) return second.error();
  if (!pinned || second.value() != first.value()) return moved(p.pid);
  return pinned;
}

Answer<bool> isSelfOrDescendant(const Process& p, const Process& ancestor, const ParentIdRead& read) {
  if (ancestor.pid <= 0) return false;
  const Process* current = &p;
  Process held;
  for (int steps = 0; steps < kMaxChain; ++steps) {
    if (current->pid == ancestor.pid) return same(*current, ancestor);
    auto up = parent(*current, read);
    if (!up) {
      // Every process below ancestor has an id here, so a chain that
      // leaves the namespace has passed no process below it.
      if (up.error().kind == Fault::Kind::OutsideNamespace) return false;
      return up.error();
    }
    held = std::move(up).value();
    current = &held;
  }
  return cannotLook(Error{fmt::format("the chain of parents above process {} does not end", p.pid)});
}

}  // namespace detail

Error startError(const std::string& path, int err) { return Error{"fork/exec " + path + ": " + sysMessage(err)}; }

Answer<Process> pin(pid_t pid) {
  if (pid <= 0) return cannotLook(Error{fmt::format("{} is no process id", pid)});
  // The system call itself (this C library's header for it lacks C
  // linkage); every pidfd is close-on-exec.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) return Process{pid, UniqueFd(fd)};
  if (errno == ESRCH) return ended(pid);
  if (errno == ENOSYS) return Process{pid, UniqueFd()};
  return cannotLook(sysError("pidfd_open", errno));
}

Answer<Process> fromPidfd(UniqueFd pidfd) {
  auto id = heldId(pidfd.get());
  if (!id) return id.error();
  if (id.value() < 0) return Fault{Fault::Kind::Ended, Error{"the process has ended"}};
  if (id.value() == 0) return outside("the process");
  return Process{id.value(), std::move(pidfd)};
}

Answer<Process> parent(const Process& p) { return detail::parent(p, parentId); }

Answer<bool> same(const Process& a, const Process& b) {
  if (a.pid <= 0 || a.pid != b.pid) return false;
  // One id names one process at a time: two that both still have it are one.
  for (const Process* q : {&a, &b}) {
    if (auto why = stillHeld(*q)) {
      if (why->kind == Fault::Kind::CannotLook) return *why;
      return false;
    }
  }
  return true;
}

Answer<bool> isSelfOrDescendant(const Process& p, const Process& ancestor) {
  return detail::isSelfOrDescendant(p, ancestor, parentId);
}

Status kill(const Process& p) {
  if (p.pidfd.valid()) {
    if (::syscall(SYS_pidfd_send_signal, p.pidfd.get(), SIGKILL, nullptr, 0) != 0)
      return sysError("pidfd_send_signal", errno);
    return {};
  }
  if (p.pid <= 0) return sysError("kill", ESRCH);
  if (::kill(p.pid, SIGKILL) != 0) return sysError("kill", errno);
  return {};
}

}  // namespace sentrun::process
