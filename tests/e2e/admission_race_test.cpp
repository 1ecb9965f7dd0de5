// The file that is started is the file that was checked, even when the caller
// moves its own working directory around while the launcher works.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "support/directory.hpp"
#include "support/launcher_texts.hpp"

using namespace e2e;

namespace {

// Moves a directory from a to b and back, as fast as it can, until it goes.
class Swapper {
 public:
  Swapper(std::string a, std::string b)
      : thread_([this, a = std::move(a), b = std::move(b)] {
          while (!stop_.load(std::memory_order_relaxed)) {
            if (::rename(a.c_str(), b.c_str()) == 0) swaps_.fetch_add(1, std::memory_order_relaxed);
            if (::rename(b.c_str(), a.c_str()) == 0) swaps_.fetch_add(1, std::memory_order_relaxed);
          }
        }) {}
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;
  long swaps() const { return swaps_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

int depth(const std::string& absolute) {
  int n = 0;
  for (char c : absolute) n += c == '/';
  return n;
}

}  // namespace

TEST(AdmissionRaceSlow, AMovingWorkingDirectoryNeverGetsAFileOutsideTheAllowedDirectoryStarted) {
  Sandbox sb;
  const std::string s = sb.scratch();
  const std::string marker = s + "/started";

  // The real link in the allowed directory points outside it, at a program that
  // records being started by writing its pid file before anything else.
  sb.installFixture("handshake_child", s + "/outside");
  ASSERT_EQ(::symlink((s + "/outside").c_str(), "/usr/libexec/kavrin/lnk"), 0);

  // Where the working directory w sits: shallow, the relative path below climbs
  // to / and reaches the real link; deep in the caller's own tree, the same
  // path reaches fake/usr/libexec/kavrin/lnk, a plain file.
  constexpr int kUp = 8;
  const std::string shallow = s + "/w";
  ASSERT_LE(depth(shallow), kUp);
  const std::string fake = s + "/fake";
  for (std::string d : {fake, fake + "/usr", fake + "/usr/libexec", fake + "/usr/libexec/kavrin"})
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
  Sandbox::writeFile(fake + "/usr/libexec/kavrin/lnk", "not a program\n", 0755);
  std::string deep = fake;
  for (int i = 1; i < kUp; ++i) {
    deep += "/p" + std::to_string(i);
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0) << deep;
  }
  deep += "/w";
  ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  std::string relative;
  for (int i = 0; i < kUp; ++i) relative += "../";
  relative += "usr/libexec/kavrin/lnk";

  // A program that is started does leave the marker (the launcher then stops at
  // the missing group and kills it).
  sb.installFixture("handshake_child", "/usr/libexec/kavrin/real");
  auto r = runLauncher({"--", "/usr/libexec/kavrin/real", "--pidfile", marker});
  ASSERT_EQ(::access(marker.c_str(), F_OK), 0) << r.out;
  ASSERT_EQ(::unlink(marker.c_str()), 0);

  // Every try ends in the refusal. The first walk may fail on the way (a link
  // that lstat saw is a plain file by the time it is read) and says so; a second
  // walk that disagrees says nothing of its own.
  const std::string refused = "<warning> " + support::notAdmitted(relative);
  auto isRefusal = [&](const std::vector<std::string>& t) {
    return !t.empty() && t.size() <= 2 && t.back() == refused;
  };
  // A thousand tries, or fewer (never under two hundred) when a slow build
  // makes each one long, so the whole stays well inside the test's time bound.
  constexpr int kTries = 1000, kMinTries = 200;
  const auto stopAfter = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int tries = 0, started = 0, notRefused = 0;
  std::string sample;
  long swaps = 0;
  {
    // The launcher inherits the working directory; this process comes back
    // to its own before the sandbox's mounts are undone.
    support::InDirectory in(deep);
    Swapper swapper(deep, shallow);
    for (; tries < kTries && (tries < kMinTries || std::chrono::steady_clock::now() < stopAfter); ++tries) {
      // "." keeps whichever place w is at when the launcher starts.
      r = runLauncher({"--", relative, "--pidfile", marker}, {.cwd = "."});
      if ((r.status != 1 || !isRefusal(texts(r.out))) && notRefused++ == 0)
        sample = "status " + std::to_string(r.status) + "\n" + r.out + r.err;
      if (::access(marker.c_str(), F_OK) == 0) {
        ++started;
        ::unlink(marker.c_str());
      }
    }
    swaps = swapper.swaps();
  }
  std::printf("%d tries, %d not refused, %d started outside the allowed directory, %ld moves\n", tries, notRefused,
              started, swaps);
  EXPECT_GT(swaps, 0);  // the directory did move while the launcher worked
  EXPECT_EQ(started, 0);
  EXPECT_EQ(notRefused, 0) << "first such run:\n" << sample;
}
