// The audit records' one form: values as administrators grep them, commands
// as a shell reads them back, and who calls from where.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "audit/audit.hpp"
#include "support/capabilities.hpp"
#include "support/directory.hpp"
#include "support/launcher_texts.hpp"

using namespace sentrun;

namespace {

// A value stands bare when it is made of letters, digits and / . , : _ - + @ %
// alone; otherwise it is quoted, with what would end the quotes escaped.
// Control bytes are left to the transport.
TEST(AuditRecord, ValuesAreBareOrQuoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/libexec/kavrin/x", "/usr/libexec/kavrin/x"},
      {"lightdm,netdev", "lightdm,netdev"},
      {":1.42", ":1.42"},
      {"a-b_c+d@e%f", "a-b_c+d@e%f"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(audit::value(text), want) << text;
}

// A command reads back as the words it was: each word that is not bare in
// single quotes, a single quote inside as '\''.
TEST(AuditRecord, CommandsReadBackAsTheirWords) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"/usr/libexec/kavrin/x"}, "/usr/libexec/kavrin/x"},
      {{"/usr/libexec/kavrin/x", "a1", "--opt"}, "/usr/libexec/kavrin/x a1 --opt"},
      {{"/x", "two words", ""}, "/x 'two words' ''"},
      {{"/x", "it's"}, "/x 'it'\\''s'"},
      {{"/x", "{\"A\":1}"}, "/x '{\"A\":1}'"},
  };
  for (const auto& [words, want] : cases) EXPECT_EQ(audit::commandText(words), want) << want;
}

TEST(AuditRecord, EachKindOfRecord) {
  const audit::Caller caller{1000, "alice", "/dev/pts/3", "/home/alice"};
  const audit::Caller nameless{4321, "", "", ""};
  const std::vector<std::string> args = {"a1", "two words"};
  using support::inQuotes;
  EXPECT_EQ(audit::startRecord(caller, "lightdm,netdev", AdmittedPath{"/usr/libexec/kavrin/x"}, args),
            support::auditStart("alice", "1000", "/dev/pts/3", "/home/alice", "lightdm,netdev",
                                inQuotes("/usr/libexec/kavrin/x a1 'two words'")));
  EXPECT_EQ(audit::startRecord(nameless, "", AdmittedPath{"/usr/libexec/kavrin/x"}, {}),
            support::auditStart("unknown", "4321", support::kAuditNone, "unknown", inQuotes(""),
                                "/usr/libexec/kavrin/x"));
  const std::vector<std::string> command = {"x"};
  EXPECT_EQ(audit::refusedRecord(caller, command, Error{"x is not allowed"}),
            support::auditRefused("alice", "1000", "/dev/pts/3", "/home/alice", "x", inQuotes("x is not allowed")));
  const std::vector<DbusMsg> dests = {{"org.a.A", "/a", "org.a.A"}, {"org.b.B", "/b", "org.b.B"}};
  const std::vector<Status> outcomes = {Status{}, Status{Error{"denied :1.7"}}};
  EXPECT_EQ(audit::readyRecord(caller, 77, ":1.7", dests, outcomes, std::nullopt),
            support::auditReady("alice", "1000", "77", ":1.7",
                                {{"org.a.A", support::kAuditAccepted}, {"org.b.B", inQuotes("denied :1.7")}}));
  const std::string notNotified = support::notifyFailed("write: broken pipe");
  EXPECT_EQ(audit::readyRecord(caller, 77, ":1.7", {}, {}, Error{notNotified}),
            support::auditUnnotified("alice", "1000", "77", ":1.7", {}, inQuotes(notNotified)));
  EXPECT_EQ(audit::failedRecord(caller, 77, true, Error{support::kStartupTimeout}, false),
            support::auditFailed("alice", "1000", "77", true, inQuotes(support::kStartupTimeout)));
  EXPECT_EQ(audit::failedRecord(caller, std::nullopt, false, Error{support::pipeFailed("x")}, false),
            support::auditFailed("alice", "1000", support::kAuditNone, false, inQuotes(support::pipeFailed("x"))));
  EXPECT_EQ(audit::failedRecord(caller, 77, true, Error{"unique name :1.9 belongs to process 5"}, true),
            support::auditEndRefused("alice", "1000", "77", true, inQuotes("unique name :1.9 belongs to process 5")));
}

// Who calls is read from the process, never from its environment: the
// password database's name for the real uid, the terminal on standard
// input, output or error (the first that is one), the working directory.
TEST(AuditCaller, IsReadFromTheProcess) {
  support::TempDir tmp;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string user = pw->pw_name, dir = tmp.path();
  struct Case {
    int fd;  // where the terminal is; -1: nowhere
    std::string tty;
  } cases[] = {{0, terminal}, {2, terminal}, {-1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fd);
    const int status = support::inChild([&] {
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
      if (c.fd >= 0) {
        const int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
        if (slave < 0 || ::dup2(slave, c.fd) != c.fd) return 10;
      }
      if (::chdir(dir.c_str()) != 0 || ::setenv("USER", "mallory", 1) != 0 || ::setenv("PWD", "/elsewhere", 1) != 0)
        return 11;
      const audit::Caller who = audit::whoCalls();
      if (who.uid != ::getuid() || who.user != user) return 12;
      if (who.tty != c.tty) return 13;
      if (who.cwd != dir) return 14;
      return 0;
    });
    EXPECT_EQ(status, 0);
  }
  ::close(master);
}

}  // namespace
