/*
 * Checks the launcher's command-line handling as pure functions over vectors of strings, with no
 * process started. One function finds the position of the lone double dash, one turns arguments
 * into an outcome of kind Ok, Help or Error, and one builds the usage text. The first two are
 * driven by tables in which each row is an independent call, so rows can be added or reordered
 * freely. Expected error and usage texts come from the shared support helpers, so a change of
 * wording has to be made there too.
 */
#include <gtest/gtest.h>

#include "cli/options.hpp"
#include "support/launcher_texts.hpp"

using sentrun::cli::findSeparator;
using sentrun::cli::optionSummary;
using sentrun::cli::parseOptions;
using Kind = sentrun::cli::ParseOutcome::Kind;

TEST(Cli, FindsTheFirstExactSeparator) {
  struct Case {
    std::vector<std::string> argv;
    // Index of the first element equal to "--", or -1 when there is none. In the last row both 3
    // and 5 hold "--", and 3 is wanted.
    int want;
  } cases[] = {
      {{}, -1},
      {{"sentrun"}, -1},
      {{"sentrun", "--group", "a"}, -1},
      {{"sentrun", "---", "-- ", " --", "--x", "-", ""}, -1},
      {{"--", "x"}, 0},  // element 0 itself counts
      {{"sentrun", "--"}, 1},
      {{"sentrun", "--group", "a", "--", "/x", "--", "y"}, 3},
  };
  for (const auto& c : cases) {
    // The printed vector quotes its strings, so an empty argument or one with a trailing space can
    // be told apart in a failure.
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    EXPECT_EQ(findSeparator(c.argv), c.want);
  }
}

TEST(Cli, ParsesLauncherArguments) {
  struct Case {
    // Without the program name: a leading "sentrun" would count as a non-option and end parsing
    // before any flag was read.
    std::vector<std::string> args;
    Kind kind;
    std::string group;    // for Ok
    std::string message;  // for Error
  } cases[] = {
      // Values.
      {{}, Kind::Ok, "", ""},
      {{"--group", "lightdm,netdev"}, Kind::Ok, "lightdm,netdev", ""},
      {{"-group", "a"}, Kind::Ok, "a", ""},
      {{"--group=a,b"}, Kind::Ok, "a,b", ""},
      {{"-group=a"}, Kind::Ok, "a", ""},
      {{"--group="}, Kind::Ok, "", ""},
      {{"--group=a=b"}, Kind::Ok, "a=b", ""},
      {{"--group", ""}, Kind::Ok, "", ""},
      {{"--group", " a "}, Kind::Ok, " a ", ""},
      // The next argument is the value whatever it looks like.
      {{"--group", "-h"}, Kind::Ok, "-h", ""},
      {{"--group", "--bogus"}, Kind::Ok, "--bogus", ""},
      {{"--group", "---"}, Kind::Ok, "---", ""},
      // The last value counts.
      {{"--group=a", "--group=b"}, Kind::Ok, "b", ""},
      {{"--group", "a", "-group", "b"}, Kind::Ok, "b", ""},
      // Parsing stops at the first non-option or a lone dash; the rest is ignored silently.
      {{"x", "--group", "a"}, Kind::Ok, "", ""},
      {{"-", "--group", "a"}, Kind::Ok, "", ""},
      {{"", "--group", "a"}, Kind::Ok, "", ""},
      {{"--group", "a", "x", "--bogus", "---"}, Kind::Ok, "a", ""},
      {{"--group", "a", "-", "-h"}, Kind::Ok, "a", ""},
      // Help, with one or two dashes, with or without a value.
      {{"-h"}, Kind::Help, "", ""},
      {{"--h"}, Kind::Help, "", ""},
      {{"-help"}, Kind::Help, "", ""},
      {{"--help"}, Kind::Help, "", ""},
      {{"-h=x"}, Kind::Help, "", ""},
      {{"--help="}, Kind::Help, "", ""},
      {{"--group=a", "-h"}, Kind::Help, "", ""},
      {{"-h", "--bogus"}, Kind::Help, "", ""},
      // Undefined names: without dashes and without the value part; names are case-sensitive.
      {{"--grp", "a"}, Kind::Error, "", support::undefinedFlag("grp")},
      {{"-grp=a"}, Kind::Error, "", support::undefinedFlag("grp")},
      {{"--Group", "a"}, Kind::Error, "", support::undefinedFlag("Group")},
      {{"--hel"}, Kind::Error, "", support::undefinedFlag("hel")},
      {{"--groups=a"}, Kind::Error, "", support::undefinedFlag("groups")},
      {{"--bogus", "-h"}, Kind::Error, "", support::undefinedFlag("bogus")},
      {{"--group", "a", "-x"}, Kind::Error, "", support::undefinedFlag("x")},
      // A missing value.
      {{"--group"}, Kind::Error, "", support::flagWithoutValue("group")},
      {{"-group"}, Kind::Error, "", support::flagWithoutValue("group")},
      {{"--group=a", "-group"}, Kind::Error, "", support::flagWithoutValue("group")},
      // Syntax errors name the whole argument.
      {{"---x"}, Kind::Error, "", support::badFlagSyntax("---x")},
      {{"---"}, Kind::Error, "", support::badFlagSyntax("---")},
      {{"-=x"}, Kind::Error, "", support::badFlagSyntax("-=x")},
      {{"--=x"}, Kind::Error, "", support::badFlagSyntax("--=x")},
      {{"--="}, Kind::Error, "", support::badFlagSyntax("--=")},
      {{"--group=a", "---group=b"}, Kind::Error, "", support::badFlagSyntax("---group=b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Arguments are judged left to right and the first decisive one wins: "-h", "--bogus" gives
    // Help, while "--bogus", "-h" gives Error.
    auto out = parseOptions(c.args);
    EXPECT_EQ(out.kind, c.kind);
    // The group is compared for Ok alone; the row "--group=a", "-h" lists an empty group that is
    // not checked.
    if (c.kind == Kind::Ok) {
      EXPECT_EQ(out.options.group, c.group);
    }
    // Compared for every kind, so Ok and Help must leave the message empty.
    EXPECT_EQ(out.message, c.message);
  }
}

TEST(Cli, OptionSummaryIsThreeLines) {
  EXPECT_EQ(optionSummary("/usr/bin/sentrun"), support::usageOf("/usr/bin/sentrun"));
  // An empty program name must still yield the full text.
  EXPECT_EQ(optionSummary(""), support::usageOf(""));
}
