#include "harness.hpp"

#include <dbus/dbus.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <grp.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/dates.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"
#include "util/sys.hpp"

extern char** environ;

namespace e2e {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void check(int rc, const std::string& what) {
  if (rc != 0) fail(what);
}

void mountOrFail(const char* src, const char* target, const char* type, unsigned long flags, const char* data) {
  check(::mount(src, target, type, flags, data), std::string("mount ") + target);
}

void loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) fail("socket");
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  check(::ioctl(s, SIOCGIFFLAGS, &ifr), "SIOCGIFFLAGS lo");
  ifr.ifr_flags |= IFF_UP;
  check(::ioctl(s, SIOCSIFFLAGS, &ifr), "SIOCSIFFLAGS lo");
  ::close(s);
}

void bindDevice(const std::string& name) {
  std::string target = "/dev/" + name;
  int fd = ::open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) fail("create " + target);
  ::close(fd);
  mountOrFail(("/run/.hostdev/" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
}

// State and parent of a process from /proc/<pid>/stat ("pid (comm) state ppid
// ..."; comm may hold blanks and parentheses, so the fields count from its
// last ')'); false when the process is gone.
bool statOf(pid_t pid, char& state, pid_t& ppid) {
  const std::string stat = support::readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  std::istringstream rest(stat.substr(close + 2));
  return static_cast<bool>(rest >> state >> ppid);
}

// Kills every remaining child of this process (the tests run as the first
// process of their pid namespace, so orphaned descendants such as a
// launcher's child land here too).
void reapAll(std::vector<pid_t>& tracked) {
  for (pid_t p : tracked) ::kill(p, SIGKILL);
  tracked.clear();
  for (int round = 0; round < 50; ++round) {
    bool any = false;
    DIR* d = ::opendir("/proc");
    if (!d) return;
    while (auto* e = ::readdir(d)) {
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      char state;
      pid_t ppid;
      if (pid <= 0 || !statOf(pid, state, ppid)) continue;
      if (ppid == ::getpid()) {
        any = true;
        ::kill(pid, SIGKILL);
      }
    }
    ::closedir(d);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Answers a launcher's capset calls for RunOptions::capabilityDropFails.
// The launcher gets a system-call filter that hands every capset call to a
// listener; the harness reads the sets the call asks for from the caller's
// memory and refuses (EPERM) the one that would leave nothing permitted.
class CapsetRefuser {
 public:
  CapsetRefuser() {
    check(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sock_), "socketpair");
    check(::pipe2(stop_, O_CLOEXEC), "pipe");
  }
  ~CapsetRefuser() {
    (void)!::write(stop_[1], "x", 1);
    if (answerer_.joinable()) answerer_.join();
    for (int fd : {sock_[0], sock_[1], stop_[0], stop_[1], listener_})
      if (fd >= 0) ::close(fd);
  }
  CapsetRefuser(const CapsetRefuser&) = delete;
  CapsetRefuser& operator=(const CapsetRefuser&) = delete;

  // In the forked process that becomes the launcher, while it is still
  // root: installs the filter and hands its listener to the harness. Makes
  // system calls only (the harness may run threads).
  bool install() const {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_capset, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    const int listener = static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                                    SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
    if (listener < 0) return false;
    Handover m;
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &listener, sizeof listener);
    const bool sent = ::sendmsg(sock_[1], &m.msg, 0) == 1;
    ::close(listener);
    return sent;
  }

  // In the harness, after the fork: takes the listener (none when the new
  // process ended before it handed one over) and answers until destroyed.
  void start() {
    ::close(sock_[1]);
    sock_[1] = -1;
    Handover m;
    if (::recvmsg(sock_[0], &m.msg, MSG_CMSG_CLOEXEC) != 1) return;
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    if (!c || c->cmsg_type != SCM_RIGHTS) return;
    std::memcpy(&listener_, CMSG_DATA(c), sizeof listener_);
    answerer_ = std::thread([this] { answer(); });
  }

 private:
  // The one-byte message that hands the listener over, with room for it.
  struct Handover {
    Handover() {
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
    }
    Handover(const Handover&) = delete;
    Handover& operator=(const Handover&) = delete;
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
  };

  void answer() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0 || (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) return;
      seccomp_notif req{};
      if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) continue;  // the caller has gone
      seccomp_notif_resp resp{};
      resp.id = req.id;
      resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      // capset(header, data): the data the caller asks for, two words per set.
      __user_cap_data_struct data[2]{};
      const std::string mem = "/proc/" + std::to_string(req.pid) + "/mem";
      const int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
      const bool read = fd >= 0 && ::pread(fd, data, sizeof data, static_cast<off_t>(req.data.args[1])) ==
                                       static_cast<ssize_t>(sizeof data);
      if (fd >= 0) ::close(fd);
      if (read && data[0].permitted == 0 && data[1].permitted == 0) {
        resp.flags = 0;
        resp.error = -EPERM;
      }
      (void)::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
  }

  int sock_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  int listener_ = -1;
  std::thread answerer_;
};

