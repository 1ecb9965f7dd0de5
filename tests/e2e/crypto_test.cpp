// The launcher on a system without libcrypto (the package only recommends
// it). The library is loaded only when a bus asks for DBUS_COOKIE_SHA1, so a
// bus that uses EXTERNAL must be reached as before, and a bus that asks only
// for the cookie must be refused with a text that names the missing library.
// libcrypto is made unloadable by mounting an empty file over the file the
// dynamic loader would open, inside this test's private mount namespace.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <openssl/opensslv.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "harness.hpp"
#include "launcher_run.hpp"
#include "support/launcher_texts.hpp"

using namespace e2e;

namespace {

const char* kCryptoLibrary = "libcrypto.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION);
const char* kGroup = "cookiegrp";
const gid_t kGid = 4646;

// The file that dlopen of libcrypto loads: the path the dynamic loader names
// it by, and the file itself with symbolic links resolved.
struct LibraryFile {
  std::string named;
  std::string real;
};

LibraryFile cryptoLibraryFile() {
  void* h = ::dlopen(kCryptoLibrary, RTLD_LAZY | RTLD_LOCAL);
  if (h == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
  link_map* map = nullptr;
  if (::dlinfo(h, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) throw std::runtime_error("dlinfo failed");
  char real[PATH_MAX];
  if (::realpath(map->l_name, real) == nullptr) throw std::runtime_error(std::string("realpath ") + map->l_name);
  LibraryFile file{map->l_name, real};
  ::dlclose(h);
  return file;
}

// A mount over a path that is undone when the object goes.
class Mount {
 public:
  Mount(const std::string& source, const std::string& target, const char* type, unsigned long flags,
        const char* data = nullptr)
      : target_(target) {
    if (::mount(source.c_str(), target.c_str(), type, flags, data) != 0)
      throw std::runtime_error("mount " + target + ": " + std::strerror(errno));
  }
  ~Mount() { ::umount2(target_.c_str(), MNT_DETACH); }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

 private:
  std::string target_;
};

}  // namespace

// The same run three times: a bus that takes only the cookie, with libcrypto
// in place (the keyring works: the refusal below is the library's doing) and
// with it unloadable; and a bus that takes only EXTERNAL, with libcrypto
// unloadable. Only the second fails, with the missing library named.
TEST(WithoutLibcrypto, OnlyTheCookieMechanismFailsAndItSaysWhy) {
  const LibraryFile library = cryptoLibraryFile();
  // Both sides of the cookie find their keyring in root's home directory: a
  // tmpfs of this namespace, so that nothing is written to the host's.
  ASSERT_FALSE(under(kLauncher, "/root") || under(kFixtureDir, "/root")) << "the build lies under /root";
  Mount home("tmpfs", "/root", "tmpfs", MS_NOSUID | MS_NODEV, "mode=700");

  struct {
    const char* name;
    std::string auth;
    bool masked;
    int status;
    std::string warning;  // a third log line, when the run fails
  } cases[] = {
      {"cookie only, libcrypto there", "DBUS_COOKIE_SHA1", false, 0, ""},
      {"cookie only, libcrypto unloadable", "DBUS_COOKIE_SHA1", true, 1,
       "<warning> " + quote(support::kAuthFailed) + ": the DBUS_COOKIE_SHA1 mechanism needs " + quote(kCryptoLibrary) +
           ", which cannot be loaded \\(" + quote(library.named) + ": file too short\\)"},
      {"EXTERNAL only, libcrypto unloadable", "EXTERNAL", true, 0, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A sandbox for each case: each has a bus of its own.
    LauncherRun run;
    run.sb.addGroup(kGroup, kGid);
    run.sb.startBus("", c.auth);
    const std::string rec = run.sb.startService("org.example.A");
    std::optional<Mount> mask;
    if (c.masked) {
      const std::string empty = run.sb.scratch() + "/not-a-library";
      Sandbox::writeFile(empty, "", 0644);
      mask.emplace(empty, library.real, nullptr, MS_BIND);
    }

    // The child connects to the bus itself (with libdbus's own digest) and
    // asks to be granted that connection by the service.
    auto r = run.run(kGroup,
                     {"--notify-out", run.notifyOut, "--bus", "0", "--name-file", run.nameFile, "--message",
                      startMessage({dest("org.example.A", "/a", "org.example.A")}, kOwnName)},
                     {.env = {"HOME=/root"}});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::vector<std::string> want = {support::kMessageTakenLine, support::groupIdsLinePattern()};
    if (!c.warning.empty()) want.push_back(c.warning);
    expectTexts(r.out, want);
    if (c.status == 0) {
      const std::string name = run.childName();
      auto calls = lines(readAll(rec));
      ASSERT_EQ(calls.size(), 1u) << readAll(rec);
      EXPECT_EQ(calls[0].rfind("/a org.example.A SetAllowCaller " + name + " ", 0), 0u) << calls[0];
      EXPECT_TRUE(run.toldReady());
      EXPECT_TRUE(processAlive(run.childPid()));
    } else {
      EXPECT_EQ(readAll(rec), "");
      EXPECT_TRUE(gone(run.childPid()));
    }
  }
}
