// The child-side library: the readiness message as the child reads it, and the
// start-up message as the launcher's decoder reads it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "handshake/decode.hpp"
#include "sentrun_child.hpp"
#include "support/text.hpp"
#include "support/texts.hpp"

namespace {

using support::withNul;

struct Ready {
  bool ok;
  std::string error;
  std::string raw;
};

// waitReady on a pipe that holds exactly `bytes` and then reaches end of file.
Ready readyFrom(const std::string& bytes) {
  int fds[2];
  if (::pipe(fds) != 0) return {false, "pipe failed", ""};
  if (!bytes.empty() && ::write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {false, "write failed", ""};
  }
  ::close(fds[1]);
  Ready r{};
  r.ok = sentrun::child::waitReady(fds[0], std::chrono::seconds(5), &r.error, &r.raw);
  ::close(fds[0]);
  return r;
}

}  // namespace

TEST(ChildWaitReady, ReadinessMessages) {
  const std::string& ready = support::kReadyMessage;
  const std::string malformed = "malformed readiness message: ";
  struct {
    std::string input;
    bool ok;
    std::string error;  // expected start of the error text when !ok
  } cases[] = {
      {ready, true, ""},
      {ready + "\n", true, ""},
      {" \t\r\n" + ready + "\r\n", true, ""},
      {R"({"Result":true})", true, ""},
      {R"({"Message":"x","Result":true})", true, ""},
      {R"({"Result":false,"Message":"no"})", false, "the launcher reported failure: no"},
      {R"({"Result":false})", false, "the launcher reported failure"},
      {"", false, "the launcher closed the pipe without a readiness message"},
      // Exactly one JSON object, and only white space around it.
      {ready + ready, false, malformed},
      {ready + " x", false, malformed},
      {"[]", false, malformed},
      {R"({"Result":"true"})", false, malformed},
      {R"({"Message":""})", false, malformed},
      // A NUL byte is never part of JSON: it must not end the message early.
      {withNul(ready, ""), false, malformed},
      {withNul(ready, "junk"), false, malformed},
      {withNul(ready, R"({"Result":false})"), false, malformed},
      {withNul(ready + "\n", ""), false, malformed},
      {withNul("", ready), false, malformed},
      {withNul(R"({"Result":true,)", R"("Message":""})"), false, malformed},
      {withNul(R"({"Result":tru)", R"(e,"Message":""})"), false, malformed},
      {withNul(R"({"Result":true,"Message":")", R"("})"), false, malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    Ready r = readyFrom(c.input);
    EXPECT_EQ(r.ok, c.ok) << r.error;
    EXPECT_EQ(r.raw, c.input);
    if (!c.ok) {
      EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
    }
  }
}

TEST(ChildWaitReady, TooLongAndNoMessageInTime) {
  Ready tooLong = readyFrom(std::string(5000, ' '));
  EXPECT_FALSE(tooLong.ok);
  EXPECT_EQ(tooLong.error, "readiness message too long");

  // A writer that stays open and silent: the bound ends the wait, and never
  // before it has passed.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string error;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sentrun::child::waitReady(fds[0], std::chrono::milliseconds(50), &error));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(error, "no readiness message in time");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ChildEncodeStartup, TheLauncherDecodesWhatTheChildSends) {
  // The child's encoder and the launcher's decoder agree, also on names with a
  // NUL (escaped, never raw) or bytes that are not UTF-8 (replaced on both sides).
  const std::string nulName = withNul(":1.", "7");
  auto text = sentrun::child::encodeStartup(nulName,
                                            {{"org.a", "/a", "org.a.I"}, {"org.b\xFF", "/b", "org.b.I"}}, "why");
  EXPECT_EQ(text.find('\0'), std::string::npos) << text;
  auto msg = sentrun::handshake::decodeUniqueMsg(text);
  ASSERT_TRUE(msg.ok()) << msg.error().text;
  EXPECT_EQ(msg.value().UniqueName, nulName);
  EXPECT_EQ(msg.value().ErrorMsg, "why");
  ASSERT_EQ(msg.value().DestList.size(), 2u);
  EXPECT_EQ(msg.value().DestList[0], (sentrun::DbusMsg{"org.a", "/a", "org.a.I"}));
  EXPECT_EQ(msg.value().DestList[1], (sentrun::DbusMsg{"org.b\xEF\xBF\xBD", "/b", "org.b.I"}));
}

// Every kind of character in every field: what the child's encoder writes, the
// launcher's decoder reads back unchanged. Bytes that are not UTF-8 reach the
// launcher as U+FFFD, one for each broken sequence or stray byte.
TEST(ChildEncodeStartup, EveryKindOfCharacterSurvivesTheTripToTheLauncher) {
  const std::string fffd = "\xEF\xBF\xBD";
  std::string ascii, controls, everyByte;
  for (int c = 0x20; c < 0x7F; ++c) ascii.push_back(static_cast<char>(c));
  for (int c = 1; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  controls.push_back('\x7F');
  for (int c = 0; c < 0x80; ++c) everyByte.push_back(static_cast<char>(c));
  struct {
    const char* what;
    std::string sent, read;
  } cases[] = {
      {"empty", "", ""},
      {"printable ASCII, quote, backslash and slash included", ascii, ascii},
      {"control bytes", controls, controls},
      {"NUL bytes", withNul(withNul("", ":1."), "7"), withNul(withNul("", ":1."), "7")},
      {"every ASCII byte", everyByte, everyByte},
      {"two, three and four byte characters", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", "\xE2\x80\xA8\xE2\x80\xA9"},
      {"byte order mark, U+FFFD and U+10FFFF inside", "\xEF\xBB\xBF" + fffd + "\xF4\x8F\xBF\xBF",
       "\xEF\xBB\xBF" + fffd + "\xF4\x8F\xBF\xBF"},
      {"a long name", std::string(1000, 'n'), std::string(1000, 'n')},
      {"a stray byte", "a\x80z", "a" + fffd + "z"},
      {"a byte that starts nothing", "\xFF", fffd},
      {"a sequence cut short", "\xE2\x82z", fffd + "z"},
      {"a sequence cut short at the end", "\xF0\x9F\x98", fffd},
      {"an overlong form", "\xC0\xAF", fffd + fffd},
      {"a surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& s = c.sent;
    auto text = sentrun::child::encodeStartup(s, {{s, s, s}, {"org.a", "/a", s}}, s);
    auto msg = sentrun::handshake::decodeUniqueMsg(text);
    ASSERT_TRUE(msg.ok()) << msg.error().text << "\n" << text;
    const std::string& r = c.read;
    EXPECT_EQ(msg.value(), (sentrun::UniqueMsg{r, {{r, r, r}, {"org.a", "/a", r}}, r})) << text;
  }
}
