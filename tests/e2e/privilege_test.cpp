// The privilege boundary: a copy of the launcher that holds CAP_SETGID only
// through its file capability, run by an unprivileged caller. It must work
// from end to end, take nothing from the caller's environment that would let
// the caller steer its privileged bus connection, and hand the child nothing
// but the caller's own credentials and the five handshake descriptors.
#include <arpa/inet.h>
#include <dbus/dbus.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "harness.hpp"
#include "launcher_run.hpp"
#include "support/bus_daemon.hpp"
#include "support/dates.hpp"
#include "support/fake_bus.hpp"
#include "support/launcher_texts.hpp"
#include "support/socket.hpp"
#include "support/wait.hpp"
#include "process/process.hpp"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

const char* kGrantGroup = "granters";
const gid_t kGrantGid = 4242;
const char* kSecretGroup = "secrets";
const gid_t kSecretGid = 4243;

// Only members of the grant group may call SetAllowCaller, as on a real system bus.
const std::string kPolicy = support::grantPolicy(kGrantGroup, {"org.example.A"});

// A listener on the loopback for a bus of the caller's choosing; port is
// where it listens.
sentrun::UniqueFd listenTcp(int& port) {
  sentrun::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 4) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error(std::string("tcp listener: ") + std::strerror(errno));
  port = ntohs(a.sin_port);
  return fd;
}

struct Privilege : LauncherTest {
  Privilege() {
    sb.addGroup(kGrantGroup, kGrantGid);
    sb.addGroup(kSecretGroup, kSecretGid);
    // The unprivileged caller's home, beside its child's files.
    for (const auto& d : {home, home + "/.dbus-keyrings"}) {
      ::mkdir(d.c_str(), 0777);
      ::chmod(d.c_str(), 0777);
    }
    // A caller's keyring with a cookie it knows.
    Sandbox::writeFile(home + "/.dbus-keyrings/org_freedesktop_general", "1 1700000000 c00c1e\n", 0644);
    // A file only the secret group may read: the launcher gains that group
    // before it connects to the bus.
    Sandbox::writeFile(secret, "TOP-SECRET-NONCE", 0640);
    if (::chown(secret.c_str(), 0, kSecretGid) != 0) throw std::runtime_error("chown secret");
  }

  std::vector<std::string> args(const std::string& msg) {
    return LauncherTest::args(std::string(kGrantGroup) + "," + kSecretGroup,
                              {"--report", report, "--notify-out", notifyOut, "--message", msg});
  }

  RunOptions unprivileged(std::vector<std::string> env) {
    return {.env = std::move(env), .uid = kNobody, .gid = kNogroup, .program = capLauncher};
  }

  // The child holds a connection of its own on the standard bus (not on a
  // bus the caller's environment names) and reports that connection's name.
  std::vector<std::string> ownBus(std::vector<std::string> a) {
    a.insert(a.end(), {"--bus", "0", "--bus-address", std::string("unix:path=") + kBusSocket, "--name-file", nameFile});
    return a;
  }

  std::string capLauncher = sb.installCapableLauncher();
  std::string home = dir + "/home";
  std::string secret = sb.scratch() + "/secret";
};

// A process's /proc status, field by field, each value without the blanks
// around it.
std::map<std::string, std::string> processStatus(pid_t pid) {
  std::map<std::string, std::string> status;
  for (auto& l : lines(readAll("/proc/" + std::to_string(pid) + "/status"))) {
    auto colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string value = l.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    status[l.substr(0, colon)] = value;
  }
  return status;
}

}  // namespace

