#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "admission/admission.hpp"
// The walk is private to admission: tested here piece by piece.
#include "admission/detail.hpp"
#include "log/logger.hpp"
#include "privilege/privilege.hpp"
#include "support/capabilities.hpp"
#include "support/directory.hpp"
#include "support/log_capture.hpp"

namespace {

using sentrun::privilege::checkCap;
using sentrun::admission::cleanPath;
using sentrun::admission::evalSymlinks;
using sentrun::admission::isInAllowPath;
using sentrun::admission::isLinkFree;

std::string realPath(const std::string& p) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  return r ? std::string(r.get()) : std::string();
}

// A temporary tree with links of every kind:
//   dir/file, dir/sub/deep, dir/sub/parent_rel -> ../file
//   abs_link -> <root>/dir/file        rel_link -> dir/file
//   dir_link -> dir                     abs_dir_link -> <root>/dir
//   link_in_link -> dir_link/sub        chain -> link_in_link
//   up_link -> dir/sub                  file_link -> rel_link
//   loop_a -> loop_b -> loop_a          self -> self
//   dangling -> missing                 dangling_abs -> <root>/nowhere/x
class WalkTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory itself may sit behind a link: compare with its real path.
    root_ = realPath(tmp_.path());
    ASSERT_FALSE(root_.empty());
    mkdir("dir");
    mkdir("dir/sub");
    touch("dir/file");
    touch("dir/sub/deep");
    link("../file", "dir/sub/parent_rel");
    link(root_ + "/dir/file", "abs_link");
    link("dir/file", "rel_link");
    link("dir", "dir_link");
    link(root_ + "/dir", "abs_dir_link");
    link("dir_link/sub", "link_in_link");
    link("link_in_link", "chain");
    link("dir/sub", "up_link");
    link("rel_link", "file_link");
    link("loop_b", "loop_a");
    link("loop_a", "loop_b");
    link("self", "self");
    link("missing", "dangling");
    link(root_ + "/nowhere/x", "dangling_abs");
  }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  void mkdir(const std::string& rel) { ASSERT_EQ(::mkdir(at(rel).c_str(), 0755), 0) << rel; }
  void touch(const std::string& rel) {
    int fd = ::open(at(rel).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << rel;
    ::close(fd);
  }
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0) << rel;
  }

  struct Case {
    std::string in;
    std::string want;     // the resolved path when err is empty
    std::string err = {};  // the exact error text otherwise
  };
  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.in);
      auto got = evalSymlinks(c.in);
      if (c.err.empty()) {
        ASSERT_TRUE(got.ok()) << got.error().text;
        EXPECT_EQ(got.value(), c.want);
      } else {
        ASSERT_FALSE(got.ok()) << got.value();
        EXPECT_EQ(got.error().text, c.err);
      }
    }
  }

  support::TempDir tmp_;
  std::string root_;
};

TEST_F(WalkTree, ResolvesAbsolutePaths) {
  const std::string r = root_;
  check({
      {r + "/dir/file", r + "/dir/file"},
      {r + "/abs_link", r + "/dir/file"},
      {r + "/rel_link", r + "/dir/file"},
      {r + "/file_link", r + "/dir/file"},  // a link to a link
      {r + "/chain/deep", r + "/dir/sub/deep"},  // a link whose target holds another link
      {r + "/abs_dir_link/sub/deep", r + "/dir/sub/deep"},
      {r + "/dir/sub/parent_rel", r + "/dir/file"},  // a relative target is taken from the link's directory
      // ".." after a link goes to the parent of the link's target, not of the link.
      {r + "/up_link/../file", r + "/dir/file"},
      {r + "/dir_link/sub/../file", r + "/dir/file"},
      {r + "/dir/sub/../../dir/./file", r + "/dir/file"},
      {r + "//dir/./sub/", r + "/dir/sub"},  // a directory may carry a trailing separator
      {r + "/up_link/", r + "/dir/sub"},
      {"/", "/"},
      {"/..", "/"},
      {"/../..", "/"},
      {"//", "/"},
  });
}

