#include "log/logger.hpp"

// The console backend and the level choice are private to the log module:
// tested here on their own.
#include "log/console.hpp"
#include "log/level.hpp"
#include "log/pattern.hpp"
#include "support/capture.hpp"
#include "support/dates.hpp"
#include "support/directory.hpp"
#include "support/environment.hpp"
#include "support/launcher_texts.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace sentrun::log {
namespace {

namespace fs = std::filesystem;

using support::EnvGuard;
using support::FdCapture;
using support::PipeReader;

struct Record {
  Priority level;
  std::string msg;
};

// A backend that keeps what it is given.
class CaptureBackend final : public Backend {
 public:
  explicit CaptureBackend(std::shared_ptr<std::vector<Record>> out) : out_(std::move(out)) {}
  Status close() override { return {}; }
  Status log(Priority level, const Message& msg) override {
    out_->push_back({level, msg.whole()});
    return {};
  }

 private:
  std::shared_ptr<std::vector<Record>> out_;
};

struct CapturingLogger {
  explicit CapturingLogger(Priority level) : logger("sentrun") {
    logger.setLevel(level);
    EXPECT_TRUE(logger.AddBackend(std::make_unique<CaptureBackend>(records)));
  }
  std::shared_ptr<std::vector<Record>> records = std::make_shared<std::vector<Record>>();
  Logger logger;
};

std::string pos(int line) { return "logger_test.cpp:" + std::to_string(line) + ": "; }

// --- level selection -------------------------------------------------------

struct LevelRow {
  const char* level;  // KVZ_DEBUG_LEVEL, nullptr = absent
  const char* debug;  // KVZ_DEBUG, nullptr = absent
  const char* match;  // KVZ_DEBUG_MATCH, nullptr = absent
  Priority want;
};

TEST(LevelSelection, EnvironmentTable) {
  if (IsFileExist("/var/cache/kvz_debug")) GTEST_SKIP() << "the debug marker file exists on this machine";
  const LevelRow rows[] = {
      {nullptr, nullptr, nullptr, kInfo},
      {nullptr, "", nullptr, kDebug},
      {nullptr, "0", nullptr, kDebug},  // the value of KVZ_DEBUG is never read
      {"warning", "1", nullptr, kWarning},
      {"", "1", nullptr, kInfo},
      {"panic", nullptr, nullptr, kInfo},
      {"panic", "1", nullptr, kInfo},
      {"DEBUG", nullptr, nullptr, kInfo},
      {"DEBUG", "1", nullptr, kInfo},
      {"disable", nullptr, nullptr, kDisable},
      {"disable", "1", nullptr, kDisable},
      {"fatal", nullptr, nullptr, kFatal},
      {"error", nullptr, nullptr, kError},
      {"warning", nullptr, nullptr, kWarning},
      {"info", "1", nullptr, kInfo},
      {"debug", nullptr, nullptr, kDebug},
      {nullptr, nullptr, "^sent", kDebug},
      {nullptr, nullptr, "run$", kDebug},
      {"error", nullptr, "^sent", kError},
      {"error", "1", "^sent", kError},
      {nullptr, nullptr, "", kDebug},
      {nullptr, nullptr, "^x", kDisable},
      {"debug", "1", "^x", kDisable},
      {nullptr, "1", "^run", kDisable},
      // RE2's syntax, not POSIX's or ECMAScript's: a flag group and a Unicode class.
      {nullptr, nullptr, "(?i)^SENT", kDebug},
      {nullptr, nullptr, "^\\pL+$", kDebug},
      {nullptr, nullptr, "^\\pN", kDisable},
  };
  for (const auto& r : rows) {
    EnvGuard env;
    env.set("KVZ_DEBUG_LEVEL", r.level);
    env.set("KVZ_DEBUG", r.debug);
    env.set("KVZ_DEBUG_MATCH", r.match);
    EXPECT_EQ(getDefaultLogLevel("sentrun"), r.want)
        << "KVZ_DEBUG_LEVEL=" << (r.level ? r.level : "<absent>") << " KVZ_DEBUG=" << (r.debug ? r.debug : "<absent>")
        << " KVZ_DEBUG_MATCH=" << (r.match ? r.match : "<absent>");
  }
}

TEST(LevelSelection, InvalidPatternDisablesAndComplainsOnce) {
  for (const char* level : {static_cast<const char*>(nullptr), "debug"}) {
    EnvGuard env;
    env.set("KVZ_DEBUG_LEVEL", level);
    env.set("KVZ_DEBUG", "1");
    env.set("KVZ_DEBUG_MATCH", "(");
    FdCapture err(2);
    EXPECT_EQ(getDefaultLogLevel("sentrun"), kDisable);
    std::string text = err.finish();
    // One line: the library's position, the complaint and the compiler's text;
    // the format's own line end is not doubled.
    EXPECT_TRUE(RE2::FullMatch(text, support::kMatchComplaintPattern)) << text;
  }
}

// The search is unanchored; a pattern that does not compile fails it with
// RE2's text.
TEST(LevelSelection, PatternSearchIsUnanchoredAndNamesACompileError) {
  auto found = searchPattern("sentrun", "t.u");
  ASSERT_TRUE(found.ok()) << found.error().text;
  EXPECT_TRUE(found.value());
  found = searchPattern("sentrun", "^t");
  ASSERT_TRUE(found.ok()) << found.error().text;
  EXPECT_FALSE(found.value());
  found = searchPattern("sentrun", "(");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().text, "missing ): (");
}

