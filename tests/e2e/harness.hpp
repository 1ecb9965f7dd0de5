// The end-to-end harness: the real launcher, run inside the private mount,
// network and pid namespace that this test binary enters at start, with fresh
// tmpfs at the launcher's fixed paths for every test.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/bus_daemon.hpp"
#include "support/recording_service.hpp"
#include "support/text.hpp"
#include "support/wait.hpp"

struct DBusConnection;

namespace e2e {

// Enters the private namespaces and gives the binary a /dev of its own; the
// tests then run in the first process of a pid namespace of their own, with
// its own /proc, which ends with the process that started the binary (and
// with it everything the tests started). Called once from main(), before any
// thread exists; under ctest each scenario is a run of its own, and so has a
// namespace of its own.
void enterSandbox();

inline constexpr const char* kLauncher = SENTRUN_BINARY;
// The ordinary user, and its group, that an unprivileged caller runs as.
inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;
inline constexpr const char* kFixtureDir = FIXTURE_DIR;
inline constexpr const char* kKavrin = "/usr/libexec/kavrin";
// Where the test bus listens: the system bus's standard socket (the launcher
// names it /var/run/dbus/system_bus_socket, the same file).
inline constexpr const char* kBusSocket = "/run/dbus/system_bus_socket";

struct RunOptions {
  // The launcher's whole environment. PATH is added when absent.
  std::vector<std::string> env;
  std::string cwd = "/";
  // Remove CAP_SETGID from the bounding set, so the launcher runs without it.
  bool dropSetgid = false;
  // Run as this user and group (with no supplementary groups) when set.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  // Descriptors among 0..2 to leave closed for the launcher.
  std::vector<int> closed;
  // Standard output is a pipe whose read end is closed before the launcher starts.
  bool brokenStdout = false;
  // Descriptors the caller leaves open without close-on-exec (the null device).
  std::vector<int> inherited;
  // Signals the caller ignores, and signals it blocks, when it starts the
  // launcher; every other signal is at its default and unblocked.
  std::vector<int> ignored;
  std::vector<int> blocked;
  // The launcher runs in a pid namespace of its own with its own /proc, as in
  // a container given the host's bus socket; its status is passed on.
  bool pidNamespace = false;
  // The caller's soft limit on open descriptors (RLIMIT_NOFILE) when it
  // starts the launcher; the hard limit stays as it is.
  std::optional<rlim_t> openFiles;
  // Standard error is a pipe filled to the brim before the launcher starts,
  // so that the launcher's first write there waits. Once the launcher is
  // seen waiting in that write, this runs with its pid; the pipe is drained
  // after it (the filling never shows in RunResult::err).
  std::function<void(pid_t)> whileStderrFull;
  // The same with standard output: the launcher is held at its first
  // console line (the filling never shows in RunResult::out).
  std::function<void(pid_t)> whileStdoutFull;
  // The caller's soft limit on the launcher's address space (RLIMIT_AS) when
  // it starts it; the hard limit stays as it is.
  std::optional<rlim_t> addressSpace;
  // Program to execute in place of the launcher (e.g. an installed copy).
  std::string program = kLauncher;
  // The system refuses (EPERM) the launcher's capset call that would empty
  // its permitted set, and lets every other through: a system-call filter
  // hands each capset call to the harness, which reads what it asks for.
  bool capabilityDropFails = false;
  std::chrono::seconds timeout{40};
};

// Whether this build, the launcher with it, runs under the address and
// undefined-behaviour sanitizers. Their runtime cannot work under every
// condition that a scenario may set for the launcher: it makes descriptors
// of its own (a pipe for each check of an object's type), and its leak
// check stops the process under ptrace.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The sanitizers' option variables: a sanitized build's harness hands this
// process's values on to the launcher (and through it to the child), so that
// a report there fails the test as it would here.
inline constexpr const char* kSanitizerVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
  double seconds = 0;
};

RunResult runLauncher(const std::vector<std::string>& args, const RunOptions& opts = {});

// Fresh fixed paths for one test: tmpfs on /run and /var/cache, writable
// overlays on /usr/libexec and /usr/bin, a private copy of /etc/group, an empty
// /usr/libexec/kavrin, no /dev/log. Everything it started is killed and every
// mount undone when it goes.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Scratch directory of this test (inside the namespace only).
  const std::string& scratch() const { return scratch_; }
  // Copies a fixture program to a path (default /usr/libexec/kavrin/<name>), mode 0755.
  std::string installFixture(const std::string& fixture, std::string dest = "");
  // A copy of the launcher, /usr/bin/sentrun-cap, whose only privilege is the
  // file capability cap_setgid+ep: what an ordinary user runs.
  std::string installCapableLauncher();
  static void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
  static std::string readFile(const std::string& path);
  // Appends "name:x:gid:members" to the namespace's /etc/group.
  void addGroup(const std::string& name, gid_t gid, const std::string& members = "");

  // Starts a program in the background; it is killed (SIGKILL) at teardown.
  pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              const std::string& stdoutFile = "");

  // A dbus-daemon with a system-bus-like configuration listening on the
  // system bus socket; `policy` is added to the configuration, `auth` is the
  // one mechanism it offers (EXTERNAL when ""). Returns once it listens.
  void startBus(const std::string& policy = "", const std::string& auth = "");
  // The recording test service, owning `name` on the test bus; returns once it owns it.
  // Its record file, whose path this gives, holds one line per call.
  std::string startService(const std::string& name, const std::vector<std::string>& extraArgs = {});

 private:
  std::vector<std::string> mounts_;
  std::vector<pid_t> pids_;
  std::string scratch_;
  std::unique_ptr<support::BusDaemon> bus_;
  std::vector<std::unique_ptr<support::RecordingService>> services_;
};