// This process stays outside, waits, and ends as the new one does (with its
// status, or by its signal, so that a crash reads as one); the new one, the
// first process of a pid namespace of its own, goes on to run the
// tests. Everything a test starts lands in that namespace, so the kernel ends
// it all when that process ends, and that process ends with this one: a test
// binary that is killed leaves nothing running. The namespace has its own
// /proc, so that the ids the tests, the launcher and its children read there
// are the ones they know one another by.
void enterPidNamespace() {
  int outside[2];  // the write end stays with this process alone
  check(::pipe2(outside, O_CLOEXEC), "pipe");
  check(::unshare(CLONE_NEWPID), "unshare pid");
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid > 0) {
    ::close(outside[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
      ::signal(WTERMSIG(status), SIG_DFL);
      ::raise(WTERMSIG(status));
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  ::close(outside[1]);
  // The parent is outside the namespace, where getppid() cannot see it: its
  // end of the pipe tells whether it went before the signal was set.
  check(::prctl(PR_SET_PDEATHSIG, SIGKILL), "parent-death signal");
  pollfd hungUp{outside[0], POLLIN, 0};
  if (::poll(&hungUp, 1, 0) != 0) ::_exit(1);
  ::close(outside[0]);
  mountOrFail("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
}

}  // namespace

void enterSandbox() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "e2e tests need root (private mount namespaces)\n");
    std::exit(1);
  }
  check(::unshare(CLONE_NEWNS | CLONE_NEWNET), "unshare");
  mountOrFail(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  loopbackUp();

  // A /dev of our own, so /dev/log can come and go without touching the host.
  mountOrFail("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755");
  ::mkdir("/run/.hostdev", 0700);
  mountOrFail("/dev", "/run/.hostdev", nullptr, MS_BIND | MS_REC, nullptr);
  mountOrFail("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755");
  for (const char* n : {"null", "zero", "full", "random", "urandom", "tty"}) bindDevice(n);
  ::mkdir("/dev/pts", 0755);
  mountOrFail("/run/.hostdev/pts", "/dev/pts", nullptr, MS_BIND | MS_REC, nullptr);
  ::mkdir("/dev/shm", 01777);
  mountOrFail("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
  (void)!::symlink("/proc/self/fd", "/dev/fd");
  (void)!::symlink("/proc/self/fd/0", "/dev/stdin");
  (void)!::symlink("/proc/self/fd/1", "/dev/stdout");
  (void)!::symlink("/proc/self/fd/2", "/dev/stderr");
  check(::umount2("/run/.hostdev", MNT_DETACH), "umount hostdev");

  // Scratch files of the tests stay inside the namespace.
  if (!under(SENTRUN_BINARY, "/tmp") && !under(FIXTURE_DIR, "/tmp"))
    mountOrFail("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");

  enterPidNamespace();
}

Sandbox::Sandbox() {
  auto mnt = [this](const char* src, const char* target, const char* type, unsigned long flags, const char* data) {
    mountOrFail(src, target, type, flags, data);
    mounts_.push_back(target);
  };
  mnt("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755");
  scratch_ = "/run/.e2e";
  for (const char* d : {"/run/.e2e", "/run/.e2e/ovl", "/run/.e2e/ovl/lu", "/run/.e2e/ovl/lw", "/run/.e2e/ovl/bu",
                        "/run/.e2e/ovl/bw", "/run/dbus"})
    check(::mkdir(d, 0755), std::string("mkdir ") + d);
  mnt("tmpfs", "/var/cache", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755");
  mnt("overlay", "/usr/libexec", "overlay", 0,
      "lowerdir=/usr/libexec,upperdir=/run/.e2e/ovl/lu,workdir=/run/.e2e/ovl/lw");
  mnt("overlay", "/usr/bin", "overlay", 0, "lowerdir=/usr/bin,upperdir=/run/.e2e/ovl/bu,workdir=/run/.e2e/ovl/bw");
  check(::mkdir(kKavrin, 0755), "mkdir kavrin");
  writeFile("/run/.e2e/group", readFile("/etc/group"));
  mnt("/run/.e2e/group", "/etc/group", nullptr, MS_BIND, nullptr);
  ::unlink("/dev/log");
}

Sandbox::~Sandbox() {
  services_.clear();
  bus_.reset();
  reapAll(pids_);
  ::unlink("/dev/log");
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

std::string Sandbox::installFixture(const std::string& fixture, std::string dest) {
  if (dest.empty()) dest = std::string(kKavrin) + "/" + fixture;
  writeFile(dest, readFile(std::string(kFixtureDir) + "/" + fixture), 0755);
  return dest;
}

std::string Sandbox::installCapableLauncher() {
  const std::string copy = "/usr/bin/sentrun-cap";
  // File capabilities count only on a mount that allows privilege gains.
  struct statvfs vfs {};
  if (::statvfs("/usr/bin", &vfs) != 0 || (vfs.f_flag & ST_NOSUID) != 0)
    throw std::runtime_error("/usr/bin is mounted nosuid: file capabilities would be ignored");
  writeFile(copy, readFile(kLauncher), 0755);
  const pid_t pid = support::spawnProcess({"/usr/sbin/setcap", "cap_setgid+ep", copy}, baseEnv());
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("setcap failed on " + copy);
  if (::getxattr(copy.c_str(), "security.capability", nullptr, 0) <= 0)
    throw std::runtime_error("no file capability on " + copy);
  return copy;
}

void Sandbox::writeFile(const std::string& path, const std::string& content, mode_t mode) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) fail("open " + path);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n <= 0) fail("write " + path);
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string Sandbox::readFile(const std::string& path) {
  auto content = support::readFile(path);
  if (!content) throw std::runtime_error("cannot read " + path);
  return *content;
}

void Sandbox::addGroup(const std::string& name, gid_t gid, const std::string& members) {
  std::string content = readFile("/etc/group");
  if (!content.empty() && content.back() != '\n') content.push_back('\n');
  content += name + ":x:" + std::to_string(gid) + ":" + members + "\n";
  // Rewrite in place: /etc/group is a bind mount of the scratch copy.
  std::ofstream out("/etc/group", std::ios::trunc);
  out << content;
}

pid_t Sandbox::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& stdoutFile) {
  sentrun::UniqueFd out;
  if (!stdoutFile.empty()) {
    out.reset(::open(stdoutFile.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
    if (!out.valid()) fail("open " + stdoutFile);
  }
  const pid_t pid = support::spawnProcess(argv, env.empty() ? baseEnv() : env, out.get());
  pids_.push_back(pid);
  return pid;
}

void Sandbox::startBus(const std::string& policy, const std::string& auth) {
  bus_ = std::make_unique<support::BusDaemon>(
      scratch_, support::BusConfig{.type = "system",
                                   .listen = {std::string("unix:path=") + kBusSocket},
                                   .auth = auth.empty() ? "EXTERNAL" : auth,
                                   .policy = policy});
}

std::string Sandbox::startService(const std::string& name, const std::vector<std::string>& extraArgs) {
  services_.push_back(std::make_unique<support::RecordingService>(std::string("unix:path=") + kBusSocket, name,
                                                                  scratch_ + "/calls-" + name, extraArgs));
  return services_.back()->record();
}

BusCaller::BusCaller() {
  DBusError err;
  dbus_error_init(&err);
  conn_ = dbus_connection_open_private((std::string("unix:path=") + kBusSocket).c_str(), &err);
  if (conn_ == nullptr || !dbus_bus_register(conn_, &err)) {
    std::string why = err.message ? err.message : "?";
    dbus_error_free(&err);
    if (conn_) {
      dbus_connection_close(conn_);
      dbus_connection_unref(conn_);
    }
    throw std::runtime_error("caller connection: " + why);
  }
  dbus_connection_set_exit_on_disconnect(conn_, FALSE);
}

BusCaller::~BusCaller() {
  dbus_connection_close(conn_);
  dbus_connection_unref(conn_);
}

std::string BusCaller::name() const { return dbus_bus_get_unique_name(conn_); }

std::string BusCaller::call(const std::string& dest, const std::string& path, const std::string& iface,
                            const std::string& member, const std::optional<std::string>& arg) {
  DBusMessage* msg = dbus_message_new_method_call(dest.c_str(), path.c_str(), iface.c_str(), member.c_str());
  if (msg == nullptr) throw std::runtime_error("cannot build the call " + member);
  const char* value = arg ? arg->c_str() : nullptr;
  if (arg && !dbus_message_append_args(msg, DBUS_TYPE_STRING, &value, DBUS_TYPE_INVALID)) {
    dbus_message_unref(msg);
    throw std::runtime_error("cannot build the call " + member);
  }
  DBusError err;
  dbus_error_init(&err);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, msg, 10000, &err);
  dbus_message_unref(msg);
  if (reply == nullptr) {
    std::string name = err.name ? err.name : "?";
    dbus_error_free(&err);
    return name;
  }
  dbus_message_unref(reply);
  return "";
}

std::vector<std::string> baseEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env = {support::kPathEntry};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Of this process's environment, only the sanitizers' options reach the launcher.
static std::vector<std::string> sanitizerEnv() {
  std::vector<std::string> env;
  for (const char* name : kSanitizerVariables)
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  return env;
}

RunResult runLauncher(const std::vector<std::string>& args, const RunOptions& opts) {
  std::vector<std::string> argv = {opts.program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = opts.env;
  bool hasPath = false;
  for (auto& s : env) hasPath |= s.rfind("PATH=", 0) == 0;
  if (!hasPath) env.push_back(support::kPathEntry);
  const std::vector<std::string> sanitizers = sanitizerEnv();
  env.insert(env.end(), sanitizers.begin(), sanitizers.end());
  const support::ExecVector a(argv), e(env);

  int out[2], err[2];
  check(::pipe2(out, O_CLOEXEC), "pipe");
  check(::pipe2(err, O_CLOEXEC), "pipe");
  // A full standard output or error: the smallest pipe, filled without waiting.
  auto fillUp = [](int fd) {
    size_t filling = 0;
    if (::fcntl(fd, F_SETPIPE_SZ, 4096) < 0) fail("F_SETPIPE_SZ");
    const int flags = ::fcntl(fd, F_GETFL);
    check(::fcntl(fd, F_SETFL, flags | O_NONBLOCK), "fcntl");
    const std::string block(4096, '#');
    for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) filling += static_cast<size_t>(n);
    check(::fcntl(fd, F_SETFL, flags), "fcntl");
    return filling;
  };
  const size_t filling = opts.whileStderrFull ? fillUp(err[1]) : 0;
  const size_t outFilling = opts.whileStdoutFull ? fillUp(out[1]) : 0;
  std::optional<CapsetRefuser> refuser;
  if (opts.capabilityDropFails) refuser.emplace();
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    if (refuser && !refuser->install()) _exit(121);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    if (opts.brokenStdout) {
      int p[2];
      (void)!::pipe(p);
      ::close(p[0]);
      ::dup2(p[1], 1);
    } else {
      ::dup2(out[1], 1);
    }
    ::dup2(err[1], 2);
    ::close_range(3, ~0U, 0);
    for (int fd : opts.closed) ::close(fd);
    for (int fd : opts.inherited) {
      int extra = ::open("/dev/null", O_RDONLY);
      if (extra != fd) ::dup2(extra, fd), ::close(extra);
    }
    // The caller's signal state: what the test asks for, nothing of this
    // test process's own.
    struct sigaction act {};
    sigemptyset(&act.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
      act.sa_handler = std::find(opts.ignored.begin(), opts.ignored.end(), sig) != opts.ignored.end() ? SIG_IGN : SIG_DFL;
      ::sigaction(sig, &act, nullptr);
    }
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : opts.blocked) sigaddset(&mask, sig);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (opts.pidNamespace) {
      // Forks: this process waits for the new one and ends with its status,
      // the new one goes on.
      auto goOnInNewProcess = [] {
        pid_t pid = ::fork();
        if (pid < 0) _exit(122);
        if (pid == 0) return;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      };
      // This process stays outside; the namespace's first process mounts its
      // own /proc and starts the launcher as its second.
      if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(122);
      goOnInNewProcess();
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        _exit(122);
      goOnInNewProcess();
    }
    if (::chdir(opts.cwd.c_str()) != 0) _exit(126);
    if (opts.dropSetgid && ::prctl(PR_CAPBSET_DROP, CAP_SETGID) != 0) _exit(125);
    // The caller's soft limits, under the hard ones it keeps.
    for (auto [resource, soft] : {std::pair{RLIMIT_AS, opts.addressSpace}, std::pair{RLIMIT_NOFILE, opts.openFiles}}) {
      if (!soft) continue;
      rlimit lim{};
      if (::getrlimit(resource, &lim) != 0) _exit(125);
      lim.rlim_cur = *soft;
      if (::setrlimit(resource, &lim) != 0) _exit(125);
    }
    if (opts.gid) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(*opts.gid) != 0) _exit(124);
    }
    if (opts.uid && ::setuid(*opts.uid) != 0) _exit(123);
    ::execve(a.get()[0], a.get(), e.get());
    _exit(127);
  }
  if (refuser) refuser->start();
  ::close(out[1]);
  ::close(err[1]);
  for (auto [held, fd] : {std::pair{&opts.whileStdoutFull, 1}, std::pair{&opts.whileStderrFull, 2}}) {
    if (!*held) continue;
    // A line goes out in one write, or one writev of its pieces.
    if (!support::waitUntil([&] { return inCall(pid, SYS_write, fd) || inCall(pid, SYS_writev, fd); },
                            std::chrono::seconds(20))) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      throw std::runtime_error("the launcher never wrote to its full descriptor " + std::to_string(fd));
    }
    (*held)(pid);
  }
  RunResult r;
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  auto deadline = start + opts.timeout;
  bool killed = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (r.err.compare(0, filling, std::string(filling, '#')) == 0) r.err.erase(0, filling);
  if (r.out.compare(0, outFilling, std::string(outFilling, '#')) == 0) r.out.erase(0, outFilling);
  if (killed) throw std::runtime_error("launcher did not finish in time; output so far: " + r.out + r.err);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

