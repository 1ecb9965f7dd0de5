/*
 * Starts programs through fork and execve and ties their lives to the caller's. The plain spawn
 * returns at once, while the Process constructor that takes a ready text routes standard output
 * into a pipe and blocks until that text arrives. Both kinds of Process end in the same kill and
 * wait, so no zombie is left.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "support/socket.hpp"

namespace support {

void dieWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent went before the line above
}

void forkFailed() { throw std::runtime_error(std::string("fork: ") + std::strerror(errno)); }

pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out, int err) {
  const ExecVector a(argv), e(env);
  return forkHelper([&] {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out >= 0 ? out : null, 1);
    if (err >= 0) ::dup2(err, 2);
    ::close_range(3, ~0U, 0);
    ::execve(a.get()[0], a.get(), e.get());
    // Reached only when execve fails; forkHelper makes it the exit status.
    return 127;
  });
}

namespace {

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  // A signal can interrupt the wait, and giving up then would leave the child unreaped.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& ready,
                 int err) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  sentrun::UniqueFd read(p[0]), write(p[1]);
  pid_ = spawnProcess(argv, env, write.get(), err);
  // With this copy of the write end open, a child that dies early would give no end of file, and
  // the read would sit out its full bound.
  write.reset();
  said_ = readUntil(read.get(), ready, std::chrono::seconds(20));
  if (said_.find(ready) == std::string::npos) {
    // A constructor that throws gets no destructor call, so the child is reaped here.
    killAndReap(pid_);
    throw std::runtime_error(argv[0] + " did not start: it said \"" + said_ + "\"");
  }
}

Process::~Process() { killAndReap(pid_); }

}  // namespace support