// Whether the process is in the system call numbered call now (with this
// first argument, where one is given), as /proc/<pid>/syscall shows it; a
// process that has gone is in none.
bool inCall(pid_t pid, long call, std::optional<long> firstArgument = std::nullopt);
// Runs what in a forked process with this user and group (and no
// supplementary groups), as a caller of that user would; true when it
// returned true there.
bool asUser(uid_t uid, gid_t gid, const std::function<bool()>& what);
// Sets a soft resource limit of a running launcher as its caller may:
// prlimit(2) from the ordinary user's own processes (kNobody); the hard
// limit stays. True when the kernel took it.
bool setCallersLimit(pid_t pid, int resource, rlim_t soft);

// A live child of this test process running program (e.g. the bus daemon), or -1.
pid_t ownChild(const std::string& program);
// The parent of a process as /proc gives it, or -1 (a pid of 0 or less fails the test).
pid_t parentOf(pid_t pid);
// True when path is dir or lies below it, by their texts alone.
bool under(const std::string& path, const std::string& dir);
// Waits until path exists (bounded); false on timeout.
inline bool waitForPath(const std::string& path, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  return support::waitForPath(path, bound);
}
// Waits until a file holds text (bounded); false on timeout.
bool waitForText(const std::string& file, const std::string& text,
                 std::chrono::milliseconds bound = std::chrono::seconds(20));
// The state letter of a process in /proc ('R', 'S', 'T', 'Z'...), or '\0' when it is gone.
char processState(pid_t pid);
// A process that was really seen (a pid above 0) and is there, not a zombie.
// A pid of 0 or less fails the test whichever way it is asked about: it is
// what a helper gives when it found no process.
::testing::AssertionResult processAlive(pid_t pid);
// Waits (bounded) until a process that was really seen is gone or a zombie: a
// kill needs a moment to land. A pid of 0 or less fails the test.
::testing::AssertionResult gone(pid_t pid);
// Lines of a text, without their line ends.
std::vector<std::string> lines(const std::string& text);
// "<level> text" of every console line, without the source position
// ("UNPARSED <line>" for a line of another shape).
std::vector<std::string> texts(const std::string& out);
// The console lines' texts match the patterns, one for one.
void expectTexts(const std::string& out, const std::vector<std::string>& patterns);
// The lines of a text, whole, match the patterns, one for one.
void expectLines(const std::string& out, const std::vector<std::string>& patterns);
// Each of the items, whole, matches its pattern, one for one.
void expectEach(const std::vector<std::string>& items, const std::vector<std::string>& patterns);
// A text with its regular-expression characters escaped.
using support::quote;
// The message of one of the launcher's system-log records ("<priority>date
// sentrun[pid]: message\n") without its line end, or "UNPARSED <record>"
// for a record of another shape or, where given, of another priority or pid.
std::string recordMessage(const std::string& record, const std::string& priority = "", const std::string& pid = "");
// Of the records a system log received, the launcher's own lines (facility
// daemon, and any record of another shape), and its audit records (facility
// authpriv), each in the order they came.
std::vector<std::string> ownRecords(const std::vector<std::string>& records);
std::vector<std::string> auditRecords(const std::vector<std::string>& records);
// The messages of the launcher's own records among these (see recordMessage).
std::vector<std::string> ownMessages(const std::vector<std::string>& records);
// A pattern of a record's message: the launcher's position, then text (a pattern).
std::string positioned(const std::string& text);
// One DestList entry of a start-up message.
std::string dest(const std::string& name, const std::string& path, const std::string& iface);
// Stands, in a handshake_child message, for the unique name of the bus
// connection the child holds (its --bus option); the launcher grants only a
// name the bus shows to belong to the child.
inline constexpr const char* kOwnName = "@NAME@";
// A start-up message naming these DestList entries, with an empty ErrorMsg.
std::string startMessage(const std::vector<std::string>& dests, const std::string& unique = ":1.42");
// A file's content; a file that cannot be read fails the test (and gives "").
std::string readAll(const std::string& file);
// A connection of this test process to the test bus (root, with this
// process's groups): a caller that nobody granted.
class BusCaller {
 public:
  BusCaller();
  ~BusCaller();
  BusCaller(const BusCaller&) = delete;
  BusCaller& operator=(const BusCaller&) = delete;

  std::string name() const;
  // Calls a method with at most one string argument and waits for the
  // answer: the error's name, or "" for a method return.
  std::string call(const std::string& dest, const std::string& path, const std::string& iface,
                   const std::string& member, const std::optional<std::string>& arg = std::nullopt);

 private:
  DBusConnection* conn_ = nullptr;
};

// A minimal environment for the launcher, plus extra entries.
std::vector<std::string> baseEnv(const std::vector<std::string>& extra = {});
// The pid a child fixture wrote to its pid file (waited for, bounded). When
// none came, or the line is no pid, the test fails and this gives 0, which
// processAlive and gone refuse.
pid_t readPidFile(const std::string& path);
// The first line of a file once a whole line is there (waited for, bounded);
// when none came the test fails and this gives "".
std::string readLineFile(const std::string& path);

}  // namespace e2e
