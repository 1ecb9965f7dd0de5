// Level selection as the launcher sees it: the environment and the debug
// marker file at its fixed path, read once at start.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "harness.hpp"
#include "launcher_run.hpp"
#include "support/launcher_texts.hpp"

using namespace e2e;

using LogLevel = LauncherTest;

TEST_F(LogLevel, EnvironmentAndMarkerFileSelectWhatTheLauncherWrites) {
  // Without a group option the run logs at every level the launcher uses and
  // then fails: debug (Run Subcommand, the message), info (succeed), warning.
  const std::vector<std::string> args = {"--", child, "--exit"};
  struct Case {
    std::string name;
    std::vector<std::string> env;
    bool marker;
    std::set<std::string> tags;
    bool complaint;
  } cases[] = {
      {"nothing set", {}, false, {"<info>", "<warning>"}, false},
      {"KVZ_DEBUG empty", {"KVZ_DEBUG="}, false, {"<debug>", "<info>", "<warning>"}, false},
      {"marker file", {}, true, {"<debug>", "<info>", "<warning>"}, false},
      {"level warning wins over KVZ_DEBUG", {"KVZ_DEBUG_LEVEL=warning", "KVZ_DEBUG=1"}, true, {"<warning>"}, false},
      {"empty level", {"KVZ_DEBUG_LEVEL=", "KVZ_DEBUG=1"}, false, {"<info>", "<warning>"}, false},
      {"unknown level", {"KVZ_DEBUG_LEVEL=DEBUG"}, true, {"<info>", "<warning>"}, false},
      {"disable", {"KVZ_DEBUG_LEVEL=disable", "KVZ_DEBUG="}, false, {}, false},
      {"matching pattern", {"KVZ_DEBUG_MATCH=^sent"}, false, {"<debug>", "<info>", "<warning>"}, false},
      {"matching pattern keeps a set level", {"KVZ_DEBUG_MATCH=run$", "KVZ_DEBUG_LEVEL=warning"}, false, {"<warning>"}, false},
      {"empty pattern", {"KVZ_DEBUG_MATCH="}, false, {"<debug>", "<info>", "<warning>"}, false},
      {"pattern that does not match", {"KVZ_DEBUG_MATCH=^kavrin", "KVZ_DEBUG=1"}, true, {}, false},
      {"invalid pattern", {"KVZ_DEBUG_MATCH=(", "KVZ_DEBUG_LEVEL=debug"}, false, {}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.marker) Sandbox::writeFile("/var/cache/kvz_debug", "");
    else ::unlink("/var/cache/kvz_debug");
    auto r = runLauncher(args, {.env = c.env});
    EXPECT_EQ(r.status, 1);
    std::set<std::string> tags;
    for (auto& l : lines(r.out)) tags.insert(l.substr(0, l.find(' ')));
    EXPECT_EQ(tags, c.tags) << r.out;
    bool complained = std::regex_search(r.err, std::regex("^" + support::kMatchComplaintPattern));
    EXPECT_EQ(complained, c.complaint) << r.err;
  }
}
