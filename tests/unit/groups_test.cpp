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
// The name pieces are private to the group stage: tested here on their own.
#include "groups/detail.hpp"
#include "log/logger.hpp"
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
  struct {
    std::string value, error, debug;
  } cases[] = {
      {"", "group cannot be empty", ""},
      {" \t ", "group cannot be empty", ""},
      {"root,sentrun-no-such-group", "failed to get group :sentrun-no-such-group info,err :group: unknown group sentrun-no-such-group",
       "<debug> Add Group: [root sentrun-no-such-group]"},
      {" root", "failed to get group : root info,err :group: unknown group  root", "<debug> Add Group: [ root]"},
      {"root,", "failed to get group : info,err :group: unknown group ", "<debug> Add Group: [root ]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.value);
    lines.clear();
    auto st = groups::loaderAddGroup(c.value);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, c.error);
    EXPECT_EQ(lines, c.debug.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.debug});
    EXPECT_EQ(currentGroups(), before);
  }
}

TEST_F(GroupsTest, NamedIdsAreAppendedForEveryThread) {
  // A thread that exists before the change must see it too.
  std::promise<void> go;
  std::promise<std::vector<gid_t>> seen;
  std::thread other([&] {
    go.get_future().wait();
    seen.set_value(currentGroups());
  });

  auto st = groups::loaderAddGroup("root,root");
  go.set_value();
  auto otherGroups = seen.get_future().get();
  other.join();

  std::string ids;
  for (gid_t g : before) ids += std::to_string(g) + " ";
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "<debug> Add Group: [root root]");
  EXPECT_EQ(lines[1], "<info> group id is: [" + ids + "0 0]");
  if (!st.ok()) {
    // Without CAP_SETGID the refusal names the whole list.
    EXPECT_EQ(st.error().text, "failed to set group failed to set groups [" + ids + "0 0]");
    EXPECT_EQ(currentGroups(), before);
    return;
  }
  std::vector<gid_t> want = before;
  want.push_back(0);
  want.push_back(0);
  EXPECT_EQ(sorted(currentGroups()), sorted(want));
  EXPECT_EQ(sorted(otherGroups), sorted(want));
}
