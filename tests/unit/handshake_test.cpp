#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "handshake/decode.hpp"
#include "support/launcher_texts.hpp"
#include "support/text.hpp"

using sentrun::DbusMsg;
using sentrun::UniqueMsg;
using sentrun::handshake::decodeUniqueMsg;
using support::withNul;

namespace {

UniqueMsg named(std::string name) { return UniqueMsg{std::move(name), {}, ""}; }

// {"UniqueName":"<x...>"} padded with x to exactly n bytes.
std::string messageOfSize(size_t n) {
  std::string head = R"({"UniqueName":")", tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

struct Case {
  std::string input;
  std::optional<UniqueMsg> want;  // nullopt: the message must fail
};

void runTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    auto got = decodeUniqueMsg(c.input);
    if (!c.want) {
      EXPECT_FALSE(got.ok()) << "decoded UniqueName=" << got.value().UniqueName;
      if (!got.ok()) {
        EXPECT_FALSE(got.error().text.empty());
      }
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got.value().UniqueName, c.want->UniqueName);
    EXPECT_EQ(got.value().ErrorMsg, c.want->ErrorMsg);
    EXPECT_EQ(got.value().DestList, c.want->DestList);
  }
}

}  // namespace

TEST(DecodeUniqueMsg, ShapeOfTheValue) {
  const UniqueMsg empty;
  runTable({
      {R"({"UniqueName":":1.42","DestList":[{"DbusName":"org.a","DbusPath":"/a","DbusInterface":"org.a.I"},)"
       R"({"DbusName":"org.b","DbusPath":"/b","DbusInterface":"org.b.I"}],"ErrorMsg":"boom"})",
       UniqueMsg{":1.42", {{"org.a", "/a", "org.a.I"}, {"org.b", "/b", "org.b.I"}}, "boom"}},
      {"{}", empty},
      {"null", empty},
      {" \t\r\n{}\n", empty},
      {"{}\n", empty},
      {R"({"DestList":[]})", empty},
      // Only one value, and only white space around it.
      {"{}{}", std::nullopt},
      {"{} {}", std::nullopt},
      {"{}\n{}\n", std::nullopt},
      {"null null", std::nullopt},
      {"{}x", std::nullopt},
      {"{}\f", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},  // a byte order mark is not white space
      {"", std::nullopt},
      {"   ", std::nullopt},
      // The value must be an object or null.
      {"[]", std::nullopt},
      {R"("x")", std::nullopt},
      {"1", std::nullopt},
      {"true", std::nullopt},
      // Plain syntax errors.
      {R"({"UniqueName":"a",})", std::nullopt},
      {R"({"UniqueName":"a")", std::nullopt},
      {R"({'UniqueName':"a"})", std::nullopt},
      {R"({"UniqueName":"a" /* c */})", std::nullopt},
      {"{\"UniqueName\":\"a\nb\"}", std::nullopt},  // raw control character in a string
      {R"({"UniqueName":"\x41"})", std::nullopt},
  });
}

TEST(DecodeUniqueMsg, MemberNamesAndUnknownMembers) {
  runTable({
      {R"({"uniquename":"u","DESTLIST":[{"dbusname":"n","DBUSPATH":"/p","dBuSiNtErFaCe":"i"}],"errormsg":"e"})",
       UniqueMsg{"u", {{"n", "/p", "i"}}, "e"}},
      // Letters whose case folding reaches ASCII: LONG S and KELVIN SIGN, raw and escaped.
      {"{\"De\xC5\xBFtList\":[{\"DbusName\":\"n\"}],\"UniqueName\":\"u\"}", UniqueMsg{"u", {{"n", "", ""}}, ""}},
      {R"({"Dbu\u017fName":1,"UniqueName":"u"})", named("u")},  // DbusName is no top-level field
      {R"({"DestList":[{"DbusNam\u212a":"x"}]})", UniqueMsg{"", {{"", "", ""}}, ""}},
      {R"({"DestList":[{"Dbu\u017fName":"n"}]})", UniqueMsg{"", {{"n", "", ""}}, ""}},
      // Other lookalikes are different names.
      {R"({"UniqueNam\u00e9":"x"})", named("")},
      {R"({"Unique_Name":"x","UniqueName ":"y"})", named("")},
      // Unknown members are skipped with their whole value, at both levels; what
      // they contain never fills a field and never counts as a type error.
      {R"({"X":{"UniqueName":"no","DestList":[1,{"a":[{}]}]},"UniqueName":"yes",)"
       R"("DestList":[{"Extra":{"DbusName":"no"},"DbusName":"n","More":[null,{"x":1}]}],"Y":[1,"2",null,true]})",
       UniqueMsg{"yes", {{"n", "", ""}}, ""}},
      {R"({"Deep":[[[[{"a":[[{"b":{}}]]}]]]],"ErrorMsg":"e"})", UniqueMsg{"", {}, "e"}},
      {R"({"Big":1e999,"Neg":-0.5E+10,"Int":123456789012345678901234567890,"UniqueName":"u"})", named("u")},
      {R"({"UniqueName":"12 -3e5 1e999"})", named("12 -3e5 1e999")},  // numbers inside strings stay
      // Numbers outside the JSON grammar still fail, even in unknown members.
      {R"({"X":01})", std::nullopt},
      {R"({"X":1.})", std::nullopt},
      {R"({"X":-})", std::nullopt},
      {R"({"X":+1})", std::nullopt},
      {R"({"X":.5})", std::nullopt},
      {R"({"X":1e})", std::nullopt},
      {R"({"X":NaN})", std::nullopt},
  });
}