TEST_F(WalkTree, RelativePathsStayRelativeUntilALinkIsAbsolute) {
  support::InDirectory cwd(root_);
  const std::string base = std::filesystem::path(root_).filename();
  check({
      {"dir/file", "dir/file"},
      {"./dir/file", "dir/file"},
      {"rel_link", "dir/file"},
      {"file_link", "dir/file"},
      {"chain/deep", "dir/sub/deep"},
      {"dir/sub/parent_rel", "dir/file"},
      {"up_link/../file", "dir/file"},
      {"dir_link/sub/../file", "dir/file"},
      {"dir/sub/..", "dir"},
      {"dir/sub/../..", "."},
      {"dir/..", "."},
      {".", "."},
      {"", "."},
      {"../" + base + "/dir/file", "../" + base + "/dir/file"},  // leading ".." is kept
      {"abs_link", root_ + "/dir/file"},
      {"abs_dir_link/sub", root_ + "/dir/sub"},
  });
}

TEST_F(WalkTree, ReportsFailuresWithExactTexts) {
  const std::string r = root_;
  link("dir/file/", "slash_target");
  link(r + "/dir/file/", "abs_slash_target");
  link("dir/file/x", "past_file");
  link("rel_link/x", "via_file_link");
  check({
      {r + "/missing", "", "lstat " + r + "/missing: no such file or directory"},
      {r + "/missing/x", "", "lstat " + r + "/missing: no such file or directory"},
      // The path named is the one examined so far, after links were followed.
      {r + "/dangling", "", "lstat " + r + "/missing: no such file or directory"},
      {r + "/dangling_abs", "", "lstat " + r + "/nowhere: no such file or directory"},
      {r + "/dir_link/nothing", "", "lstat " + r + "/dir/nothing: no such file or directory"},
      // A file followed by a separator is not a directory. No lstat failed, so
      // the text is the system's message alone, wherever the separator came from.
      {r + "/dir/file/", "", "not a directory"},
      {r + "/dir/file/x", "", "not a directory"},
      {r + "/dir/file/.", "", "not a directory"},
      {r + "/dir/file/..", "", "not a directory"},
      {r + "/dir/file//", "", "not a directory"},
      {r + "/rel_link/", "", "not a directory"},
      {r + "/abs_link/x", "", "not a directory"},
      {r + "/file_link/..", "", "not a directory"},
      {r + "/dir_link/file/", "", "not a directory"},
      {r + "/dir/sub/parent_rel/x", "", "not a directory"},
      {r + "/slash_target", "", "not a directory"},  // the separator is in the link's own target
      {r + "/abs_slash_target", "", "not a directory"},
      {r + "/past_file", "", "not a directory"},  // the target goes on after a file
      {r + "/via_file_link", "", "not a directory"},
      {"/dev/null/x", "", "not a directory"},  // any non-directory, not only a regular file
      {r + "/loop_a", "", "EvalSymlinks: too many links"},
      {r + "/self/x", "", "EvalSymlinks: too many links"},
  });
  support::InDirectory cwd(root_);
  check({
      {"missing", "", "lstat missing: no such file or directory"},
      {"dir/file/", "", "not a directory"},
      {"rel_link/x", "", "not a directory"},
      {"slash_target", "", "not a directory"},
      {"dangling", "", "lstat missing: no such file or directory"},
      {"loop_b", "", "EvalSymlinks: too many links"},
  });
}

TEST_F(WalkTree, FollowsAtMost255Links) {
  // l0 -> l1 -> ... -> l<n-1> -> dir/file: walking l0 meets exactly n links.
  auto chain = [&](const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) {
      std::string target = i + 1 < n ? prefix + std::to_string(i + 1) : "dir/file";
      link(target, prefix + std::to_string(i));
    }
  };
  chain("a", 255);
  chain("b", 256);
  check({
      {root_ + "/a0", root_ + "/dir/file"},
      {root_ + "/b0", "", "EvalSymlinks: too many links"},
  });
}

