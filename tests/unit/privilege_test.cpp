// The capability's phases after the check: lowered (permitted, not
// effective) until the one step that needs it, raised for that step alone,
// then dropped for good. Every row runs in a scratch process that arranges
// its own sets first, so that the test process keeps its own, and reads
// them back from the kernel's status file.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "privilege/privilege.hpp"
#include "support/capabilities.hpp"
#include "support/launcher_texts.hpp"

using sentrun::Error;
using sentrun::Status;
using support::SetgidSets;
namespace privilege = sentrun::privilege;

TEST(Privilege, CapSetgidIsEffectiveOnlyForTheStepThatNeedsIt) {
  if (!support::setgidPermitted()) GTEST_SKIP() << "CAP_SETGID is not in the permitted set (not root?)";
  constexpr SetgidSets kHeld{.permitted = true, .effective = true}, kLowered{.permitted = true, .effective = false},
      kNone{.permitted = false, .effective = false};
  // A step that says whether the capability was effective while it ran, and
  // fails as told.
  struct Step {
    bool fails = false;
    bool sawEffective = false;
    Status operator()() {
      sawEffective = support::setgidEffective();
      if (fails) return Error{"the step failed"};
      return {};
    }
  };
  struct {
    const char* name;
    SetgidSets before;
    std::function<Status(Step&)> act;
    bool stepFails;
    std::string error;  // "" for success
    bool stepSawEffective;
    SetgidSets after;
  } cases[] = {
      {"lowered after the check", kHeld, [](Step&) { return privilege::lowerCap(); }, false, "", false, kLowered},
      {"raised for the step", kLowered,
       [](Step& step) { return privilege::withCapSetgid([&] { return step(); }); }, false, "", true, kLowered},
      {"raised for a step that fails, and lowered after it", kLowered,
       [](Step& step) { return privilege::withCapSetgid([&] { return step(); }); }, true, "the step failed", true,
       kLowered},
      {"not permitted: the step does not run, and the failure says why", kNone,
       [](Step& step) { return privilege::withCapSetgid([&] { return step(); }); }, false,
       support::capabilityStepFailed("raise", "operation not permitted"), false, kNone},
      {"dropped", kLowered, [](Step&) { return privilege::dropCapabilities(); }, false, "", false, kNone},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exit codes: 0 as expected, otherwise the check that went wrong.
    const int status = support::inChild([&] {
      if (!support::setSetgid(c.before)) return 10;
      // As the launcher does first: the check loads the sets the steps act on.
      if (privilege::checkCap() != c.before.effective) return 14;
      Step step{.fails = c.stepFails};
      const Status st = c.act(step);
      if ((st.ok() ? "" : st.error().text) != c.error) return 11;
      if (step.sawEffective != c.stepSawEffective) return 12;
      if (support::setgidSets() != c.after) return 13;
      return 0;
    });
    EXPECT_EQ(status, 0);
  }
}