TEST(DecodeUniqueMsg, NullDuplicatesAndWrongTypes) {
  runTable({
      {R"({"UniqueName":null,"DestList":null,"ErrorMsg":null})", UniqueMsg{}},
      {R"({"DestList":[null,{"DbusName":null,"DbusPath":"/p"}]})", UniqueMsg{"", {{}, {"", "/p", ""}}, ""}},
      // The last occurrence counts, whatever the letter case, and replaces the whole value.
      {R"({"UniqueName":"a","UniqueName":"b"})", named("b")},
      {R"({"UniqueName":"a","uniquename":"b"})", named("b")},
      {R"({"UniqueName":"a","UniqueName":null})", named("")},
      {R"({"DestList":[{"DbusName":"a","DbusPath":"/p"},{"DbusName":"c"}],"DestList":[{"DbusName":"b"}]})",
       UniqueMsg{"", {{"b", "", ""}}, ""}},
      {R"({"DestList":[{"DbusName":"a"}],"DestList":null})", UniqueMsg{}},
      {R"({"DestList":[{"DbusName":"a","DbusName":"b","dbusname":"c"}]})", UniqueMsg{"", {{"c", "", ""}}, ""}},
      // A value of the wrong type anywhere in a known field fails the message,
      // also when everything after it is fine.
      {R"({"UniqueName":1})", std::nullopt},
      {R"({"UniqueName":true})", std::nullopt},
      {R"({"UniqueName":{}})", std::nullopt},
      {R"({"UniqueName":[]})", std::nullopt},
      {R"({"ErrorMsg":false})", std::nullopt},
      {R"({"UniqueName":1,"ErrorMsg":"e","UniqueName":"u"})", std::nullopt},
      {R"({"DestList":{}})", std::nullopt},
      {R"({"DestList":{"DbusName":"n"}})", std::nullopt},
      {R"({"DestList":"x"})", std::nullopt},
      {R"({"DestList":0})", std::nullopt},
      {R"({"DestList":[1]})", std::nullopt},
      {R"({"DestList":["x"]})", std::nullopt},
      {R"({"DestList":[[]]})", std::nullopt},
      {R"({"DestList":[{"DbusName":"n"},true]})", std::nullopt},
      {R"({"DestList":[{"DbusPath":5}]})", std::nullopt},
      {R"({"DestList":[{"dbusinterface":["x"]}]})", std::nullopt},
      {R"({"destlist":[{"DbusName":{}}]})", std::nullopt},
  });
}

