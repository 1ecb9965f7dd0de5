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
  EXPECT_EQ(audit::startRecord(caller, "lightdm,netdev", AdmittedPath{"/usr/libexec/kavrin/x"}, args),
            "start user=alice uid=1000 tty=/dev/pts/3 cwd=/home/alice groups=lightdm,netdev "
            "command=\"/usr/libexec/kavrin/x a1 'two words'\"");
  EXPECT_EQ(audit::startRecord(nameless, "", AdmittedPath{"/usr/libexec/kavrin/x"}, {}),
            "start user=unknown uid=4321 tty=none cwd=unknown groups=\"\" command=/usr/libexec/kavrin/x");
  const std::vector<std::string> command = {"x"};
  EXPECT_EQ(audit::refusedRecord(caller, command, Error{"x is not allowed"}),
            "refused user=alice uid=1000 tty=/dev/pts/3 cwd=/home/alice command=x reason=\"x is not allowed\"");
  const std::vector<DbusMsg> dests = {{"org.a.A", "/a", "org.a.A"}, {"org.b.B", "/b", "org.b.B"}};
  const std::vector<Status> outcomes = {Status{}, Status{Error{"denied :1.7"}}};
  EXPECT_EQ(audit::readyRecord(caller, 77, ":1.7", dests, outcomes, std::nullopt),
            "end user=alice uid=1000 result=ready child=77 name=:1.7 services=2 service1=org.a.A outcome1=accepted "
            "service2=org.b.B outcome2=\"denied :1.7\"");
  const std::string notNotified = support::notifyFailed("write: broken pipe");
  EXPECT_EQ(audit::readyRecord(caller, 77, ":1.7", {}, {}, Error{notNotified}),
            "end user=alice uid=1000 result=unnotified child=77 name=:1.7 services=0 reason=\"" + notNotified + "\"");
  EXPECT_EQ(audit::failedRecord(caller, 77, true, Error{support::kStartupTimeout}, false),
            "end user=alice uid=1000 result=failed child=77 killed=yes reason=\"" + support::kStartupTimeout + "\"");
  EXPECT_EQ(audit::failedRecord(caller, std::nullopt, false, Error{support::pipeFailed("x")}, false),
            "end user=alice uid=1000 result=failed child=none killed=no reason=\"" + support::pipeFailed("x") + "\"");
  EXPECT_EQ(audit::failedRecord(caller, 77, true, Error{"unique name :1.9 belongs to process 5"}, true),
            "end user=alice uid=1000 result=refused child=77 killed=yes reason=\"unique name :1.9 belongs to process 5\"");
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
