#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "groups/groups.hpp"
#include "privilege/privilege.hpp"
// The name pieces are private to the group stage: tested here on their own.
#include "groups/detail.hpp"
#include "log/logger.hpp"
#include "support/capabilities.hpp"
#include "support/group_step.hpp"
#include "support/launcher_texts.hpp"
#include "support/log_capture.hpp"

using namespace sentrun;

namespace {

std::vector<gid_t> currentGroups() {
  std::vector<gid_t> g(static_cast<size_t>(::getgroups(0, nullptr)));
  g.resize(static_cast<size_t>(::getgroups(static_cast<int>(g.size()), g.data())));
  return g;
}

std::vector<gid_t> sorted(std::vector<gid_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class GroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before = currentGroups();
  }
  void TearDown() override {
    (void)::setgroups(before.size(), before.data());
  }
  support::LogCapture capture;
  std::vector<std::string>& lines = capture.lines;
  std::vector<gid_t> before;
};

}  // namespace

TEST(GroupNames, BlankTestAndSplitting) {
  struct {
    std::string value;
    bool blank;
    std::vector<std::string> names;
  } cases[] = {
      {"", true, {""}},
      {" \t\n\v\f\r", true, {" \t\n\v\f\r"}},
      {"\xC2\xA0\xE3\x80\x80\xE2\x80\x8A", true, {"\xC2\xA0\xE3\x80\x80\xE2\x80\x8A"}},  // NBSP, ideographic, hair space
      {"lightdm", false, {"lightdm"}},
      {"lightdm,netdev", false, {"lightdm", "netdev"}},
      {" lightdm , netdev ", false, {" lightdm ", " netdev "}},
      {"a,", false, {"a", ""}},
      {",,", false, {"", "", ""}},
      {" , ", false, {" ", " "}},
      {"\xE2\x80\x8B", false, {"\xE2\x80\x8B"}},  // zero width space is no white space
      {"\xFF", false, {"\xFF"}},
      // Overlong or surrogate forms encode no character, white space least of
      // all: a blank (0x20), NBSP (U+00A0) and U+2028 written the long way.
      {"\xC0\xA0", false, {"\xC0\xA0"}},
      {"\xE0\x82\xA0", false, {"\xE0\x82\xA0"}},
      {"\xF0\x82\x80\xA8", false, {"\xF0\x82\x80\xA8"}},
      {"\xED\xA0\x80", false, {"\xED\xA0\x80"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(groups::isBlank(c.value), c.blank);
    EXPECT_EQ(groups::splitGroupNames(c.value), c.names);
  }
}

TEST_F(GroupsTest, FailuresBeforeSettingLeaveTheGroupsAlone) {
  for (const auto& c : support::kGroupStepFailures) {
    SCOPED_TRACE(c.value);
    lines.clear();
    auto st = groups::loaderAddGroup(c.value);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, c.error);
    EXPECT_EQ(lines, c.lookUp.empty() ? std::vector<std::string>{} : std::vector<std::string>{"<debug> " + c.lookUp});
    EXPECT_EQ(currentGroups(), before);
  }
}

// The unit tests run as root: CAP_SETGID is in the effective set, and the
// ids are set.
TEST_F(GroupsTest, NamedIdsAreAppendedForEveryThread) {
  if (!support::setgidEffective()) GTEST_SKIP() << "CAP_SETGID is not in the effective set (not root?)";
  // A thread that exists before the change must see it too.
  std::promise<void> go;
  std::promise<std::vector<gid_t>> seen;
  std::thread other([&] {
    go.get_future().wait();
    seen.set_value(currentGroups());
  });

  // As the run sequence does first: the sets the steps act on are loaded.
  ASSERT_TRUE(privilege::checkCap());
  auto st = groups::loaderAddGroup("root,root");
  go.set_value();
  auto otherGroups = seen.get_future().get();
  other.join();

  std::string ids;
  for (gid_t g : before) ids += std::to_string(g) + " ";
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "<debug> " + support::groupsAsked("root root"));
  EXPECT_EQ(lines[1], support::groupIdsLine(ids + "0 0"));
  ASSERT_TRUE(st.ok()) << st.error().text;
  std::vector<gid_t> want = before;
  want.push_back(0);
  want.push_back(0);
  EXPECT_EQ(sorted(currentGroups()), sorted(want));
  EXPECT_EQ(sorted(otherGroups), sorted(want));
}

// Without CAP_SETGID the groups cannot be set: the refusal says that the
// capability cannot be raised, and the groups stay as they were. Tried in a
// scratch process that takes the capability out of its effective and
// permitted sets (the step raises a permitted one for itself), so that the
// outcome is known however the tests run; its exit code names the step that
// went wrong.
TEST(Groups, WithoutCapSetgidTheRefusalSaysItCannotBeRaised) {
  const int status = support::inChild([] {
    if (!support::setSetgid({.permitted = false, .effective = false})) return 10;
    if (privilege::checkCap()) return 15;
    const std::vector<gid_t> before = currentGroups();
    std::string ids;
    for (gid_t g : before) ids += std::to_string(g) + " ";
    support::LogCapture capture;
    auto st = groups::loaderAddGroup("root,root");
    if (st.ok()) return 11;
    if (st.error().text != "failed to set group " + support::capabilityStepFailed("raise", "operation not permitted"))
      return 12;
    if (currentGroups() != before) return 13;
    const std::vector<std::string> logged = {"<debug> " + support::groupsAsked("root root"),
                                             support::groupIdsLine(ids + "0 0")};
    if (capture.lines != logged) return 14;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// The run sequence lowers CAP_SETGID after its check: permitted, not
// effective. The step raises it for setgroups alone: the groups are set, and
// it is back out of the effective set after.
TEST(Groups, APermittedCapSetgidIsRaisedForSetgroupsAlone) {
  if (!support::setgidPermitted()) GTEST_SKIP() << "CAP_SETGID is not in the permitted set (not root?)";
  const int status = support::inChild([] {
    if (!support::setSetgid({.permitted = true, .effective = false})) return 10;
    privilege::checkCap();
    support::LogCapture capture;
    std::vector<gid_t> want = currentGroups();
    want.push_back(0);
    auto st = groups::loaderAddGroup("root");
    if (!st.ok()) return 11;
    if (sorted(currentGroups()) != sorted(want)) return 12;
    if (support::setgidSets() != support::SetgidSets{.permitted = true, .effective = false}) return 13;
    return 0;
  });
  EXPECT_EQ(status, 0);
}