TEST(LevelSelection, EnvExistsCountsEmptyValuesAndWholeNames) {
  EnvGuard env;
  env.set("KVZ_DEBUG", nullptr);
  env.set("KVZ_DEBUG_LEVEL", "info");
  EXPECT_FALSE(IsEnvExists("KVZ_DEBUG"));  // a longer name that starts alike is not it
  env.set("KVZ_DEBUG", "");
  EXPECT_TRUE(IsEnvExists("KVZ_DEBUG"));
  EXPECT_FALSE(IsEnvExists("KVZ_DEBU"));
}

TEST(LevelSelection, FileExistAcceptsPathsAndFileUris) {
  support::TempDir tmp;
  const fs::path dir = tmp.path();
  auto file = dir / "kvz debug";
  { std::ofstream(file) << "x"; }
  fs::create_symlink(dir / "missing", dir / "dangling");
  fs::create_symlink(file, dir / "link");
  const std::string d = dir.string();
  const std::pair<std::string, bool> cases[] = {
      {file.string(), true},
      {d + "/link", true},
      {d + "/dangling", false},
      {d + "/missing", false},
      {"", false},
      {"file://" + d + "/kvz%20debug", true},
      {"file://localhost" + d + "/kvz%20debug", true},
      {"file://" + d + "/missing", false},
      {"file://" + d + "/kvz%2", false},  // a broken escape: the URI does not parse
      {"1x://" + d + "/kvz%20debug", false},  // not a scheme
      // A scheme is an ASCII letter, then letters, digits, '+', '-' and '.'.
      {"FILE://" + d + "/kvz%20debug", true},
      {"x1+.-Z://" + d + "/kvz%20debug", true},
      {"fi_le://" + d + "/kvz%20debug", false},
      {"file://host", false},                  // no path part
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(IsFileExist(path), want) << path;
}

// --- message building ------------------------------------------------------

TEST(MessageBuilding, PositionAndOperands) {
  CapturingLogger c(kDebug);
  auto& l = c.logger;
  std::vector<unsigned> groups{1000, 1001};
  Error err{"no such group"};

  l.Info("a", "b"); const int l1 = __LINE__;
  l.Info(); const int l2 = __LINE__;
  l.Debugf("value {}\n", 7); const int l3 = __LINE__;
  l.Debug("ends", "here\n"); const int l4 = __LINE__;
  l.Info("groups", groups); const int l5 = __LINE__;
  l.Warningf("failed: {} {} {}", err, true, -3); const int l6 = __LINE__;
  l.Warning(err, 42, false, std::string("s")); const int l7 = __LINE__;
  l.Infof("{}", std::vector<std::string>{"x", "y z"}); const int l8 = __LINE__;

  const std::vector<std::pair<Priority, std::string>> want = {
      {kInfo, pos(l1) + "a b"},
      {kInfo, pos(l2)},
      {kDebug, pos(l3) + "value 7\n"},
      {kDebug, pos(l4) + "ends here\n"},
      {kInfo, pos(l5) + "groups [1000 1001]"},
      {kWarning, pos(l6) + "failed: no such group true -3"},
      {kWarning, pos(l7) + "no such group 42 false s"},
      {kInfo, pos(l8) + "[x y z]"},
  };
  ASSERT_EQ(c.records->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*c.records)[i].level, want[i].first) << i;
    EXPECT_EQ((*c.records)[i].msg, want[i].second) << i;
  }
}