TEST_F(WalkTree, LinkFreeOnlyWhenASecondWalkGivesThePathBack) {
  const std::string r = root_;
  struct Case {
    std::string path;
    bool linkFree;
  } cases[] = {
      {r + "/dir/file", true},
      {r + "/dir/sub", true},
      {"/", true},
      {r + "/abs_link", false},  // a link at the end
      {r + "/rel_link", false},
      {r + "/dir_link/file", false},  // a link above the file
      {r + "/chain/deep", false},
      {r + "/dir/sub/../file", false},  // not clean: the walk gives another string
      {r + "/dir/file/", false},
      {r + "/missing", false},
      {r + "/dangling", false},
      {r + "/loop_a", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLinkFree(c.path), c.linkFree) << c.path;
  // A relative path names something only together with a working directory that may move.
  support::InDirectory cwd(root_);
  EXPECT_FALSE(isLinkFree("dir/file"));
}

TEST(CleanPath, IsLexical) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/.", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a", "a"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/b/../..", "."},
      {"a/../..", ".."},
      {"../..", "../.."},
      {"../a/..", ".."},
      {"../a/../../b", "../../b"},
      {"/a/b/../../..", "/"},
      {"/usr/libexec/kavrin/", "/usr/libexec/kavrin"},
      {"/usr/libexec/kavrin//x/../y/", "/usr/libexec/kavrin/y"},
      {"...", "..."},
      {"a/..b/.c", "a/..b/.c"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

// What reaches the logger, so the warnings can be checked exactly.
class AllowPath : public WalkTree {
 protected:
  support::LogCapture capture_;
  std::vector<std::string>& lines_ = capture_.lines;
};

TEST_F(AllowPath, RefusesPathsOutsideTheAllowedPlacesSilently) {
  support::InDirectory cwd(root_);
  for (std::string p : {root_ + "/dir/file", std::string("rel_link"), std::string("."), std::string("/")}) {
    EXPECT_FALSE(isInAllowPath(p).has_value()) << p;
  }
  EXPECT_TRUE(lines_.empty()) << ::testing::PrintToString(lines_);
}

TEST_F(AllowPath, LogsResolutionFailuresAsTheErrorTextAlone) {
  EXPECT_FALSE(isInAllowPath(root_ + "/dangling").has_value());
  EXPECT_FALSE(isInAllowPath(root_ + "/loop_a").has_value());
  EXPECT_FALSE(isInAllowPath(root_ + "/dir/file/").has_value());
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "<warning> lstat " + root_ + "/missing: no such file or directory",
                        "<warning> EvalSymlinks: too many links",
                        "<warning> not a directory",
                    }));
}

TEST_F(AllowPath, RefusesWhenTheWorkingDirectoryIsGone) {
  mkdir("gone");
  {
    support::InDirectory cwd(at("gone"));
    ASSERT_EQ(::rmdir(at("gone").c_str()), 0);
    // "." needs no lookup, so only making it absolute can fail.
    EXPECT_FALSE(isInAllowPath(".").has_value());
  }
  EXPECT_EQ(lines_, (std::vector<std::string>{"<warning> getcwd: no such file or directory"}));
}

// The capability tests run in a child so the test process keeps its own sets.
using support::inChild;

bool capSetEffective(bool on) { return support::setSetgidEffective(on); }
bool permittedHasSetgid() { return support::setgidPermitted(); }

TEST(CheckCap, FollowsTheEffectiveSetTheProcessHoldsNow) {
  if (!permittedHasSetgid()) GTEST_SKIP() << "CAP_SETGID is not in the permitted set (not root?)";
  // Exit codes: 0 as expected, otherwise the step that went wrong.
  int status = inChild([] {
    if (!capSetEffective(true)) return 10;
    if (!checkCap()) return 11;
    // Dropped behind the privilege module's back: an answer from a kept copy would still say held.
    if (!capSetEffective(false)) return 12;
    if (checkCap()) return 13;
    if (!capSetEffective(true)) return 14;
    if (!checkCap()) return 15;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(CheckCap, NotHeldWhenDroppedBeforeTheFirstQuestion) {
  if (!permittedHasSetgid()) GTEST_SKIP() << "CAP_SETGID is not in the permitted set (not root?)";
  int status = inChild([] {
    if (!capSetEffective(false)) return 10;
    return checkCap() ? 11 : 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
