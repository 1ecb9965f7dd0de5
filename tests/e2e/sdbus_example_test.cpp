// The sd-bus example service (demo/example_service_sdbus.c) deployed as a
// service author would deploy it: the example bus policy
// (demo/org.kavrin.Example.conf) on a system-bus-like dbus-daemon, the
// service running as root, and the launcher run by an ordinary user through a
// copy whose only privilege is its file capability. sd-bus refuses a call
// from another user unless the method is marked unprivileged, and the
// launcher only logs a refused grant: the grant must reach the service, the
// granted program be served until it leaves the bus, and nobody else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "harness.hpp"
#include "launcher_run.hpp"
#include "support/launcher_texts.hpp"
#include "support/texts.hpp"

using namespace e2e;

namespace {

const char* kGroup = "kavrin-grant";
const gid_t kGid = 4242;
const std::string kName = "org.kavrin.Example";
const std::string kPath = "/org/kavrin/Example";
const char* kUnique = ":[0-9]+\\.[0-9]+";

// The value of the line "key: value" of a text, or "".
std::string field(const std::string& text, const std::string& key) {
  for (const auto& l : lines(text))
    if (l.rfind(key + ": ", 0) == 0) return l.substr(key.size() + 2);
  return "";
}

struct SdBusExample : LauncherTest {
  SdBusExample() {
    sb.addGroup(kGroup, kGid);
    sb.startBus("  <include>" SOURCE_DIR "/demo/org.kavrin.Example.conf</include>\n");
    sb.spawn({SDBUS_EXAMPLE_SERVICE}, {}, serviceLog);
    if (!waitForText(serviceLog, "ready\n"))
      throw std::runtime_error("the sd-bus example service did not start: " + readAll(serviceLog));
  }

  // The launcher as the ordinary user, with the grant group, on a program.
  RunResult launch(const std::vector<std::string>& program) {
    std::vector<std::string> args = {"--group", kGroup, "--"};
    args.insert(args.end(), program.begin(), program.end());
    return runLauncher(args, {.env = {"KVZ_DEBUG=1"}, .uid = kNobody, .gid = kNogroup, .program = launcher});
  }

  // A call to the example service from a connection of this test.
  static std::string call(BusCaller& caller, const std::string& member,
                          const std::optional<std::string>& arg = std::nullopt) {
    return caller.call(kName, kPath, kName, member, arg);
  }

  std::string launcher = sb.installCapableLauncher();
  std::string serviceLog = sb.scratch() + "/service.log";
};

}  // namespace

// The demonstration's child: it reports its own connection, waits for the
// readiness message and then calls Greet. The grant arrives from the
// launcher's connection, the child is answered, a connection nobody granted
// is refused, and once the child is gone the service forgets its name.
TEST_F(SdBusExample, AnOrdinaryUsersGrantIsServedUntilTheProgramLeaves) {
  const std::string example = std::string(kKavrin) + "/example";
  Sandbox::writeFile(example, Sandbox::readFile(EXAMPLE_CHILD), 0755);
  // The ordinary user's program writes its outcome beside the handshake child's files.
  const std::string outcome = dir + "/outcome";

  auto r = launch({example, outcome});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // A refused grant is only logged: sd-bus's "not permitted" would show here.
  expectTexts(r.out, {"<debug> " + support::startingWith(support::kStartedCommandHead),
                      "<debug> " + support::startupMessage(".*", support::Form::kPattern), support::kMessageTakenLine,
                      "<debug> " + support::groupsAsked("kavrin-grant", support::Form::kPattern),
                      support::groupIdsLinePattern("4242"),
                      "<debug> " + quote(support::grantCall("org.kavrin.Example"))});

  ASSERT_TRUE(waitForText(outcome, "\nGreet: ")) << readAll(outcome);
  const std::string written = readAll(outcome);
  const std::string unique = field(written, "unique name");
  ASSERT_FALSE(unique.empty()) << written;
  EXPECT_EQ(field(written, "readiness message"), support::kReadyMessage);
  EXPECT_EQ(field(written, "Greet"), "reply \"hello " + unique + ", you are an allowed caller of " + kName + "\"");

  BusCaller stranger;
  EXPECT_EQ(call(stranger, "Greet"), "org.kavrin.Example.Error.AccessDenied");

  // The grant came from the launcher's own connection, not the child's.
  const std::string q = quote(unique);
  expectLines(readAll(serviceLog),
              {"ready", "owning org\\.kavrin\\.Example as " + std::string(kUnique),
               "SetAllowCaller from (?!" + q + "$)" + kUnique + ": now accepting calls from " + q,
               "Greet from " + q + ": answered",
               "Greet from " + quote(stranger.name()) + ": refused, not an allowed caller"});

  const pid_t pid = static_cast<pid_t>(std::stol(field(written, "pid")));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(waitForText(serviceLog, unique + " left the bus: forgotten\n")) << readAll(serviceLog);
}

// Who may grant is the bus policy's decision: a connection outside the group
// is refused, and so is the launcher's grant when it leaves out the interface
// that the policy names. Neither makes a caller acceptable.
TEST_F(SdBusExample, GrantsFromOutsideTheGroupOrWithoutTheInterfaceAreRefused) {
  {
    SCOPED_TRACE("a connection outside the group grants itself");
    BusCaller outsider;
    EXPECT_EQ(call(outsider, "SetAllowCaller", outsider.name()), "org.freedesktop.DBus.Error.AccessDenied");
    EXPECT_EQ(call(outsider, "Greet"), "org.kavrin.Example.Error.AccessDenied");
  }
  {
    // A deny rule that names an interface also stops calls without the
    // field, while an allow rule that names one never lets them through.
    SCOPED_TRACE("the launcher grants without the interface field");
    auto r = launch({child, "--bus", "0", "--name-file", nameFile, "--message",
                     startMessage({dest(kName, kPath, "")}, kOwnName)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string name = childName();
    ASSERT_FALSE(name.empty());
    expectTexts(r.out, {"<debug> " + support::startingWith(support::kStartedCommandHead),
                        "<debug> " + support::startupMessage(".*", support::Form::kPattern), support::kMessageTakenLine,
                        "<debug> " + support::groupsAsked("kavrin-grant", support::Form::kPattern),
                        support::groupIdsLinePattern("4242"), "<debug> " + quote(support::grantCall("")),
                        "<warning> Rejected send message, .* interface=\"\\(unset\\)\" member=\"SetAllowCaller\" .*"});
  }
  expectLines(readAll(serviceLog), {"ready", "owning org\\.kavrin\\.Example as " + std::string(kUnique),
                                    "Greet from " + std::string(kUnique) + ": refused, not an allowed caller"});
}
