// The command line and the admission gates, through the real launcher.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "harness.hpp"
#include "support/dates.hpp"
#include "support/launcher_texts.hpp"

using namespace e2e;

namespace {

// Printed on standard output with status 1 when the arguments name no command after "--". The test
// below shows that this comes before the options are acted on: "-h" alone gets this line, while
// "-h -- /x" gets the summary.
const std::string kUsageLine = "Usage: sentrun --group lightdm,netdev -- /usr/libexec/kavrin/exec arg1 arg2 ...\n";

std::string summary() { return support::usageOf(kLauncher); }

// A line "<warning> file.cpp:N: text" with the given text.
std::string warning(const std::string& text) { return "<warning> [a-z_]+\\.cpp:[0-9]+: " + quote(text); }

// The sandbox has no system log by default: the logger's single complaint leads standard error.
std::string withoutSyslogComplaint(const std::string& err) {
  // Compiled once for all calls. The "^" accepts the complaint only at the very start, so one that
  // came after other text would fail the check.
  static const std::regex complaint("^" + support::syslogComplaintPattern());
  std::smatch m;
  // ASSERT_TRUE cannot stand in a function that returns a value, so a missing complaint is
  // recorded here and the text goes back whole.
  EXPECT_TRUE(std::regex_search(err, m, complaint)) << err;
  return m.empty() ? err : m.suffix().str();
}

}  // namespace

// Status and stream go together: 1 with the usage line on standard output, 0 with the summary on
// standard error, 2 with an error line before that summary. In "--group -- /x" the "--" is not
// taken as the group's value, so the option counts as having none.
TEST(CommandLine, UsageHelpAndOptionErrors) {
  // Not used again by name, but it must live through the loop: withoutSyslogComplaint relies on
  // the sandbox having no system log.
  Sandbox sb;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 1, kUsageLine, ""},
      {{"--group", "a"}, 1, kUsageLine, ""},
      {{"--group", "a", "--"}, 1, kUsageLine, ""},
      {{"-h"}, 1, kUsageLine, ""},
      {{"-h", "--", "/x"}, 0, "", summary()},
      {{"--help=yes", "--", "/x"}, 0, "", summary()},
      {{"--grp", "a", "--", "/x"}, 2, "", support::undefinedFlag("grp") + "\n" + summary()},
      {{"--group", "--", "/x"}, 2, "", support::flagWithoutValue("group") + "\n" + summary()},
      {{"---x", "--", "/x"}, 2, "", support::badFlagSyntax("---x") + "\n" + summary()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = runLauncher(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(withoutSyslogComplaint(r.err), c.err);
  }
}

TEST(Admission, MissingPathGivesTwoWarningsWithSyslogStylePrefix) {
  Sandbox sb;
  // The variable is set but empty, and the prefixed form is still expected.
  auto r = runLauncher({"--", "/nonexistent/x"}, {.env = {"KVZ_DEBUG_CONSOLE="}});
  EXPECT_EQ(r.status, 1);
  std::string prefix = support::kConsoleDate + " [^ ]* sentrun\\[[0-9]+\\]: ";
  // The first warning names the component that is missing, /nonexistent, and the second the whole
  // path as it was given.
  expectLines(r.out, {prefix + warning("lstat /nonexistent: no such file or directory"),
                      prefix + warning(support::notAdmitted("/nonexistent/x"))});
}

TEST(Admission, CapabilityMissing) {
  Sandbox sb;
  // The command has to be an admissible one, or the refusal of its path would hide the capability
  // warning.
  sb.installFixture("handshake_child", "/usr/libexec/kavrin/x");
  auto r = runLauncher({"--group", "root", "--", "/usr/libexec/kavrin/x"}, {.dropSetgid = true});
  EXPECT_EQ(r.status, 1);
  expectLines(r.out, {warning(support::kNoSetgidCapability)});
  // A refused path is refused before the capability is looked at.
  r = runLauncher({"--", "/usr/bin/true"}, {.dropSetgid = true});
  EXPECT_EQ(r.status, 1);
  expectLines(r.out, {warning(support::notAdmitted("/usr/bin/true"))});
}