// An unprivileged caller names a bus of its own (with a nonce file that only
// the launcher's new group may read) and a home directory. The launcher runs
// in secure-execution mode and ignores both: it grants through the system bus
// at its standard path, holding the new groups, while the child keeps the
// caller's credentials without the capability.
TEST_F(Privilege, UnprivilegedCallerRunsEndToEndThroughTheStandardBus) {
  sb.startBus(kPolicy);
  auto rec = sb.startService("org.example.A");
  int port = 0;
  std::string received;  // what a client sent the caller's bus up to its first AUTH
  support::FakeServer callerBus(listenTcp(port), [&](support::Peer& p) { received = p.until("AUTH\r\n"); });
  const std::vector<std::string> env = {
      "KVZ_DEBUG=1", "HOME=" + home,
      "DBUS_SYSTEM_BUS_ADDRESS=nonce-tcp:host=127.0.0.1,port=" + std::to_string(port) + ",noncefile=" + secret};
  const std::string msg = startMessage({dest("org.example.A", "/a", "org.example.A")}, kOwnName);

  auto r = runLauncher(ownBus(args(msg)), unprivileged(env));
  const std::string name = childName();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expectTexts(r.out, {"<debug> " + support::startingWith(support::kStartedCommandHead),
                      "<debug> " + support::startupMessage(".*", support::Form::kPattern), support::kMessageTakenLine,
                      "<debug> " + support::groupsAsked("granters secrets", support::Form::kPattern),
                      support::groupIdsLinePattern("4242 4243"),
                      "<debug> " + quote(support::grantCall("org.example.A"))});
  EXPECT_TRUE(std::regex_match(r.err, std::regex(support::syslogComplaintPattern()))) << r.err;
  // The caller's bus was never contacted, so the secret never left (asked
  // before the grant's checks, which stop the test when they fail).
  EXPECT_EQ(callerBus.connectionsMade(), 0u) << received;

  // The grant reached the service from a caller that holds the new groups and
  // nothing else, and the child was told.
  auto calls = lines(readAll(rec));
  ASSERT_EQ(calls.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(calls[0], m, std::regex("/a org\\.example\\.A SetAllowCaller " + quote(name) + " ([0-9,]+)")))
      << calls[0];
  std::set<std::string> callerGroups;
  for (std::stringstream ids(m[1].str()); std::getline(ids, calls[0], ',');) callerGroups.insert(calls[0]);
  callerGroups.erase(std::to_string(kNogroup));  // the bus may count the primary group in
  EXPECT_EQ(callerGroups, (std::set<std::string>{"4242", "4243"}));
  EXPECT_TRUE(toldReady());

  // The child: the caller's user and group, no supplementary groups (the new
  // ones came after its start), no capability at all, descriptors 0 to 4 only.
  const ChildReport rep = childReport();
  EXPECT_EQ(rep.field("uid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(rep.field("gid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(rep.field("groups"), "");
  EXPECT_EQ(rep.field("capeff"), "0000000000000000");
  EXPECT_EQ(rep.field("capprm"), "0000000000000000");
  expectEach(rep.fds, kChildDescriptors);
  EXPECT_TRUE(processAlive(childPid()));
}

// The same environment in a launcher that runs without secure-execution mode
// (started by root) is taken as it stands: the caller's bus receives the
// nonce file's contents. This is what the unprivileged case above rules out.
TEST_F(Privilege, WithoutSecureExecutionTheCallersBusGetsTheNonce) {
  int port = 0;
  std::string received;  // what the launcher sent up to its first AUTH
  support::FakeServer callerBus(listenTcp(port), [&](support::Peer& p) { received = p.until("AUTH\r\n"); });
  auto r = runLauncher(args("{}"), {.env = {"HOME=" + home, "DBUS_SYSTEM_BUS_ADDRESS=nonce-tcp:host=127.0.0.1,port=" +
                                                               std::to_string(port) + ",noncefile=" + secret}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(callerBus.connectionsMade(), 1u);
  EXPECT_EQ(received.rfind("TOP-SECRET-NONCE", 0), 0u) << received;
}

// A bus that asks for cookie authentication makes the client read a keyring
// under its home directory. With the file capability the caller's HOME is not
// that directory (the user database's is, and it has no keyring), so the
// client gives the mechanism up; run by root, HOME is used and the cookie is
// answered.
TEST_F(Privilege, CallersHomeIsNotUsedForCookieAuthentication) {
  struct {
    const char* name;
    bool unprivileged;
    std::string answer;  // first word of the client's answer to the challenge
  } cases[] = {{"file capability, unprivileged caller", true, "CANCEL"}, {"root caller", false, "DATA"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    std::vector<std::string> got;  // the client's authentication lines
    support::FakeServer bus(kBusSocket, [&](support::Peer& p) {
      got = p.answerAuth([](const std::string& line) -> std::string {
        if (line == "AUTH") return "REJECTED DBUS_COOKIE_SHA1";
        if (line.rfind("AUTH DBUS_COOKIE_SHA1 ", 0) == 0)
          return "DATA " + support::hex("org_freedesktop_general 1 5e5e5e5e");
        return "REJECTED DBUS_COOKIE_SHA1";
      });
    });
    RunOptions opts = c.unprivileged ? unprivileged({"HOME=" + home}) : RunOptions{.env = {"HOME=" + home}};
    auto r = runLauncher(args("{}"), opts);
    EXPECT_EQ(r.status, 1);
    expectTexts(r.out, {support::kMessageTakenLine, support::groupIdsLinePattern(),
                        "<warning> " + quote(support::kAuthFailed)});
    bus.stop();
    ASSERT_GE(got.size(), 3u) << r.out;
    EXPECT_EQ(got[0], "AUTH");
    EXPECT_EQ(got[1], "AUTH DBUS_COOKIE_SHA1 " + support::hex(c.unprivileged ? "65534" : "0"));
    EXPECT_EQ(got[2].substr(0, got[2].find(' ')), c.answer) << got[2];
    EXPECT_TRUE(gone(childPid()));
  }
}

// Once the groups are set the launcher needs no privilege, and it keeps none:
// while a grant call waits for its reply (so while the launcher reads what
// the bus sends), it holds the new groups and no capability at all.
TEST_F(Privilege, NoCapabilityIsLeftWhileTheBusIsRead) {
  sb.startBus(kPolicy);
  auto rec = sb.startService("org.example.A", {"--hang-path", "/hang"});
  pid_t service = ownChild(std::string(kFixtureDir) + "/test_service");
  ASSERT_GT(service, 0);
  const std::string msg = startMessage({dest("org.example.A", "/hang", "org.example.A")}, kOwnName);

  std::map<std::string, std::string> status;
  std::thread watcher([&] {
    waitForText(rec, "/hang ");
    // The launcher is the child's parent, and it is waiting for the reply now.
    status = processStatus(parentOf(childPid()));
    // The service goes away without answering: the bus answers the call with an error.
    ::kill(service, SIGKILL);
  });
  auto r = runLauncher(ownBus(args(msg)), unprivileged({}));
  watcher.join();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(lines(readAll(rec)).size(), 1u);
  EXPECT_EQ(status["Uid"], "65534\t65534\t65534\t65534");
  EXPECT_EQ(status["Groups"], "4242 4243");
  EXPECT_EQ(status["CapEff"], "0000000000000000");
  EXPECT_EQ(status["CapPrm"], "0000000000000000");
  EXPECT_EQ(status["CapInh"], "0000000000000000");
  EXPECT_EQ(status["CapAmb"], "0000000000000000");
  EXPECT_EQ(status["Threads"], "1");
}

// Until the groups are set the capability is held, not effective: while the
// launcher waits for the start-up message (which the caller can write itself,
// through /proc/<child>/fd/3) and then reads and decodes it, a flaw there
// would find no capability to use. It is made effective for the setgroups
// call alone, and the groups are set.
TEST_F(Privilege, NoCapabilityIsEffectiveWhileTheStartUpMessageIsAwaited) {
  sb.startBus(kPolicy);
  const std::string release = dir + "/release";
  std::map<std::string, std::string> status;
  std::thread watcher([&] {
    // The child waits for the release file before it writes its message.
    if (pid_t child = childPid(); child > 0) status = processStatus(parentOf(child));
    Sandbox::writeFile(release, "");
  });
  auto a = args("{}");
  a.insert(a.end(), {"--wait-for", release});
  auto r = runLauncher(a, unprivileged({}));
  watcher.join();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  expectTexts(r.out, {support::kMessageTakenLine, support::groupIdsLinePattern("4242 4243")});
  EXPECT_EQ(status["Uid"], "65534\t65534\t65534\t65534");
  EXPECT_EQ(status["Groups"], "");
  EXPECT_EQ(status["CapEff"], "0000000000000000");
  EXPECT_EQ(status["CapPrm"], "0000000000000040");  // CAP_SETGID
  EXPECT_TRUE(toldReady());
}

// What the caller wrote is read with the capability held, not effective,
// from the first byte on: here the launcher is held on the caller's full
// standard error at its complaint about the caller's KVZ_DEBUG_MATCH, which
// it has just compiled. The run goes on as ever after (the invalid pattern
// silences the console, and no bus runs here).
TEST_F(Privilege, NoCapabilityIsEffectiveWhileTheCallersPatternIsRead) {
  std::map<std::string, std::string> status;
  RunOptions opts = unprivileged({"KVZ_DEBUG_MATCH=("});
  opts.whileStderrFull = [&](pid_t launcher) { status = processStatus(launcher); };
  auto r = runLauncher(args("{}"), opts);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  // No system log runs here: its complaint follows the pattern's.
  EXPECT_TRUE(std::regex_match(r.err, std::regex(support::kMatchComplaintPattern + support::syslogComplaintPattern())))
      << r.err;
  EXPECT_EQ(status["Uid"], "65534\t65534\t65534\t65534");
  EXPECT_EQ(status["CapEff"], "0000000000000000");
  EXPECT_EQ(status["CapPrm"], "0000000000000040");  // CAP_SETGID
}

// ---------------------------------------------------------------------------
// The child stays the child: what the launcher vouches for is the process it
// started, holding a connection on the bus that the launcher checks.

namespace {

// The /proc status mask of a set of signals, as 16 hex digits.
std::string signalMask(const std::vector<int>& signals) {
  unsigned long long bits = 0;
  for (int sig : signals) bits |= 1ULL << (sig - 1);
  return fmt::format("{:016x}", bits);
}

}  // namespace

// The caller's signal state reaches the child: what it ignored (a nohup'd
// caller's SIGHUP, its SIGCHLD, SIGPIPE) stays ignored, its mask stays, and
// what the launcher changed for itself does not leak either way. Descriptors
// the caller left open without close-on-exec stop at the launcher.
TEST_F(Privilege, TheChildGetsTheCallersSignalStateAndDescriptors0To4Only) {
  sb.startBus();
  struct {
    const char* name;
    std::vector<int> ignored, blocked;
  } cases[] = {
      {"a caller that changed nothing", {}, {}},
      {"a nohup'd caller that ignores SIGCHLD and SIGPIPE and blocks SIGUSR1", {SIGHUP, SIGCHLD, SIGPIPE}, {SIGUSR1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    RunOptions opts = unprivileged({});
    opts.ignored = c.ignored;
    opts.blocked = c.blocked;
    opts.inherited = {7, 10, 251};
    auto r = runLauncher(args("{}"), opts);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const ChildReport rep = childReport();
    EXPECT_EQ(rep.field("sigign"), signalMask(c.ignored));
    EXPECT_EQ(rep.field("sigblk"), signalMask(c.blocked));
    expectEach(rep.fds, kChildDescriptors);
  }
}

// A caller that ignores SIGCHLD would have the kernel reap the child the
// moment it ends, freeing its id while the launcher still checks names
// against it and may still kill it. The launcher holds the child: stopped
// halfway by its caller, with the child killed, the child stays a zombie
// whose id nobody else can take until the launcher is gone.
TEST_F(Privilege, AChildThatEndsKeepsItsIdWhileTheLauncherRuns) {
  sb.startBus();
  const std::string never = dir + "/never";
  char state = '?';
  std::thread caller([&] {
    pid_t child = childPid();
    ASSERT_GT(child, 0);
    pid_t launcher = parentOf(child);
    ASSERT_GT(launcher, 0);
    ::kill(launcher, SIGSTOP);
    ::kill(child, SIGKILL);
    // Until the kill has landed the child is still running.
    support::waitUntil([&] { return (state = processState(child)) == 'Z' || state == '\0'; }, 5s);
    ::kill(launcher, SIGKILL);
  });
  RunOptions opts = unprivileged({});
  opts.ignored = {SIGCHLD};
  auto a = args("{}");
  a.insert(a.end(), {"--wait-for", never});
  auto r = runLauncher(a, opts);
  caller.join();
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
  EXPECT_EQ(state, 'Z') << "the child's id was freed while the launcher ran";
}

// In secure-execution mode the launcher ignores the caller's bus address, and
// so does the child: a caller that names a bus of its own (here unixexec:, a
// program of its choosing that the child's bus library would run and talk
// through) gets nothing; the child connects to the system bus that the
// launcher checks, and its connection is granted. Run by root, the
// environment passes as it stands.
TEST_F(Privilege, TheChildUsesTheBusThatTheLauncherChecks) {
  sb.startBus(kPolicy);
  auto rec = sb.startService("org.example.A");
  const std::string ran = dir + "/caller-program-ran";
  const std::string callerBus = "unixexec:path=/bin/sh,argv0=sh,argv1=-c,argv2=touch%20" + ran;
  const std::vector<std::string> busVariables = {"DBUS_SYSTEM_BUS_ADDRESS=", "DBUS_STARTER_ADDRESS=",
                                                 "DBUS_STARTER_BUS_TYPE="};
  auto busEnv = [&](const std::string& address) {
    return std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address, "DBUS_STARTER_ADDRESS=" + address,
                                    "DBUS_STARTER_BUS_TYPE=system", "KEEP=1"};
  };
  auto busVars = [&](const std::vector<std::string>& env) {
    std::vector<std::string> got;
    for (auto& e : env)
      for (auto& v : busVariables)
        if (e.rfind(v, 0) == 0) got.push_back(e);
    return got;
  };

  // The child connects through whatever its environment names.
  const std::string msg = startMessage({dest("org.example.A", "/a", "org.example.A")}, kOwnName);
  auto a = args(msg);
  a.insert(a.end(), {"--bus", "0", "--name-file", nameFile});
  auto r = runLauncher(a, unprivileged(busEnv(callerBus)));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> env = childReport().env;
  EXPECT_EQ(busVars(env), std::vector<std::string>{});
  EXPECT_NE(std::find(env.begin(), env.end(), "KEEP=1"), env.end());
  struct stat st {};
  EXPECT_NE(::stat(ran.c_str(), &st), 0) << "the caller's program ran";
  auto calls = lines(readAll(rec));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rfind("/a org.example.A SetAllowCaller " + childName() + " ", 0), 0u) << calls[0];

  // Root, no secure-execution mode: the launcher and the child both use the
  // named bus (here the system bus's socket named outright).
  fresh();
  const std::string named = std::string("unix:path=") + kBusSocket;
  r = runLauncher(args("{}"), {.env = busEnv(named)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  env = childReport().env;
  EXPECT_EQ(busVars(env), (std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + named,
                                                    "DBUS_STARTER_ADDRESS=" + named, "DBUS_STARTER_BUS_TYPE=system"}));
}

// A launcher in a pid namespace of its own (a container given the host's bus
// socket) gets ids from the bus that name other processes here: the bus
// gives its own connection an id that is not the launcher's, so no id from
// it is trusted, nothing is granted and the child is killed.
TEST_F(Privilege, ABusInAnotherPidNamespaceCannotVouchForIds) {
  sb.startBus(kPolicy);
  auto rec = sb.startService("org.example.A");
  RunOptions opts = unprivileged({});
  opts.pidNamespace = true;
  auto r = runLauncher(ownBus(args(startMessage({dest("org.example.A", "/a", "org.example.A")}, kOwnName))), opts);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // The launcher is the namespace's second process.
  expectTexts(r.out, {support::kMessageTakenLine, support::groupIdsLinePattern(),
                      "<warning> " + support::nameUncheckable(
                                         ":[0-9.]+",
                                         support::busSeesAnotherLauncher("[0-9]+", "2", support::Form::kPattern),
                                         support::Form::kPattern)});
  EXPECT_EQ(readAll(rec), "");
  EXPECT_FALSE(waitForPath(notifyOut, 10ms));
}

// A bus that gives the holder of a name as a pidfd (ProcessFD): the id beside
// it may have passed to another process (a caller that connected, handed its
// socket to a keeper and exited can wait for its id to come round to the
// child), the descriptor cannot. The launcher goes by the descriptor: the
// keeper's connection is refused although the id is the child's, the child's
// is granted whatever id comes with it. Answers to Hello and to the owner
// queries from another sender are passed over, and a grant reply that
// carries a descriptor is taken at once.
TEST_F(Privilege, AProcessDescriptorFromTheBusDecidesWhoseTheNameIs) {
  pid_t keeper = sb.spawn({"/bin/sleep", "60"});
  ASSERT_GT(keeper, 0);
  ::mkdir("/run/dbus", 0755);
  const std::string msg = startMessage({dest("org.example.A", "/a", "org.example.A")}, ":1.77");
  struct {
    const char* name;
    bool childsDescriptor;  // else the keeper's, with the child's id
    int status;
    std::vector<std::string> texts;
  } cases[] = {
      {"the keeper's connection under the child's id", false, 1,
       {support::kMessageTakenLine, support::groupIdsLinePattern(),
        "<warning> " + quote(support::notTheChildsName(":1.77", keeper))}},
      {"the child's own connection under another id", true, 0,
       {support::kMessageTakenLine, support::groupIdsLinePattern()}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    std::vector<std::string> granted;
    {
      support::FakeServer bus(kBusSocket, [&](support::Peer& p) {
        if (!p.acceptAuthAndHello(":1.1", true)) return;
        const pid_t launcher = p.clientPid();
        while (support::MessagePtr call = p.message()) {
          const char* member = dbus_message_get_member(call.get());
          const char* arg = nullptr;
          dbus_message_get_args(call.get(), nullptr, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID);
          std::string name = arg ? arg : "";
          if (member && std::string(member) == "SetAllowCaller") {
            granted.push_back(name);
            support::MessagePtr reply(dbus_message_new_method_return(call.get()));
            dbus_message_set_sender(reply.get(), ":1.2");
            sentrun::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            int fd = null.get();
            dbus_message_append_args(reply.get(), DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID);
            p.sendMessage(reply.get(), {fd});
            continue;
          }
          const pid_t child = childPid();
          auto pidfd = [](pid_t pid) { return std::move(sentrun::process::pin(pid).value().pidfd); };
          sentrun::UniqueFd own = pidfd(launcher), childFd = pidfd(child), keeperFd = pidfd(keeper);
          if (name == ":1.1") {
            auto reply = support::Peer::credentialsReply(call.get(), static_cast<uint32_t>(launcher), {own.get()});
            p.sendMessage(reply.get(), {own.get()});
            continue;
          }
          // Another connection answers first, naming the child's process.
          auto forged = support::Peer::credentialsReply(call.get(), static_cast<uint32_t>(child), {childFd.get()});
          dbus_message_set_sender(forged.get(), ":1.9");
          p.sendMessage(forged.get(), {childFd.get()});
          const int holder = c.childsDescriptor ? childFd.get() : keeperFd.get();
          const pid_t id = c.childsDescriptor ? keeper : child;
          auto reply = support::Peer::credentialsReply(call.get(), static_cast<uint32_t>(id), {holder});
          p.sendMessage(reply.get(), {holder});
        }
      });
      auto r = runLauncher(args(msg), unprivileged({}));
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
      expectTexts(r.out, c.texts);
    }
    EXPECT_EQ(granted, c.childsDescriptor ? std::vector<std::string>{":1.77"} : std::vector<std::string>{});
    if (c.childsDescriptor) {
      EXPECT_TRUE(toldReady());
      EXPECT_TRUE(processAlive(childPid()));
    } else {
      EXPECT_TRUE(gone(childPid()));
    }
  }
}

// With the file capability the environment is the caller's. Its level
// variables and the marker file choose what the console shows, but the
// system log gets every record of the run, debug ones included, whatever they
// say. Run by root, without secure execution, they govern both, as they
// always have.
TEST_F(Privilege, CallerCannotSilenceTheSystemLog) {
  // A run without a group option: two debug lines, one info, one warning.
  const std::pair<int, std::string> run[] = {
      {6, support::startingWith(support::kStartedCommandHead)},
      {6, support::startupMessage(".*", support::Form::kPattern)},
      {5, quote(support::kMessageTaken)},
      {4, quote(support::groupStepFailed("", support::kEmptyGroup))}};
  const char* tags[] = {"", "", "", "", "<warning>", "<info>", "<debug>"};
  const char* priorities[] = {"", "", "", "", "<28>", "<30>", "<31>"};
  struct Case {
    std::string name;
    bool secure;
    std::vector<std::string> env;
    bool marker;
    int console, syslog;  // the least severe level each shows
    bool complaint;
  } cases[] = {
      {"level disable", true, {"KVZ_DEBUG_LEVEL=disable"}, false, 0, 6, false},
      {"level fatal", true, {"KVZ_DEBUG_LEVEL=fatal"}, false, 1, 6, false},
      {"level warning", true, {"KVZ_DEBUG_LEVEL=warning"}, false, 4, 6, false},
      {"pattern that does not match", true, {"KVZ_DEBUG_MATCH=^kavrin", "KVZ_DEBUG=1"}, false, 0, 6, false},
      {"marker file, pattern that does not match", true, {"KVZ_DEBUG_MATCH=^kavrin"}, true, 0, 6, false},
      {"invalid pattern", true, {"KVZ_DEBUG_MATCH=(", "KVZ_DEBUG_LEVEL=debug"}, false, 0, 6, true},
      {"nothing set", true, {}, false, 5, 6, false},
      {"KVZ_DEBUG", true, {"KVZ_DEBUG="}, false, 6, 6, false},
      {"marker file", true, {}, true, 6, 6, false},
      {"root caller, level disable", false, {"KVZ_DEBUG_LEVEL=disable"}, false, 0, 0, false},
      {"root caller, pattern that does not match", false, {"KVZ_DEBUG_MATCH=^kavrin"}, false, 0, 0, false},
      {"root caller, level warning", false, {"KVZ_DEBUG_LEVEL=warning"}, false, 4, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.marker) Sandbox::writeFile("/var/cache/kvz_debug", "");
    else ::unlink("/var/cache/kvz_debug");
    support::DatagramReceiver daemon("/dev/log");
    ::chmod("/dev/log", 0666);
    auto r = runLauncher({"--", child, "--exit"}, c.secure ? unprivileged(c.env) : RunOptions{.env = c.env});
    EXPECT_EQ(r.status, 1);

    std::vector<std::string> console, records;
    for (const auto& [level, text] : run) {
      if (level <= c.console) console.push_back(std::string(tags[level]) + " " + text);
      if (level <= c.syslog)
        records.push_back(std::string(priorities[level]) + support::kRecordDate + R"( sentrun\[\d+\]: )" +
                          R"([a-z_]+\.cpp:\d+: )" + text + "\n");
    }
    expectTexts(r.out, console);
    auto got = ownRecords(daemon.drain());
    ASSERT_EQ(got.size(), records.size()) << r.out;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(std::regex_match(got[i], std::regex(records[i]))) << got[i];
    // Standard error: the complaint about an invalid pattern, or nothing at all.
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.complaint ? support::kMatchComplaintPattern : ""))) << r.err;
  }
}
