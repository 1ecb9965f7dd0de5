#include "util/process.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "util/io.hpp"

namespace sentrun {

namespace {

// Far more than the few lines of a pidfd's fdinfo.
constexpr size_t kFdinfoLimit = 4096;

}  // namespace

Result<UniqueFd> openPidfd(pid_t pid) {
  if (pid <= 0) return sysError("pidfd_open", ESRCH);
  // The system call itself (this C library's header for it lacks C
  // linkage); every pidfd is close-on-exec.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return sysError("pidfd_open", errno);
  return UniqueFd(fd);
}

Result<pid_t> pidOfPidfd(int pidfd) {
  const std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd);
  auto fdinfo = io::readSmallFile(path, kFdinfoLimit);
  if (fdinfo.failure) return fdinfo.failure->error(path);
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
  return Error{"read " + path + ": not a process descriptor"};
}

Status signalProcess(const Process& process, int sig) {
  if (process.pidfd.valid()) {
    if (::syscall(SYS_pidfd_send_signal, process.pidfd.get(), sig, nullptr, 0) != 0) return sysError("pidfd_send_signal", errno);
    return {};
  }
  if (process.pid <= 0) return sysError("kill", ESRCH);
  if (::kill(process.pid, sig) != 0) return sysError("kill", errno);
  return {};
}

}  // namespace sentrun