// Counts how often it is put into text.
struct Counted {
  std::atomic<int>* count;
};

}  // namespace
}  // namespace sentrun::log

template <>
struct fmt::formatter<sentrun::log::Counted> : fmt::formatter<std::string_view> {
  auto format(const sentrun::log::Counted& c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace sentrun::log {
namespace {

TEST(MessageBuilding, FilteredMessagesBuildNothing) {
  CapturingLogger c(kWarning);
  auto& l = c.logger;
  std::atomic<int> count{0};
  Counted x{&count};
  l.Debug(x);
  l.Debug("a", x);
  l.Debugf("{}", x);
  l.Info(x);
  l.Infof("{} {}", 1, x);
  l.Info();
  l.Log(kDebug, x);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(c.records->empty());

  l.Warning(x); const int line = __LINE__;
  EXPECT_EQ(count, 1);
  ASSERT_EQ(c.records->size(), 1u);
  EXPECT_EQ(c.records->front().msg, pos(line) + "counted");
}

// A backend with a level of its own (the system log of a launcher in
// secure-execution mode) takes what that level admits whatever the logger's
// level; one that follows the logger takes what the logger's admits. The
// filter lets through what any backend takes, and only that is built.
TEST(MessageBuilding, EachBackendTakesWhatItsOwnLevelAdmits) {
  for (Priority level : {kDisable, kFatal, kWarning, kInfo, kDebug}) {
    SCOPED_TRACE(level);
    Logger l("sentrun");
    auto follows = std::make_shared<std::vector<Record>>();
    auto own = std::make_shared<std::vector<Record>>();
    ASSERT_TRUE(l.AddBackend(std::make_unique<CaptureBackend>(follows)));
    ASSERT_TRUE(l.AddBackend(std::make_unique<CaptureBackend>(own), kInfo));
    EXPECT_FALSE(l.AddBackend(nullptr, kDebug));  // refused, and so it takes nothing
    l.setLevel(level);  // also after the backends are there

    std::atomic<int> count{0};
    Counted x{&count};
    l.Debug(x);
    l.Infof("{}", x);
    l.Warning("w", x);
    std::vector<Priority> wantFollows, wantOwn;
    for (Priority p : {kDebug, kInfo, kWarning}) {
      if (p <= level) wantFollows.push_back(p);
      if (p <= kInfo) wantOwn.push_back(p);
    }
    auto levels = [](const std::vector<Record>& records) {
      std::vector<Priority> out;
      for (const auto& r : records) out.push_back(r.level);
      return out;
    };
    EXPECT_EQ(levels(*follows), wantFollows);
    EXPECT_EQ(levels(*own), wantOwn);
    EXPECT_EQ(count, level == kDebug ? 3 : 2);
    // What both take is built once, the same for both.
    if (!follows->empty()) {
      EXPECT_EQ(follows->back().msg, own->back().msg);
    }
  }
}

TEST(MessageBuilding, DisabledLoggerEmitsNothingAndLevelZeroIsNeverWritten) {
  CapturingLogger off(kDisable);
  off.logger.Warning("x");
  off.logger.Log(kFatal, "x");
  EXPECT_TRUE(off.records->empty());

  // Level 0 passes every filter; the backend is the one that refuses it.
  PipeReader out;
  Logger l("sentrun");
  l.setLevel(kDebug);
  ASSERT_TRUE(l.AddBackend(newBackendConsole("sentrun", out.fd())));
  l.Log(kDisable, "never");
  l.Log(7, "never");
  EXPECT_EQ(out.finish(), "");
}

TEST(MessageBuilding, AbsentBackendIsRefused) {
  Logger l("sentrun");
  EXPECT_FALSE(l.AddBackend(nullptr));
  EXPECT_TRUE(l.AddBackend(newBackendConsole("sentrun", -1)));
}

// --- caller trace ----------------------------------------------------------

int outerCallLine = 0;
int testCallLine = 0;

[[gnu::noinline]] void severeInner(Logger& l, Priority level) {
  l.Logf(level, "deep {}", 1);
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void severeOuter(Logger& l, Priority level) {
  severeInner(l, level); outerCallLine = __LINE__;
}

TEST(CallerTrace, SevereMessagesCarryTheCallingFrames) {
  for (Priority level : {kFatal, kPanic, kError}) {
    CapturingLogger c(kError);
    severeOuter(c.logger, level); testCallLine = __LINE__;
    ASSERT_EQ(c.records->size(), 1u);
    const std::string& msg = c.records->front().msg;
    // The message's own position is the logging statement in severeInner.
    ASSERT_TRUE(RE2::PartialMatch(msg, R"(^logger_test\.cpp:\d+: deep 1)")) << msg;
    std::string frames = "\n  ->  logger_test.cpp:" + std::to_string(outerCallLine) +
                         "\n  ->  logger_test.cpp:" + std::to_string(testCallLine);
    EXPECT_NE(msg.find(frames), std::string::npos) << msg;
    EXPECT_EQ(msg.find("  ->  logger_test.cpp:"), msg.find('\n') + 1) << "the first frame is the caller's: " << msg;
    // Every further line is a trace line.
    EXPECT_TRUE(RE2::FullMatch(msg, R"((?s)logger_test\.cpp:\d+: deep 1(\n  ->  [^\n:]+:\d+)+)")) << msg;
  }
}

TEST(CallerTrace, LessSevereMessagesCarryNone) {
  CapturingLogger c(kDebug);
  for (Priority level : {kWarning, kInfo, kDebug}) severeOuter(c.logger, level);
  ASSERT_EQ(c.records->size(), 3u);
  for (const auto& r : *c.records) EXPECT_EQ(r.msg.find('\n'), std::string::npos) << r.msg;
}

// --- console backend -------------------------------------------------------

TEST(ConsoleBackend, TagsAndUnknownLevels) {
  EnvGuard env;
  env.set("KVZ_DEBUG_CONSOLE", nullptr);
  PipeReader out;
  auto b = newBackendConsole("sentrun", out.fd());
  const std::pair<Priority, const char*> tags[] = {{kFatal, "<error>"},  {kPanic, "<error>"}, {kError, "<error>"},
                                                   {kWarning, "<warning>"}, {kInfo, "<info>"},  {kDebug, "<debug>"}};
  std::string want;
  for (auto [level, tag] : tags) {
    EXPECT_TRUE(b->log(level, "f.cpp:1: text").ok());
    want += std::string(tag) + " f.cpp:1: text\n";
  }
  for (Priority bad : {kDisable, 7, -1, 100}) {
    Status st = b->log(bad, "f.cpp:1: never");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), support::kUnknownLevel);
  }
  EXPECT_TRUE(b->close().ok());
  EXPECT_EQ(out.finish(), want);
}

// What reaches the terminal: every control byte of the text as '#' and three
// octal digits, so that a text from outside (a path, a service's error) can
// neither move the cursor, clear the screen, set the title nor start a line
// of its own. The library's own line structure stays: one final line end of
// the text gives an empty line after it, and the caller trace one line per frame.
TEST(ConsoleBackend, ControlBytesOfTheTextAreEscaped) {
  EnvGuard env;
  env.set("KVZ_DEBUG_CONSOLE", nullptr);
  struct Case {
    Priority level;
    Message msg;
    std::string line;
  } cases[] = {
      {kWarning, "f.cpp:1: a\rb\x1b[2Jc\x1b]0;owned\x07" "d\ne", "<warning> f.cpp:1: a#015b#033[2Jc#033]0;owned#007d#012e\n"},
      {kInfo, std::string("f.cpp:1: \0\x01\x1f\x7f", 13), "<info> f.cpp:1: #000#001#037#177\n"},
      // Tab, blank and tilde are kept, and so is every byte from 0x80 up (UTF-8).
      {kInfo, "f.cpp:1: a\tb ~ caf\xc3\xa9 \x80\xff", "<info> f.cpp:1: a\tb ~ caf\xc3\xa9 \x80\xff\n"},
      {kDebug, "f.cpp:1: ends\n", "<debug> f.cpp:1: ends\n\n"},
      {kDebug, "f.cpp:1: two\n\n", "<debug> f.cpp:1: two#012\n\n"},
      {kError, {"f.cpp:1: e\x1b[2J", "\n  ->  g.cpp:2\n  ->  h.cpp:3"}, "<error> f.cpp:1: e#033[2J\n  ->  g.cpp:2\n  ->  h.cpp:3\n"},
      {kError, {"f.cpp:1: e\n", "\n  ->  g.cpp:2"}, "<error> f.cpp:1: e\n\n  ->  g.cpp:2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.msg.text));
    PipeReader out;
    auto b = newBackendConsole("sentrun", out.fd());
    EXPECT_TRUE(b->log(c.level, c.msg).ok());
    EXPECT_EQ(out.finish(), c.line);
  }

  // Through a logger: the trace the logger builds keeps its lines.
  PipeReader out;
  Logger l("sentrun");
  l.setLevel(kError);
  ASSERT_TRUE(l.AddBackend(newBackendConsole("sentrun", out.fd())));
  severeOuter(l, kError);
  std::string text = out.finish();
  EXPECT_TRUE(RE2::FullMatch(text, R"(<error> logger_test\.cpp:\d+: deep 1(\n  ->  [^\n:]+:\d+)+\n)")) << text;
}

TEST(ConsoleBackend, LinesThroughALogger) {
  for (const char* console : {static_cast<const char*>(nullptr), "", "0"}) {
    EnvGuard env;
    env.set("KVZ_DEBUG_CONSOLE", console);
    PipeReader out;
    Logger l("sentrun");
    l.setLevel(kDebug);
    ASSERT_TRUE(l.AddBackend(newBackendConsole("sentrun", out.fd())));
    l.Info("hello", "world"); const int line = __LINE__;
    l.Debugf("done\n");
    std::string text = out.finish();

    std::string body = "<info> logger_test.cpp:" + std::to_string(line) + ": hello world\n";
    std::string body2 = R"(<debug> logger_test\.cpp:\d+: done\n\n)";  // the format's line end gives an empty line
    if (!console) {
      EXPECT_TRUE(RE2::FullMatch(text, RE2::QuoteMeta(body) + body2)) << text;
      continue;
    }
    char host[256] = "";
    ::gethostname(host, sizeof host);
    std::string prefix = support::kConsoleDate + " " + RE2::QuoteMeta(host) + R"( sentrun\[)" +
                         std::to_string(::getpid()) + R"(\]: )";
    EXPECT_TRUE(RE2::FullMatch(text, prefix + RE2::QuoteMeta(body) + prefix + body2)) << text;
  }
}

TEST(ConsoleBackend, ConcurrentLinesStayWhole) {
  EnvGuard env;
  env.set("KVZ_DEBUG_CONSOLE", "");
  PipeReader out;
  Logger l("sentrun");
  l.setLevel(kDebug);
  ASSERT_TRUE(l.AddBackend(newBackendConsole("sentrun", out.fd())));
  // Lines longer than the pipe's atomic write size, so only the backend's own
  // serialisation keeps them whole.
  const std::string filler(6000, 'x');
  constexpr int kThreads = 4, kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) l.Infof("t{} i{} {}", t, i, filler);
    });
  for (auto& th : threads) th.join();
  std::string text = out.finish();

  std::set<std::pair<int, int>> seen;
  size_t start = 0;
  RE2 lineRe(support::kConsoleDate + R"( \S* sentrun\[\d+\]: <info> logger_test\.cpp:\d+: t(\d) i(\d+) (x+))");
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    int t = -1, i = -1;
    std::string xs;
    ASSERT_TRUE(RE2::FullMatch(std::string_view(text).substr(start, end - start), lineRe, &t, &i, &xs))
        << text.substr(start, 200);
    EXPECT_EQ(xs, filler);
    EXPECT_TRUE(seen.insert({t, i}).second);
    start = end + 1;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace sentrun::log
