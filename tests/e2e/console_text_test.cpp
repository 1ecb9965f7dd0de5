// Texts from outside the launcher on its console: the caller's command path
// and arguments, the child's ErrorMsg and a service's error reply. Their
// control bytes are escaped, so every log call stays one line and none of
// them can move the cursor, clear the screen or set the terminal's title.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.hpp"
#include "launcher_run.hpp"
#include "support/launcher_texts.hpp"

using namespace e2e;

namespace {

// A carriage return, "clear the screen", an OSC sequence that sets the
// terminal's title (ended by BEL) and a line feed.
const std::string kHostile = "a\r\x1b[2J\x1b]0;owned\x07" "b\nc";
const std::string kEscaped = "a#015#033[2J#033]0;owned#007b#012c";

// The pattern of a whole console line of the tag with the text.
std::string line(const std::string& tag, const std::string& text) {
  return "<" + tag + "> [a-z_]+\\.cpp:[0-9]+: " + quote(text);
}

using ConsoleText = LauncherTest;

}  // namespace

TEST_F(ConsoleText, ControlBytesFromOutsideAreEscaped) {
  sb.startBus();
  sb.startService("org.example.A", {"--fail-path", "/evil", "--error-text", kHostile});
  // The same bytes as JSON escapes: the message itself holds no control byte.
  const std::string refusal = R"({"UniqueName":":1.9","DestList":[],"ErrorMsg":"a\r\u001b[2J\u001b]0;owned\u0007b\nc"})";
  const std::string grant = startMessage({dest("org.example.A", "/evil", "org.example.A")}, kOwnName);
  struct Case {
    std::string name;
    std::vector<std::string> args, env;
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"command path",
       {"--", "/tmp/" + kHostile},
       {},
       1,
       {line("warning", "lstat /tmp/" + kEscaped + ": no such file or directory"),
        line("warning", support::notAdmitted("/tmp/" + kEscaped))}},
      {"argument and ErrorMsg",
       {"--", child, kHostile, "--message", refusal, "--exit"},
       {"KVZ_DEBUG="},
       1,
       {line("debug",
             support::startedCommand(child + " " + kEscaped + " --message " + refusal + " --exit --fd1 3 --fd2 4")),
        line("debug", support::startupMessage(refusal)), line("info", support::kMessageTaken),
        line("warning", kEscaped)}},
      {"service's error reply",
       {"--group", "root", "--", child, "--bus", "0", "--message", grant},
       {},
       0,
       {line("info", support::kMessageTaken),
        "<info> [a-z_]+\\.cpp:[0-9]+: " + support::startingWith(support::kGroupIdsHead),
        line("warning", kEscaped)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runLauncher(c.args, {.env = c.env});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(support::syslogComplaintPattern()))) << r.err;
    expectLines(r.out, c.lines);
  }
}
