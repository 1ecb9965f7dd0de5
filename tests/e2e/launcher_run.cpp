/*
 * Sets up and reads back runs of the launcher with a scripted child. The launcher's arguments tell
 * the child which files to write in a scratch directory, and after the run the methods here read
 * the process id, report and notification from those files. The files outlive a run, so they must
 * be removed before the next one. The granting variant adds a group, a bus whose policy names that
 * group, a service and a log receiver, and builds the record patterns a granted run must match.
 */
#include "launcher_run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "support/bus_daemon.hpp"
#include "support/texts.hpp"

namespace e2e {

const std::vector<std::string> kChildDescriptors = {
    "0 /dev/null r block inherit",
    "1 /dev/null w block inherit",
    "2 /dev/null w block inherit",
    "3 pipe:\\[[0-9]+\\] w block inherit",
    "4 pipe:\\[[0-9]+\\] r block inherit",
};

namespace {

std::string openDirectory(const Sandbox& sb) {
  const std::string dir = sb.scratch() + "/child";
  // The umask cuts the mode given to mkdir (0777 under 022 becomes 0755), so chmod sets it again:
  // a child run as another user must be able to create its files here.
  if (::mkdir(dir.c_str(), 0777) != 0 || ::chmod(dir.c_str(), 0777) != 0) throw std::runtime_error("mkdir " + dir);
  return dir;
}

}  // namespace

// The paths are built from dir, so the class must declare dir before them.
LauncherRun::LauncherRun()
    : child(sb.installFixture("handshake_child")),
      dir(openDirectory(sb)),
      pidFile(dir + "/child.pid"),
      report(dir + "/report"),
      notifyOut(dir + "/notify"),
      nameFile(dir + "/child.name") {}

std::vector<std::string> LauncherRun::args(const std::string& group, const std::vector<std::string>& childArgs) const {
  // The child's program stays at index 3: callers replace a[3] to start another one.
  std::vector<std::string> a = {"--group", group, "--", child, "--pidfile", pidFile};
  a.insert(a.end(), childArgs.begin(), childArgs.end());
  return a;
}

void LauncherRun::fresh() const {
  // A file left by an earlier run would satisfy notified() at once. A failed unlink is ignored, as
  // a run need not have written every file.
  for (const auto* f : {&pidFile, &report, &notifyOut, &nameFile}) ::unlink(f->c_str());
}

pid_t LauncherRun::childPid() const { return readPidFile(pidFile); }

std::string LauncherRun::childName() const { return readLineFile(nameFile); }

std::string LauncherRun::notified() const {
  // The child writes the file whole: once it is there, it is complete.
  return support::waitForFile(notifyOut, [](const std::string&) { return true; }, std::chrono::seconds(20))
      .value_or("");
}

::testing::AssertionResult LauncherRun::toldReady() const {
  const std::string got = notified(), want = support::kReadyMessage + "\nEOF\n";
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the child read " << (got.empty() ? "nothing" : ::testing::PrintToString(got))
                                       << ", not " << ::testing::PrintToString(want);
}

std::string ChildReport::field(const std::string& word) const {
  const auto it = fields.find(word);
  if (it != fields.end()) return it->second;
  ADD_FAILURE() << "the child's report has no line \"" << word << "\"";
  return "";
}

ChildReport LauncherRun::childReport() const {
  ChildReport r;
  for (const auto& l : lines(readAll(report))) {
    const auto sp = l.find(' ');
    // Splits at the first space only: "fd 0 /dev/null r" gives key "fd" and value "0 /dev/null r".
    // A line without a space is all key, with an empty value.
    const std::string key = l.substr(0, sp), value = sp == std::string::npos ? "" : l.substr(sp + 1);
    if (key == "arg")
      r.args.push_back(value);
    else if (key == "fd")
      r.fds.push_back(value);
    else if (key == "env") {
      bool sanitizer = false;
      // The "=" keeps a variable whose name merely begins with a listed one.
      for (const char* name : kSanitizerVariables) sanitizer |= value.rfind(std::string(name) + "=", 0) == 0;
      if (!sanitizer) r.env.push_back(value);
    } else {
      r.fields[key] = value;
    }
  }
  return r;
}

GrantingCallerTest::GrantingCallerTest(std::string group, gid_t gid) : group_(std::move(group)), gid_(gid) {
  sb.addGroup(group_, gid_);
  sb.startBus(support::grantPolicy(group_, {"org.example.A"}));
  service = sb.startService("org.example.A");
}

support::DatagramReceiver& GrantingCallerTest::freshSyslog() {
  // Destroys the old receiver first; the assignment alone would construct the new one on the same
  // path while the old still existed. References returned earlier dangle from here.
  syslog.reset();
  syslog = std::make_unique<support::DatagramReceiver>("/dev/log");
  ::chmod("/dev/log", 0666);
  return *syslog;
}

std::vector<std::string> GrantingCallerTest::grantedRecords(const std::string& program) const {
  using support::Form;
  // The program goes in unquoted, so callers may pass alternatives such as "(a|b)". For gid 4242
  // the ids pattern takes "4242" as well as "0 4242".
  return {positioned(support::startedCommand("/usr/libexec/kavrin/" + program + " .* --fd1 3 --fd2 4", Form::kPattern)),
          positioned(support::startupMessage(R"(\{"UniqueName":":[0-9.]+",.*\})", Form::kPattern)),
          positioned(quote(support::kMessageTaken)),
          positioned(support::groupsAsked(quote(group_), Form::kPattern)),
          positioned(support::groupIds(R"((\d+ )*)" + std::to_string(gid_), Form::kPattern)),
          positioned(quote(support::grantCall("org.example.A")))};
}

}  // namespace e2e