bool inCall(pid_t pid, long call, std::optional<long> firstArgument) {
  // "<number> <first argument> ...", the number in decimal, the arguments in
  // hex; a process that has gone is in no call.
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string now;
  std::getline(in, now);
  std::string want = std::to_string(call) + " ";
  if (firstArgument) want += fmt::format("0x{:x} ", *firstArgument);
  return now.rfind(want, 0) == 0;
}

bool setCallersLimit(pid_t pid, int resource, rlim_t soft) {
  return asUser(kNobody, kNogroup, [&] {
    rlimit lim{};
    if (::prlimit(pid, static_cast<__rlimit_resource>(resource), nullptr, &lim) != 0) return false;
    lim.rlim_cur = soft;
    return ::prlimit(pid, static_cast<__rlimit_resource>(resource), &lim, nullptr) == 0;
  });
}

bool asUser(uid_t uid, gid_t gid, const std::function<bool()>& what) {
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(2);
    _exit(what() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool under(const std::string& path, const std::string& dir) {
  return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

bool waitForText(const std::string& file, const std::string& text, std::chrono::milliseconds bound) {
  return support::waitForFile(
             file, [&](const std::string& content) { return content.find(text) != std::string::npos; }, bound)
      .has_value();
}

char processState(pid_t pid) {
  char state;
  pid_t ppid;
  return statOf(pid, state, ppid) ? state : '\0';
}

namespace {

// A pid of 0 or less names no process that a test has seen: the test fails.
bool seen(pid_t pid) {
  if (pid > 0) return true;
  ADD_FAILURE() << "no process to ask about: pid " << pid;
  return false;
}

bool running(pid_t pid) {
  const char state = processState(pid);
  return state != '\0' && state != 'Z';
}

}  // namespace

::testing::AssertionResult processAlive(pid_t pid) {
  if (!seen(pid)) return ::testing::AssertionFailure() << "pid " << pid << " is no process";
  if (running(pid)) return ::testing::AssertionSuccess() << "process " << pid << " is there";
  return ::testing::AssertionFailure() << "process " << pid << " is gone";
}

::testing::AssertionResult gone(pid_t pid) {
  if (!seen(pid)) return ::testing::AssertionFailure() << "pid " << pid << " is no process";
  if (support::waitUntil([&] { return !running(pid); }, std::chrono::seconds(5)))
    return ::testing::AssertionSuccess() << "process " << pid << " is gone";
  return ::testing::AssertionFailure() << "process " << pid << " is still there (state " << processState(pid) << ")";
}

std::vector<std::string> texts(const std::string& out) {
  std::vector<std::string> t;
  // Only the head is matched by pattern: std::regex recurses once per
  // character it takes, and a line of the group record runs past 10 kB.
  static const std::regex head("(<[a-z]+>) [a-z_]+\\.cpp:[0-9]+: ");
  for (auto& l : lines(out)) {
    std::smatch m;
    const bool parsed = std::regex_search(l, m, head, std::regex_constants::match_continuous) &&
                        l.find_first_of("\r\n", m.length(0)) == std::string::npos;
    t.push_back(parsed ? m[1].str() + " " + l.substr(m.length(0)) : "UNPARSED " + l);
  }
  return t;
}

// Each of got matches its pattern, one for one; out is what they came from.
static void expectMatches(const std::vector<std::string>& got, const std::vector<std::string>& patterns,
                          const std::string& out) {
  ASSERT_EQ(got.size(), patterns.size()) << out;
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(std::regex_match(got[i], std::regex(patterns[i]))) << got[i] << "\n  !~ " << patterns[i];
}

void expectTexts(const std::string& out, const std::vector<std::string>& patterns) {
  expectMatches(texts(out), patterns, out);
}

void expectLines(const std::string& out, const std::vector<std::string>& patterns) {
  expectMatches(lines(out), patterns, out);
}

void expectEach(const std::vector<std::string>& items, const std::vector<std::string>& patterns) {
  std::string all;
  for (const auto& i : items) all += i + "\n";
  expectMatches(items, patterns, all);
}

std::string recordMessage(const std::string& record, const std::string& priority, const std::string& pid) {
  const std::regex head("<" + (priority.empty() ? "\\d+" : quote(priority)) + ">" + support::kRecordDate +
                        " sentrun\\[" + (pid.empty() ? "\\d+" : quote(pid)) + "\\]: ");
  std::smatch m;
  if (record.empty() || record.back() != '\n' ||
      !std::regex_search(record, m, head, std::regex_constants::match_continuous))
    return "UNPARSED " + record;
  return record.substr(m.length(0), record.size() - m.length(0) - 1);
}

namespace {

// The facility of a record, from its priority value: 3 (daemon) for the
// launcher's own lines, 10 (authpriv) for its audit records; -1 when the
// record has no priority.
int facilityOf(const std::string& record) {
  std::smatch m;
  static const std::regex prio("<(\\d+)>");
  if (!std::regex_search(record, m, prio, std::regex_constants::match_continuous)) return -1;
  return std::stoi(m[1]) >> 3;
}

std::vector<std::string> withFacility(const std::vector<std::string>& records, int facility) {
  std::vector<std::string> out;
  for (const auto& r : records)
    if (facilityOf(r) == facility) out.push_back(r);
  return out;
}

}  // namespace

std::vector<std::string> ownRecords(const std::vector<std::string>& records) {
  std::vector<std::string> out;
  // A record of any other shape stays, so that the test sees it.
  for (const auto& r : records)
    if (facilityOf(r) != 10) out.push_back(r);
  return out;
}

std::vector<std::string> auditRecords(const std::vector<std::string>& records) { return withFacility(records, 10); }

std::vector<std::string> ownMessages(const std::vector<std::string>& records) {
  std::vector<std::string> out;
  for (const auto& r : ownRecords(records)) out.push_back(recordMessage(r));
  return out;
}

std::string positioned(const std::string& text) { return R"([a-z_]+\.cpp:\d+: )" + text; }

std::string dest(const std::string& name, const std::string& path, const std::string& iface) {
  return R"({"DbusName":")" + name + R"(","DbusPath":")" + path + R"(","DbusInterface":")" + iface + R"("})";
}

std::string readAll(const std::string& file) {
  auto content = support::readFile(file);
  if (!content) {
    ADD_FAILURE() << "cannot read " << file;
    return "";
  }
  return *content;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string startMessage(const std::vector<std::string>& dests, const std::string& unique) {
  std::string list;
  for (auto& d : dests) list += (list.empty() ? "" : ",") + d;
  return R"({"UniqueName":")" + unique + R"(","DestList":[)" + list + R"(],"ErrorMsg":""})";
}

pid_t readPidFile(const std::string& path) {
  // Waits for the whole line: the file exists a moment before its number.
  const std::string line = readLineFile(path);
  std::istringstream in(line);
  pid_t pid = 0;
  if (!(in >> pid) || !in.eof() || pid <= 0) {
    ADD_FAILURE() << "no pid in " << path << ": \"" << line << "\"";
    return 0;
  }
  return pid;
}

pid_t ownChild(const std::string& program) {
  pid_t found = -1;
  DIR* d = ::opendir("/proc");
  while (auto* e = ::readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    char state;
    pid_t ppid;
    if (pid <= 0 || !statOf(pid, state, ppid)) continue;
    std::string cmd = support::readFile("/proc/" + std::string(e->d_name) + "/cmdline").value_or("");
    if (ppid == ::getpid() && state != 'Z' && cmd.rfind(program + '\0', 0) == 0) found = pid;
  }
  ::closedir(d);
  return found;
}

pid_t parentOf(pid_t pid) {
  char state;
  pid_t ppid;
  return seen(pid) && statOf(pid, state, ppid) ? ppid : -1;
}

std::string readLineFile(const std::string& path) {
  auto text = support::waitForFile(
      path, [](const std::string& content) { return content.find('\n') != std::string::npos; },
      std::chrono::seconds(10));
  if (!text) {
    ADD_FAILURE() << "no line in " << path;
    return "";
  }
  return text->substr(0, text->find('\n'));
}

}  // namespace e2e