TEST(Admission, WhereTheResolvedPathLies) {
  Sandbox sb;
  sb.installFixture("handshake_child", "/usr/libexec/kavrin/x");
  ::mkdir("/usr/libexec/kavrin2", 0755);
  // This directory and quillet2 below extend an admitted name by one character, so a bare
  // comparison of leading text would let them in.
  sb.installFixture("handshake_child", "/usr/libexec/kavrin2/x");
  sb.installFixture("handshake_child", "/usr/bin/quillet");
  sb.installFixture("handshake_child", "/usr/bin/quillet2");
  // The links separate where a path is written from where it leads: "in" lies outside and is
  // admitted for its target, "out" lies inside and is refused for its target. The asserts matter
  // because a link that was not made would be refused for another reason.
  ASSERT_EQ(::symlink("/usr/libexec/kavrin/x", (sb.scratch() + "/in").c_str()), 0);
  ASSERT_EQ(::symlink("/usr/bin/true", "/usr/libexec/kavrin/out"), 0);
  ASSERT_EQ(::symlink("/usr/libexec/kavrin2/x", "/usr/bin/quillet-helper"), 0);
  ASSERT_EQ(::symlink("/usr/bin/quillet", (sb.scratch() + "/file").c_str()), 0);
  ASSERT_EQ(::symlink("/usr/bin/quillet/", (sb.scratch() + "/file_slash").c_str()), 0);
  struct Case {
    std::string path, cwd;
    bool admitted;
    // Empty when the path resolves and only its place is judged; otherwise the text of the warning
    // expected before the refusal.
    std::string resolutionError;
  } cases[] = {
      {"/usr/libexec/kavrin/x", "/", true, ""},
      {sb.scratch() + "/in", "/", true, ""},
      {"../libexec/kavrin/x", "/usr/bin", true, ""},
      {"x", "/usr/libexec/kavrin", true, ""},
      {"/usr/bin/quillet", "/", true, ""},
      {"/usr/libexec/kavrin/out", "/", false, ""},
      {"/usr/libexec/kavrin", "/", false, ""},
      {"/usr/libexec/kavrin/", "/", false, ""},
      {"/usr/libexec/kavrin2/x", "/", false, ""},
      {"/usr/bin/quillet2", "/", false, ""},
      {"/usr/bin/quillet-helper", "/", false, ""},
      // A non-directory with more path after it: the system's text alone, then the refusal.
      {"/usr/bin/quillet/", "/", false, "not a directory"},
      {"/etc/passwd/", "/", false, "not a directory"},
      {"/etc/passwd/..", "/", false, "not a directory"},
      {"quillet/x", "/usr/bin", false, "not a directory"},
      {sb.scratch() + "/file/", "/", false, "not a directory"},
      {sb.scratch() + "/file_slash", "/", false, "not a directory"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path + " from " + c.cwd);
    // Admitted programs get as far as the handshake, which the fixture completes; the missing
    // group option then ends the run, so status 1 either way.
    auto r = runLauncher({"--", c.path}, {.cwd = c.cwd});
    EXPECT_EQ(r.status, 1);
    if (c.admitted) {
      // Other lines may follow in an admitted run, so the output is searched, not compared whole.
      // A missing refusal alone would also fit a run that failed early; the handshake line proves
      // that the child ran.
      EXPECT_EQ(r.out.find(support::kNotAdmittedTail), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(support::kMessageTaken), std::string::npos) << r.out;
    } else if (c.resolutionError.empty()) {
      expectLines(r.out, {warning(support::notAdmitted(c.path))});
    } else {
      // The refusal repeats the path as typed: "quillet/x" run from /usr/bin is reported as
      // "quillet/x", not in absolute form.
      expectLines(r.out, {warning(c.resolutionError), warning(support::notAdmitted(c.path))});
    }
  }
}