TEST(DecodeUniqueMsg, StringsEscapesAndBrokenText) {
  runTable({
      {R"({"UniqueName":"a\"b\\c\/d\n\t\b\f\r\u00e9\ud83d\ude00\uDBFF\uDFFF"})",
       named("a\"b\\c/d\n\t\b\f\r\xC3\xA9\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF")},
      {R"({"UniqueName":"a\u0000b"})", named(std::string("a\0b", 3))},
      {"{\"UniqueName\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}", named("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")},
      // Bytes that are not UTF-8 become U+FFFD, one per byte that starts no sequence.
      {"{\"UniqueName\":\"a\xFF" "b\"}", named("a\xEF\xBF\xBD" "b")},
      {"{\"UniqueName\":\"\xE2\x82" "A\"}", named("\xEF\xBF\xBD\xEF\xBF\xBD" "A")},       // cut short
      {"{\"UniqueName\":\"\xC0\xAF\"}", named("\xEF\xBF\xBD\xEF\xBF\xBD")},                 // overlong
      {"{\"UniqueName\":\"\xED\xA0\x80\"}", named("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},  // encoded surrogate
      {"{\"UniqueName\":\"\xF4\x90\x80\x80\"}",                                               // above U+10FFFF
       named("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"{\"UniqueName\":\"x\xF0\x9F\x98\"}", named("x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},  // at the closing quote
      {"{\"DestList\":[{\"DbusPath\":\"/\x80\"}]}", UniqueMsg{"", {{"", "/\xEF\xBF\xBD", ""}}, ""}},
      {"{\"Unique\xFFName\":\"x\"}", named("")},  // a broken member name matches nothing
      // Outside strings such bytes are still a syntax error.
      {"{\"UniqueName\":\"x\"}\xFF", std::nullopt},
      // Surrogate escapes that are not a high+low pair become U+FFFD; the escape after
      // a lone high one is read on its own.
      {R"({"UniqueName":"\ud800"})", named("\xEF\xBF\xBD")},
      {R"({"UniqueName":"\udc00x"})", named("\xEF\xBF\xBDx")},
      {R"({"UniqueName":"\ud800\u0041"})", named("\xEF\xBF\xBD" "A")},
      {R"({"UniqueName":"\ud800\ud83d\ude00"})", named("\xEF\xBF\xBD\xF0\x9F\x98\x80")},
      {R"({"UniqueName":"\ude00\ud83d"})", named("\xEF\xBF\xBD\xEF\xBF\xBD")},
      {R"({"UniqueName":"\ud800\n"})", named("\xEF\xBF\xBD\n")},
      // An escaped backslash ends the escape: what follows is plain text.
      {R"({"UniqueName":"\\ud800"})", named("\\ud800")},
      {R"({"UniqueName":"\\\ud800"})", named("\\\xEF\xBF\xBD")},
      {R"({"UniqueName":"\\\\ud800\\"})", named("\\\\ud800\\")},
      {R"({"UniqueName":"\\","ErrorMsg":"\"\\ud800"})", UniqueMsg{"\\", {}, "\"\\ud800"}},
      // Broken escapes fail.
      {R"({"UniqueName":"\ud80"})", std::nullopt},
      {R"({"UniqueName":"\uZZZZ"})", std::nullopt},
      {R"({"UniqueName":"\"})", std::nullopt},
  });
}

TEST(DecodeUniqueMsg, NulBytes) {
  // JSON has no raw NUL byte anywhere; it must never end the input early.
  const std::string one = R"({"UniqueName":":1.1"})";
  runTable({
      {withNul("{}", ""), std::nullopt},
      {withNul(one, ""), std::nullopt},
      {withNul(one, R"({"UniqueName":":1.2"})"), std::nullopt},
      {withNul(one + "\n", "\n"), std::nullopt},
      {withNul("null", ""), std::nullopt},
      {withNul("", "{}"), std::nullopt},
      {withNul("", ""), std::nullopt},
      {withNul(" ", one), std::nullopt},
      {withNul(R"({"UniqueName":"a",)", R"("ErrorMsg":"b"})"), std::nullopt},
      {withNul(R"({"UniqueName")", R"(:"a"})"), std::nullopt},
      {withNul(R"({"UniqueName":)", R"("a"})"), std::nullopt},
      {withNul(R"({"DestList":[)", "]}"), std::nullopt},
      {withNul(R"({"DestList":[{"DbusName":"n"},)", R"({"DbusName":"m"}]})"), std::nullopt},
      {withNul(R"({"X":[1,)", "2]}"), std::nullopt},
      {withNul(R"({"X":tru)", "e}"), std::nullopt},
      {withNul(R"({"X":nul)", "l}"), std::nullopt},
      {withNul(R"({"X":12)", "}"), std::nullopt},  // right after a number
      {withNul(R"({"X":-)", "1}"), std::nullopt},
      // Inside a string it is a control character that must be escaped, also
      // after an escaped quote, which does not end the string.
      {withNul(R"({"UniqueName":"a)", R"(b"})"), std::nullopt},
      {withNul(R"({"X":")", R"("})"), std::nullopt},
      {withNul(R"({"UniqueName":"a\")", R"("})"), std::nullopt},
      {withNul(R"({"UniqueName":"a\\")", "}"), std::nullopt},  // the string has ended here
      // Escaped it is an ordinary character, and a line feed after the value is white space.
      {R"({"UniqueName":"\u0000"})", named(std::string(1, '\0'))},
      {one + "\n", named(":1.1")},
      {one + "\r\n", named(":1.1")},
  });

  // The refusal is the library's syntax error at the NUL's own column (outside a
  // string the NUL is shown as <U+0000> in what was last read).
  struct {
    std::string input;
    std::string what;
  } cases[] = {
      {withNul("{}", ""), "invalid literal; last read: '{}<U+0000>'; expected end of input"},
      {withNul("", "{}"), "invalid literal; last read: '<U+0000>'"},
      {withNul(R"({"UniqueName":"a",)", R"("ErrorMsg":"b"})"), R"(invalid literal; last read: '"a",<U+0000>')"},
      {withNul(R"({"X":tru)", "e}"), "invalid literal; last read: '\"X\":tru<U+0000>'"},
      {withNul(R"({"X":-)", "1}"), "invalid number; expected digit after '-'; last read: '-<U+0000>'"},
      {withNul(R"({"UniqueName":"a)", R"(b"})"), "invalid string: control character U+0000 (NUL) must be escaped"},
      {withNul(R"({"UniqueName":"a\")", R"("})"), "invalid string: control character U+0000 (NUL) must be escaped"},
      {withNul(R"({"UniqueName":"a\\")", "}"), R"(invalid literal; last read: '"a\\"<U+0000>'; expected '}')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = decodeUniqueMsg(c.input);
    if (got.ok()) {
      ADD_FAILURE() << "decoded UniqueName=" << got.value().UniqueName;
      continue;
    }
    std::string at = "parse error at line 1, column " + std::to_string(c.input.find('\0') + 1) + ": syntax error ";
    EXPECT_TRUE(got.error().text.starts_with(at)) << got.error().text;
    EXPECT_NE(got.error().text.find(c.what), std::string::npos) << got.error().text;
  }

  // What the launcher logs for a second object behind a NUL.
  auto second = decodeUniqueMsg(withNul(one, R"({"UniqueName":":1.2"})"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text,
            "parse error at line 1, column 22: syntax error while parsing value - invalid literal; "
            "last read: '\":1.1\"}<U+0000>'; expected end of input");
}

TEST(DecodeUniqueMsg, SizeLimitMessages) {
  // The largest message one read delivers decodes; a cut one does not.
  std::string full = messageOfSize(4096);
  ASSERT_EQ(full.size(), 4096u);
  auto got = decodeUniqueMsg(full);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(got.value().UniqueName, std::string(4096 - 17, 'x'));
  EXPECT_FALSE(decodeUniqueMsg(messageOfSize(5000).substr(0, 4096)).ok());
}

TEST(DecodeUniqueMsg, ErrorTexts) {
  // A syntax error anywhere wins over a type error met before it.
  auto syntax = decodeUniqueMsg(R"({"UniqueName":1,})");
  ASSERT_FALSE(syntax.ok());
  EXPECT_NE(syntax.error().text.find("syntax error"), std::string::npos) << syntax.error().text;
  EXPECT_EQ(syntax.error().text.find("[json.exception"), std::string::npos) << syntax.error().text;

  struct {
    const char* input;
    std::string text;
  } cases[] = {
      {R"({"UniqueName":1})", support::kUniqueNameNotAString},
      {R"({"DestList":{}})", "cannot unmarshal object into UniqueMsg.DestList of type array of DbusMsg"},
      {R"({"DestList":["x"]})", "cannot unmarshal string into UniqueMsg.DestList element of type DbusMsg"},
      {R"({"DestList":[{"dbuspath":true}]})", "cannot unmarshal bool into UniqueMsg.DestList.DbusPath of type string"},
      {R"([{"UniqueName":"u"}])", "cannot unmarshal array into value of type UniqueMsg"},
      // The first type error is the one reported.
      {R"({"ErrorMsg":[],"UniqueName":1})", "cannot unmarshal array into UniqueMsg.ErrorMsg of type string"},
  };
  for (auto& c : cases) {
    auto r = decodeUniqueMsg(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().text, c.text) << c.input;
  }
}
