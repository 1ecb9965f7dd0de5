// The launcher as it is installed: a staged `cmake --install`, and the Debian
// packages that this test run's cpack made, installed with dpkg inside the
// test's namespace (overlays over every directory dpkg writes, gone at the
// end). The installed launcher then runs a whole handshake against the test
// bus, once as root and once as an ordinary user whose only privilege is the
// file capability that the package's postinst set; the child is built from
// the installed header, library and pkg-config file as an outside author
// would build it. Each package names every project whose code it carries,
// as the build really used it. And the packages build the same twice: two
// whole package builds from copies of the sources give byte-identical .debs.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "harness.hpp"
#include "support/bus_daemon.hpp"
#include "support/texts.hpp"
#include "support/wait.hpp"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

const char* kBuildDir = SENTRUN_BUILD_DIR;
const char* kPackageDir = SENTRUN_BUILD_DIR "/package";
const char* kVersion = SENTRUN_VERSION;

const gid_t kGrantGid = 4243;

// Only members of the group may call SetAllowCaller: the call succeeds only
// when the installed launcher really could add the group to itself.
const std::string kPolicy = support::grantPolicy("pkggrant", {"org.example.A"});

// What an outside author writes: only the installed header and library, and
// libdbus for the program's own connection to the system bus, whose unique
// name it reports (the launcher grants only the child's own connection).
const char* kTinyChild = R"(#include <sentrun_child.hpp>
#include <dbus/dbus.h>
#include <fstream>
int main(int argc, char** argv) {
  std::string why;
  auto hs = sentrun::child::parseArgs(argc, argv, &why);
  if (!hs || hs->args.size() != 1) return 3;
  std::ofstream out(hs->args[0]);
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* bus = dbus_connection_open_private("unix:path=/run/dbus/system_bus_socket", &err);
  if (!bus || !dbus_bus_register(bus, &err)) { out << "FAIL bus " << (err.message ? err.message : "") << "\n"; return 1; }
  std::string name = dbus_bus_get_unique_name(bus);
  auto msg = sentrun::child::encodeStartup(name, {{"org.example.A", "/a", "org.example.A"}});
  if (!sentrun::child::sendStartup(hs->startupFd, msg, &why)) { out << "FAIL " << why << "\n"; return 1; }
  std::string raw;
  bool ok = sentrun::child::waitReady(hs->notifyFd, std::chrono::seconds(20), &why, &raw);
  out << (ok ? "READY " + raw : "FAIL " + why) << " " << name << "\n";
  return ok ? 0 : 1;
}
)";

struct Cmd {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs a shell command line, standard input from /dev/null.
Cmd sh(const std::string& command) {
  Cmd c;
  std::string full = "exec </dev/null 2>&1; export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin; " + command;
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return c;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) c.output.append(buf, n);
  int st = ::pclose(p);
  c.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return c;
}

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q + "'";
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

std::string readWhenWritten(const std::string& file) {
  return support::waitForFile(
             file, [](const std::string& s) { return !s.empty() && s.back() == '\n'; }, std::chrono::seconds(20))
      .value_or("");
}

// The package this test run made; fails (rather than using an older one) when
// the package is older than the launcher it should contain.
std::string packageFile(const std::string& name) {
  std::string deb = std::string(kPackageDir) + "/" + name + "_" + kVersion + "_amd64.deb";
  if (!fs::exists(deb)) {
    for (auto& e : fs::directory_iterator(kPackageDir))
      if (e.path().filename().string().rfind(name + "_" + kVersion + "_", 0) == 0) deb = e.path();
  }
  return deb;
}

class PackageTest : public ::testing::Test {
 protected:
  Sandbox sb;
  std::vector<std::string> mounts_;

  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  // A writable overlay over dir whose changes vanish with the test.
  void overlay(const std::string& dir) {
    std::string base = sb.scratch() + "/pkgovl" + std::to_string(mounts_.size());
    fs::create_directories(base + "/u");
    fs::create_directories(base + "/w");
    std::string opts = "lowerdir=" + dir + ",upperdir=" + base + "/u,workdir=" + base + "/w";
    ASSERT_EQ(::mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()), 0) << dir << ": " << std::strerror(errno);
    mounts_.push_back(dir);
  }

  // The launcher's package unpacked into dir below the scratch directory:
  // its files (option -x) or its control files (-e); `to` names the place.
  void unpackLauncherPackage(const std::string& option, const std::string& dir, std::string& to) {
    std::string deb = packageFile("sentrun");
    ASSERT_TRUE(fs::exists(deb)) << deb;
    to = sb.scratch() + "/" + dir;
    auto x = sh("dpkg-deb " + option + " " + shellQuote(deb) + " " + shellQuote(to));
    ASSERT_EQ(x.status, 0) << x.output;
  }

  // A directory that the unprivileged runs may write to.
  std::string openDir() {
    std::string d = sb.scratch() + "/shared";
    fs::create_directories(d);
    ::chmod(d.c_str(), 01777);
    return d;
  }

  // Builds the tiny child from the installed files, with pkg-config as an author would.
  std::string buildTinyChild(const std::string& pkgEnv) {
    std::string src = sb.scratch() + "/tiny_child.cpp";
    std::string bin = sb.scratch() + "/tiny_child";
    Sandbox::writeFile(src, kTinyChild);
    auto flags = sh(pkgEnv + " pkg-config --cflags --libs sentrun-child");
    EXPECT_EQ(flags.status, 0) << flags.output;
    // libdbus comes from the system, not from the staged tree.
    auto cc = sh(pkgEnv + " c++ -o " + bin + " " + src + " $(" + pkgEnv +
                 " pkg-config --cflags --libs sentrun-child) $(pkg-config --cflags --libs dbus-1)");
    EXPECT_EQ(cc.status, 0) << "flags: " << flags.output << "\n" << cc.output;
    return bin;
  }

  // The test bus, whose policy lets only the group grant, and the granting service.
  std::string startBusAndService() {
    sb.addGroup("pkggrant", kGrantGid);
    sb.startBus(kPolicy);
    return sb.startService("org.example.A");
  }

  // One whole run: the tiny child under `launcher`, granted by the service
  // recording into `rec`, whose call number `call` this run makes.
  void fullRun(const std::string& launcher, const std::string& child, RunOptions opts, const std::string& rec,
               size_t call = 0) {
    std::string result = openDir() + "/result-" + std::to_string(call);
    opts.program = launcher;
    auto r = runLauncher({"--group", "pkggrant", "--", child, result}, opts);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::smatch got;
    const std::string written = readWhenWritten(result);
    ASSERT_TRUE(std::regex_match(written, got, std::regex("READY " + quote(support::kReadyMessage) + R"( (:1\.[0-9]+)\n)")))
        << written << r.out;
    auto calls = lines(Sandbox::readFile(rec));
    ASSERT_EQ(calls.size(), call + 1) << r.out;
    EXPECT_TRUE(std::regex_match(calls[call], std::regex("/a org.example.A SetAllowCaller " + quote(got[1]) + " (.*,)?4243(,.*)?")))
        << calls[call];
  }
};

}  // namespace

TEST_F(PackageTest, StagedInstallHoldsEveryFileAndServesAnOutsideAuthor) {
  std::string stage = sb.scratch() + "/stage";
  auto inst = sh("DESTDIR=" + shellQuote(stage) + " cmake --install " + shellQuote(kBuildDir) + " --prefix /usr");
  ASSERT_EQ(inst.status, 0) << inst.output;
  EXPECT_NE(inst.output.find("staged install, no capability set"), std::string::npos) << inst.output;

  std::string libdir;
  for (auto& e : fs::recursive_directory_iterator(stage + "/usr/lib"))
    if (e.path().filename() == "libsentrun-child.a") libdir = e.path().parent_path();
  ASSERT_FALSE(libdir.empty()) << "no libsentrun-child.a under " << stage << "/usr/lib";
  for (const std::string f : {"/usr/bin/sentrun", "/usr/share/man/man8/sentrun.8.gz", "/usr/include/sentrun_child.hpp",
                              "/usr/include/sentrun_handshake.hpp",
                              "/usr/share/doc/sentrun/copyright", "/usr/share/doc/sentrun-child-dev/copyright",
                              "/usr/share/doc/sentrun/examples/org.kavrin.Example.conf",
                              "/usr/share/doc/sentrun/examples/example_service_sdbus.c"})
    EXPECT_TRUE(fs::is_regular_file(stage + f)) << f;
  EXPECT_EQ(modeOf(stage + "/usr/bin/sentrun") & 07777, 0755u);
  EXPECT_EQ(modeOf(stage + "/usr/libexec/kavrin") & (S_IFMT | 07777), S_IFDIR | 0755u);
  // No privilege on a staged copy: neither a capability nor a set-user-id bit.
  auto cap = sh("getcap " + shellQuote(stage + "/usr/bin/sentrun"));
  EXPECT_EQ(cap.output, "");

  // The licence, named in the machine-readable copyright file with its text.
  for (const char* pkg : {"sentrun", "sentrun-child-dev"}) {
    std::string copyright = Sandbox::readFile(stage + "/usr/share/doc/" + pkg + "/copyright");
    EXPECT_NE(copyright.find("\nFiles: *\nCopyright: 2026 The sentrun developers\nLicense: MIT\n"), std::string::npos)
        << pkg << ":\n" << copyright;
    EXPECT_NE(copyright.find("\nLicense: MIT\n Permission is hereby granted, free of charge,"), std::string::npos)
        << pkg << ":\n" << copyright;
  }

  // The example bus policy is the file the demonstration runs against, and
  // the manual page shows it whole.
  const std::string policy = Sandbox::readFile(stage + "/usr/share/doc/sentrun/examples/org.kavrin.Example.conf");
  EXPECT_EQ(policy, Sandbox::readFile(SOURCE_DIR "/demo/org.kavrin.Example.conf"));
  // The sd-bus example service is the one the end-to-end tests run, and an
  // author builds it with libsystemd's pkg-config flags alone.
  const std::string sdbus = stage + "/usr/share/doc/sentrun/examples/example_service_sdbus.c";
  EXPECT_EQ(Sandbox::readFile(sdbus), Sandbox::readFile(SOURCE_DIR "/demo/example_service_sdbus.c"));
  auto built = sh("cc -Wall -Wextra -Werror -o " + shellQuote(sb.scratch() + "/example-service") + " " +
                  shellQuote(sdbus) + " $(pkg-config --cflags --libs libsystemd)");
  EXPECT_EQ(built.status, 0) << built.output;
  auto page = sh("LC_ALL=C MANWIDTH=80 man -l " + shellQuote(stage + "/usr/share/man/man8/sentrun.8.gz"));
  EXPECT_EQ(page.status, 0) << page.output;
  for (const auto& line : lines(policy)) {
    if (line.empty()) continue;
    EXPECT_NE(page.output.find("\n       " + line + "\n"), std::string::npos) << line;
  }

  std::string pc = Sandbox::readFile(libdir + "/pkgconfig/sentrun-child.pc");
  EXPECT_NE(pc.find("prefix=/usr\n"), std::string::npos) << pc;
  // The licence line names the project's own and what the archive carries.
  EXPECT_TRUE(std::regex_search(pc, std::regex("\nLicense: MIT; built in: .*nlohmann-json \\(Expat\\).*\n"))) << pc;
  EXPECT_NE(pc.find("Libs: -L${libdir} -lsentrun-child"), std::string::npos) << pc;
  // The header needs nothing beyond the standard library, so the .pc requires nothing.
  EXPECT_EQ(pc.find("Requires"), std::string::npos) << pc;

  // The manual page as people read it: renders without a warning.
  auto man = sh("zcat " + shellQuote(stage + "/usr/share/man/man8/sentrun.8.gz") + " | groff -ww -z -man");
  EXPECT_EQ(man.status, 0);
  EXPECT_EQ(man.output, "");

  std::string env = "PKG_CONFIG_PATH=" + shellQuote(libdir + "/pkgconfig") + " PKG_CONFIG_SYSROOT_DIR=" + shellQuote(stage);
  auto flags = sh(env + " pkg-config --cflags --libs sentrun-child");
  EXPECT_EQ(flags.output, "-I" + stage + "/usr/include -L" + libdir + " -lsentrun-child \n");
  std::string child = buildTinyChild(env);
  ASSERT_TRUE(fs::exists(child));
  std::string installed = std::string(kKavrin) + "/tiny_child";
  Sandbox::writeFile(installed, Sandbox::readFile(child), 0755);

  auto rec = startBusAndService();
  fullRun(stage + "/usr/bin/sentrun", installed, {}, rec);
}

TEST_F(PackageTest, DebianPackageInstallsWithCapabilityAndRunsUnprivileged) {
  std::string deb = packageFile("sentrun");
  std::string dev = packageFile("sentrun-child-dev");
  ASSERT_TRUE(fs::exists(deb)) << deb << " missing: the package_deb test (cpack) makes it";
  ASSERT_TRUE(fs::exists(dev)) << dev << " missing: the package_deb test (cpack) makes it";
  ASSERT_GE(fs::last_write_time(deb), fs::last_write_time(kLauncher))
      << deb << " is older than the launcher: run the package_deb test (cpack) first";

  // The package itself: where things go, what it needs, what configure does.
  auto info = sh("dpkg-deb -f " + shellQuote(deb) + " Package Depends Recommends");
  EXPECT_NE(info.output.find("Package: sentrun\n"), std::string::npos) << info.output;
  EXPECT_TRUE(std::regex_search(info.output, std::regex("Depends: .*libcap2-bin"))) << info.output;
  // RE2 is linked in, with the C++ runtime it is built against: the package
  // does not depend on the shared one.
  EXPECT_FALSE(std::regex_search(info.output, std::regex("Depends: .*libre2"))) << info.output;
  EXPECT_TRUE(std::regex_search(info.output, std::regex("Depends: .*libc6 \\("))) << "no shlibdeps: " << info.output;
  // libcrypto is loaded only for the cookie mechanism, which the system bus
  // does not use: recommended, not required.
  EXPECT_NE(info.output.find("\nRecommends: libssl3\n"), std::string::npos) << info.output;
  EXPECT_FALSE(std::regex_search(info.output, std::regex("Depends: .*libssl"))) << info.output;
  // libdbus is linked in: a start loads the C library and libcap-ng, nothing
  // else (the shared libdbus would bring libsystemd and six more libraries).
  // libcap-ng stays shared, so that its users may replace it (LGPL-2.1).
  EXPECT_FALSE(std::regex_search(info.output, std::regex("Depends: .*(libdbus|libsystemd)"))) << info.output;
  EXPECT_TRUE(std::regex_search(info.output, std::regex("Depends: .*libcap-ng0 \\("))) << info.output;
  auto needed = sh("readelf -d " + shellQuote(kLauncher) + " | grep NEEDED");
  EXPECT_TRUE(std::regex_match(needed.output, std::regex("( *0x0+1 \\(NEEDED\\) +Shared library: "
                                                         "\\[(libc\\.so\\.6|ld-linux-x86-64\\.so\\.2|libcap-ng\\.so\\.0)\\]\n)+")))
      << needed.output;
  EXPECT_NE(needed.output.find("[libcap-ng.so.0]"), std::string::npos) << needed.output;
  auto contents = sh("dpkg-deb -c " + shellQuote(deb));
  EXPECT_TRUE(std::regex_search(contents.output, std::regex("drwxr-xr-x root/root .* \\./usr/libexec/kavrin/\n")))
      << contents.output;
  EXPECT_TRUE(std::regex_search(contents.output, std::regex("-rwxr-xr-x root/root .* \\./usr/bin/sentrun\n")))
      << contents.output;
  for (const char* example : {"org\\.kavrin\\.Example\\.conf", "example_service_sdbus\\.c"})
    EXPECT_TRUE(std::regex_search(contents.output, std::regex("-rw-r--r-- root/root .* \\./usr/share/doc/sentrun/examples/" +
                                                              std::string(example) + "\n")))
        << example << "\n" << contents.output;

  for (const char* d : {"/var/lib/dpkg", "/usr/share", "/usr/include", "/usr/lib"}) overlay(d);
  if (HasFatalFailure()) return;
  // --no-triggers: the man-db index would be rebuilt from nothing in the empty /var/cache.
  auto inst = sh("dpkg --log=/dev/null --no-triggers -i " + shellQuote(deb) + " " + shellQuote(dev));
  ASSERT_EQ(inst.status, 0) << inst.output;
  EXPECT_EQ(inst.output.find("could not set the capability"), std::string::npos) << inst.output;

  auto cap = sh("getcap /usr/bin/sentrun");
  EXPECT_EQ(cap.output, "/usr/bin/sentrun cap_setgid=ep\n");
  EXPECT_EQ(modeOf("/usr/bin/sentrun") & 07777, 0755u);  // never set-user-id
  EXPECT_EQ(modeOf(kKavrin) & (S_IFMT | 07777), S_IFDIR | 0755u);
  EXPECT_TRUE(fs::is_regular_file("/usr/share/man/man8/sentrun.8.gz"));
  auto man = sh("MANWIDTH=80 man -l /usr/share/man/man8/sentrun.8.gz");
  EXPECT_EQ(man.status, 0);
  EXPECT_NE(man.output.find("--fd1 3 --fd2 4"), std::string::npos) << man.output;
  auto manWarnings = sh("man --warnings -l /usr/share/man/man8/sentrun.8.gz 2>&1 >/dev/null");
  EXPECT_EQ(manWarnings.output, "");

  // The -dev package serves pkg-config from its standard place.
  std::string child = buildTinyChild("");
  ASSERT_TRUE(fs::exists(child));
  std::string installed = std::string(kKavrin) + "/tiny_child";
  Sandbox::writeFile(installed, Sandbox::readFile(child), 0755);

  auto rec = startBusAndService();
  {
    SCOPED_TRACE("as root");
    fullRun("/usr/bin/sentrun", installed, {}, rec, 0);
  }
  {
    // An ordinary user: the file capability is the launcher's only privilege.
    // Running with it puts the launcher in secure-execution mode, so the
    // caller's bus address is ignored and the standard socket used.
    SCOPED_TRACE("as nobody");
    fullRun("/usr/bin/sentrun", installed,
            {.env = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus"}, .uid = kNobody, .gid = kNobody}, rec, 1);
  }
}

namespace {

// What the build really read from other projects, and what the packages say
// of it. The link map (the launcher's link writes it) names every archive and
// object linked in; the compiler's dependency records (ninja keeps them) name
// every header compiled in. Each file is traced to the Debian package that
// holds it and that package's source: those are the projects whose code the
// package carries.
struct Source {
  std::string version;             // of the source package
  std::string copyright;           // a copyright file of one of its binary packages
  std::set<std::string> files;     // what the build read from it, for messages
};
using Sources = std::map<std::string, Source>;

// The files that come from outside the project: not relative, and neither
// in its source tree nor in its build folder.
std::set<std::string> canonical(const std::set<std::string>& paths) {
  const std::string sources = fs::weakly_canonical(SOURCE_DIR).string() + "/";
  const std::string build = fs::weakly_canonical(kBuildDir).string() + "/";
  std::set<std::string> out;
  for (const auto& p : paths) {
    if (p.empty() || p[0] != '/') continue;
    const std::string c = fs::weakly_canonical(p).string();
    if (c.rfind(sources, 0) != 0 && c.rfind(build, 0) != 0) out.insert(c);
  }
  return out;
}

// The binary package that holds each file, as dpkg knows it: one question
// for all of them. With /usr merged, dpkg may know a file by its path
// without /usr.
std::map<std::string, std::string> holders(const std::set<std::string>& files) {
  std::map<std::string, std::string> byPath;
  for (const bool merged : {false, true}) {
    std::string args;
    for (const auto& f : files)
      if (!byPath.contains(f) && (!merged || f.rfind("/usr/", 0) == 0)) args += " " + shellQuote(merged ? f.substr(4) : f);
    if (args.empty()) continue;
    auto held = sh("dpkg-query -S" + args + " 2>/dev/null");
    for (const auto& l : lines(held.output)) {
      auto sep = l.find(": /");
      if (l.rfind("diversion ", 0) == 0 || sep == std::string::npos) continue;
      const std::string path = merged ? "/usr" + l.substr(sep + 2) : l.substr(sep + 2);
      const std::string package = l.substr(0, std::min(sep, l.find(',')));
      if (files.contains(path)) byPath.emplace(path, package);
    }
  }
  return byPath;
}

// Traces files to their source packages; `unheld` gets the files no package holds.
Sources sourcesOf(const std::set<std::string>& files, std::vector<std::string>& unheld) {
  Sources sources;
  const auto byPath = holders(files);
  std::map<std::string, std::pair<std::string, std::string>> described;  // package -> source, version
  for (const auto& file : files) {
    if (!byPath.contains(file)) {
      unheld.push_back(file);
      continue;
    }
    const std::string& package = byPath.at(file);
    if (!described.contains(package)) {
      auto info = sh("dpkg-query -W -f='${source:Package}\\t${source:Version}' " + shellQuote(package));
      auto tab = info.output.find('\t');
      if (info.status != 0 || tab == std::string::npos) {
        unheld.push_back(file + " (" + package + ": " + info.output + ")");
        continue;
      }
      described[package] = {info.output.substr(0, tab), info.output.substr(tab + 1)};
    }
    auto& source = sources[described[package].first];
    source.version = described[package].second;
    source.copyright = "/usr/share/doc/" + package.substr(0, package.find(':')) + "/copyright";
    source.files.insert(file);
  }
  return sources;
}

// The archives and objects that the launcher's link read, from its link map.
std::set<std::string> linkedFiles(const std::string& map) {
  std::set<std::string> files;
  static const std::regex input(R"((?:^|\s)(/[^\s():]+\.(?:a|o))(?=[(:\s]|$))");
  for (std::sregex_iterator it(map.begin(), map.end(), input), end; it != end; ++it) files.insert((*it)[1]);
  return files;
}

// The headers that the compiler read for the objects of the given targets,
// from ninja's record of each object's dependencies.
std::set<std::string> compiledHeaders(const std::vector<std::string>& targets) {
  std::set<std::string> files;
  auto deps = sh("ninja -C " + shellQuote(kBuildDir) + " -t deps");
  EXPECT_EQ(deps.status, 0) << deps.output.substr(0, 2000);
  bool wanted = false;
  for (const auto& l : lines(deps.output)) {
    if (l.empty()) continue;
    if (l[0] != ' ') {
      wanted = false;
      for (const auto& t : targets) wanted = wanted || l.rfind("CMakeFiles/" + t + ".dir/", 0) == 0;
      continue;
    }
    if (wanted) files.insert(l.substr(l.find_first_not_of(' ')));
  }
  return files;
}

// The fields of a DEP-5 paragraph by name (lower case), continuation lines joined.
using Paragraph = std::map<std::string, std::string>;
std::vector<Paragraph> paragraphsOf(const std::string& text) {
  std::vector<Paragraph> out(1);
  std::string field;
  for (const auto& l : lines(text)) {
    if (l.find_first_not_of(" \t") == std::string::npos) {
      if (!out.back().empty()) out.emplace_back();
      continue;
    }
    if (l[0] == ' ' || l[0] == '\t') {
      out.back()[field] += "\n" + l.substr(1);
      continue;
    }
    auto colon = l.find(':');
    if (colon == std::string::npos) continue;
    field = l.substr(0, colon);
    std::transform(field.begin(), field.end(), field.begin(), ::tolower);
    out.back()[field] = l.substr(colon + 1 + (l.size() > colon + 1 && l[colon + 1] == ' '));
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

// The source packages named in a Built-Using style field, with their versions.
std::map<std::string, std::string> namedSources(const std::string& value) {
  std::map<std::string, std::string> out;
  static const std::regex one(R"(([a-z0-9][a-z0-9+.-]+) \(= ([^)]+)\))");
  for (std::sregex_iterator it(value.begin(), value.end(), one), end; it != end; ++it) out[(*it)[1]] = (*it)[2];
  return out;
}

std::string field(const std::string& deb, const std::string& name) {
  auto f = sh("dpkg-deb -f " + shellQuote(deb) + " " + name);
  return f.output;
}

// Whether a project's licence asks for its source to stay available with the
// program: a GPL or LGPL among its main terms, as its Debian copyright file
// states them, with no exception that lifts it (as GCC's runtime has).
bool sourceMustStayAvailable(const std::string& debianCopyright) {
  for (const auto& p : paragraphsOf(debianCopyright))
    if (p.contains("files") && p.at("files") == "*") {
      const std::string& l = p.at("license");
      const std::string first = l.substr(0, l.find('\n'));
      return first.find("GPL") != std::string::npos && first.find("exception") == std::string::npos;
    }
  return false;
}

// Checks one package against what its files were built from.
void expectLicenceData(const std::string& deb, const std::string& package, const Sources& builtIn) {
  SCOPED_TRACE(package);
  const auto built = namedSources(field(deb, "Built-Using"));
  const auto staticBuilt = namedSources(field(deb, "Static-Built-Using"));
  auto text = sh("dpkg-deb --fsys-tarfile " + shellQuote(deb) + " | tar -xOf - ./usr/share/doc/" + package + "/copyright");
  ASSERT_EQ(text.status, 0) << text.output;
  const auto paragraphs = paragraphsOf(text.output);
  ASSERT_FALSE(paragraphs.empty());
  EXPECT_EQ(paragraphs[0].count("format"), 1u) << "not machine-readable:\n" << text.output.substr(0, 400);

  // Every licence named in a Files paragraph has its text in the file.
  std::set<std::string> defined;
  for (const auto& p : paragraphs)
    if (!p.contains("files") && p.contains("license")) defined.insert(p.at("license").substr(0, p.at("license").find('\n')));
  static const std::regex separator(R"(\s*,\s*(?:and\s+|or\s+)?|\s+and\s+|\s+or\s+)");
  for (const auto& p : paragraphs) {
    if (!p.contains("files")) continue;
    EXPECT_TRUE(p.contains("copyright") && !p.at("copyright").empty()) << "no holders for " << p.at("files");
    ASSERT_TRUE(p.contains("license")) << p.at("files");
    const std::string& l = p.at("license");
    if (l.find('\n') != std::string::npos) continue;  // its text is here
    if (defined.contains(l)) continue;
    for (std::sregex_token_iterator it(l.begin(), l.end(), separator, -1), end; it != end; ++it) {
      const std::string operand = *it;
      EXPECT_TRUE(defined.contains(operand) || defined.contains(operand.substr(0, operand.find(" with "))))
          << "licence " << operand << " of " << p.at("files") << " has no text";
    }
  }

  for (const auto& [name, source] : builtIn) {
    SCOPED_TRACE(name + " (" + *source.files.begin() + ")");
    EXPECT_EQ(staticBuilt.contains(name) ? staticBuilt.at(name) : "missing", source.version) << "Static-Built-Using";
    const std::string theirs = Sandbox::readFile(source.copyright);
    if (sourceMustStayAvailable(theirs)) {
      EXPECT_EQ(built.contains(name) ? built.at(name) : "missing", source.version) << "Built-Using";
    }
    // Its paragraphs, under a folder named after its source package, hold
    // every holder that its own copyright file names.
    std::string ours;
    for (const auto& p : paragraphs)
      if (p.contains("files") && p.at("files").rfind(name + "/", 0) == 0) ours += p.at("copyright") + "\n";
    EXPECT_FALSE(ours.empty()) << "no paragraph for the files of " << name << " in the copyright file";
    if (theirs.rfind("Format:", 0) == 0) {
      for (const auto& p : paragraphsOf(theirs))
        if (p.contains("files") && p.contains("copyright"))
          for (const auto& holder : lines(p.at("copyright")))
            if (!holder.empty()) {
              EXPECT_NE(ours.find(holder), std::string::npos) << "holder " << holder;
            }
    } else {
      // GCC's own file is prose: its holder, and the exception that lets its
      // runtime be linked into any program, must be there.
      EXPECT_NE(ours.find("Free Software Foundation, Inc."), std::string::npos) << ours;
      EXPECT_NE(text.output.find("GCC RUNTIME LIBRARY EXCEPTION"), std::string::npos);
    }
  }
  // Nothing is named that the build did not use.
  for (const auto& [name, version] : staticBuilt) EXPECT_TRUE(builtIn.contains(name)) << name << " in Static-Built-Using";
  for (const auto& [name, version] : built) EXPECT_TRUE(builtIn.contains(name)) << name << " in Built-Using";
}

}  // namespace

// Each package names, in its copyright file and in its Built-Using and
// Static-Built-Using fields, every project whose code it carries, taken from
// what the build really read: the launcher's link map and the headers that
// the compiler read for the launcher and for the child-side library. Some
// inputs carry no code into the package, each for a stated reason.
TEST_F(PackageTest, EveryProjectBuiltInIsLicensedAndNamedInTheControlFields) {
  const std::string deb = packageFile("sentrun");
  const std::string dev = packageFile("sentrun-child-dev");
  ASSERT_TRUE(fs::exists(deb) && fs::exists(dev)) << "the package_deb test (cpack) makes them";
  ASSERT_GE(fs::last_write_time(deb), fs::last_write_time(kLauncher));
  const std::string map = Sandbox::readFile(std::string(kBuildDir) + "/sentrun.map");
  ASSERT_FALSE(map.empty()) << "the launcher's link wrote no map";

  // Linked in, yet no condition of its licence follows it into the program:
  // the C library's start files and libc_nonshared.a, whose licence lets them
  // be linked into any program (the C library itself is loaded at run time).
  const std::set<std::string> linkedFreely = {"glibc"};
  // Headers whose code is not compiled in: the C library's and the kernel's
  // declare what a program calls at run time; libcrypto's and libdw's
  // declare libraries that the launcher loads when it needs them (cookie
  // authentication, a caller trace).
  const std::set<std::string> declarationsOnly = {"glibc", "linux", "openssl", "elfutils"};
  // Nor are the headers of a library that the launcher loads at start.
  auto needed = sh("readelf -d " + shellQuote(kLauncher) + " | sed -n 's/.*Shared library: \\[\\(.*\\)\\]/\\1/p'");
  std::set<std::string> loaded;
  for (const auto& soname : lines(needed.output))
    if (!soname.empty()) {
      auto held = sh("dpkg-query -S '*/" + soname + "' | head -n1 | cut -d: -f1");
      auto source = sh("dpkg-query -W -f='${source:Package}' " + shellQuote(held.output.substr(0, held.output.find('\n'))));
      ASSERT_EQ(source.status, 0) << soname << ": " << held.output << source.output;
      loaded.insert(source.output);
    }
  ASSERT_TRUE(loaded.contains("glibc")) << needed.output;

  std::vector<std::string> unheld;
  Sources launcher = sourcesOf(canonical(linkedFiles(map)), unheld);
  for (const auto& s : linkedFreely) launcher.erase(s);
  Sources headers = sourcesOf(canonical(compiledHeaders({"sentrun", "sentrun_core"})), unheld);
  for (auto& [name, source] : headers)
    if (!declarationsOnly.contains(name) && !loaded.contains(name)) launcher.insert({name, source});
  Sources child = sourcesOf(canonical(compiledHeaders({"sentrun_child"})), unheld);
  for (const auto& s : declarationsOnly) child.erase(s);
  EXPECT_TRUE(unheld.empty()) << unheld.size() << " files the build read belong to no package, such as " << unheld.front();

  // The projects this build is known to carry are among those found, so that
  // a map or a record that reads empty cannot pass.
  for (const char* known : {"dbus", "gcc-12", "fmtlib", "nlohmann-json3", "re2"}) EXPECT_TRUE(launcher.contains(known)) << known;
  for (const char* known : {"gcc-12", "nlohmann-json3"}) EXPECT_TRUE(child.contains(known)) << known;

  expectLicenceData(deb, "sentrun", launcher);
  expectLicenceData(dev, "sentrun-child-dev", child);
}

TEST_F(PackageTest, PostinstSaysPlainlyWhenTheCapabilityCannotBeSet) {
  std::string ctl;
  ASSERT_NO_FATAL_FAILURE(unpackLauncherPackage("-e", "control", ctl));
  // A setcap that fails the way it does on a file system without extended attributes.
  std::string bin = sb.scratch() + "/failbin";
  fs::create_directories(bin);
  Sandbox::writeFile(bin + "/setcap", "#!/bin/sh\necho 'Failed to set capabilities on file: Operation not supported' >&2\nexit 1\n",
                     0755);
  auto run = sh("PATH=" + shellQuote(bin) + ":/usr/sbin:/usr/bin:/sbin:/bin sh " + shellQuote(ctl + "/postinst") + " configure");
  EXPECT_EQ(run.status, 0) << run.output;  // the package stays installed, without privilege
  EXPECT_NE(run.output.find("could not set the capability cap_setgid+ep on /usr/bin/sentrun"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("WITHOUT privilege"), std::string::npos) << run.output;
}

// hardening-check (devscripts) on the packaged launcher: every line passes
// but the control-flow one, which must say what is true of the whole program.
// It reads the program's IBT and shadow-stack mark, which the linker sets only
// when every object linked in has it; on Debian 12 the C library's start files
// and the static libdbus have none, and the line then says "no, not
// found!" as it does for the distribution's own programs. So wherever the
// mark is there, every global function of the program (libdbus's and
// the start files' included) must start with a landing pad: a mark forced
// over objects without them would claim what they lack.
// Two more lines say less than they seem to. Debian 12's hardening-check
// knows stack-clash probes only in their loop form, which GCC emits for frames
// of many pages or of variable size; the launcher's frames of a page or two
// get unrolled probes, and the check says "unknown". And the control-flow
// line says nothing of the launcher's own code. So the build tree's
// unstripped copy of the same launcher is read as well: every exported
// function of the launcher's own code starts with a landing pad, and none
// lowers the stack pointer by more than one page without a probe in between.
TEST_F(PackageTest, PackagedLauncherPassesHardeningCheck) {
  std::string root;
  ASSERT_NO_FATAL_FAILURE(unpackLauncherPackage("-x", "unpacked", root));
  const std::string launcher = root + "/usr/bin/sentrun";
  auto check = sh("hardening-check --nocfprotection " + shellQuote(launcher));
  EXPECT_EQ(check.status, 0) << check.output;
  expectLines(check.output, {quote(launcher) + ":", " Position Independent Executable: yes", " Stack protected: yes",
                             " Fortify Source functions: yes( \\(some protected functions found\\))?",
                             " Read-only relocations: yes", " Immediate binding: yes",
                             " Stack clash protection: (yes|unknown, no -fstack-clash-protection instructions found)",
                             " Control flow integrity: (yes|no, not found! \\(ignored\\))"});
  auto notes = sh("readelf -n " + shellQuote(launcher));
  ASSERT_EQ(notes.status, 0) << notes.output;
  const bool marked = notes.output.find("x86 feature: IBT") != std::string::npos;

  // The launcher's own functions (those of its namespace, and main), and
  // every global function linked in.
  std::set<std::string> own, exported, global;
  auto symbols = sh("nm --defined-only " + shellQuote(kLauncher));
  ASSERT_EQ(symbols.status, 0) << symbols.output;
  for (const auto& l : lines(symbols.output)) {
    std::istringstream in(l);
    std::string address, type, name;
    if (!(in >> address >> type >> name)) continue;
    if (type == "T") global.insert(name);
    if (name != "main" && name.rfind("_ZN7sentrun", 0) != 0) continue;
    if (type == "T" || type == "t" || type == "W") own.insert(name);
    if (type == "T") exported.insert(name);
  }
  ASSERT_FALSE(exported.empty()) << symbols.output;
  auto code = sh("objdump -d --no-show-raw-insn -M intel " + shellQuote(kLauncher));
  ASSERT_EQ(code.status, 0);
  std::vector<std::string> withoutPad, unprobed, globalWithoutPad;
  std::string function;
  bool first = false;
  for (const auto& l : lines(code.output)) {
    // "<address> <function>:" opens a function, "  <address>:\t<instruction>" is one of its instructions.
    if (l.size() > 3 && l.ends_with(">:") && l.find(" <") != std::string::npos) {
      function = l.substr(l.find(" <") + 2, l.size() - l.find(" <") - 4);
      first = true;
      continue;
    }
    auto tab = l.find(":\t");
    if (tab == std::string::npos) continue;
    const std::string instruction = l.substr(tab + 2);
    const bool pad = instruction.rfind("endbr64", 0) == 0;
    if (first && !pad && global.contains(function)) globalWithoutPad.push_back(function);
    const bool firstOfOwn = first;
    first = false;
    if (!own.contains(function)) continue;
    if (firstOfOwn && exported.contains(function) && !pad) withoutPad.push_back(function);
    std::smatch step;
    static const std::regex lowers("^sub +rsp,0x([0-9a-f]+)$");
    // objdump shows the immediate as 64 bits of two's complement: GCC gives a
    // 128-byte frame back with "sub rsp,-128" (0xffffffffffffff80), which
    // raises the stack pointer.
    if (std::regex_match(instruction, step, lowers) &&
        static_cast<long long>(std::stoull(step[1], nullptr, 16)) > 0x1000)
      unprobed.push_back(function + ": " + instruction);
  }
  EXPECT_TRUE(withoutPad.empty()) << withoutPad.size() << " of " << exported.size()
                                  << " exported functions start without endbr64, such as " << withoutPad.front();
  EXPECT_TRUE(unprobed.empty()) << unprobed.size() << " stack steps of more than a page, such as " << unprobed.front();
  if (marked) {
    EXPECT_TRUE(globalWithoutPad.empty()) << "marked for IBT, yet " << globalWithoutPad.size() << " of " << global.size()
                                          << " global functions start without endbr64, such as "
                                          << globalWithoutPad.front();
  }
}

namespace {

// One package build from a copy of the sources, as a packager makes it:
// configure, build, cpack. What varies between two of them is given here.
struct PackageBuild {
  std::string name;     // for messages
  std::string sources;  // where the copy of the sources goes
  std::string build;    // the build folder
  std::string umask;
  std::string locale;
  std::string timeZone;
};

// Two package builds of the same sources, varied the way Debian's
// reproducible-builds work varies them: folders of other names and depths
// (the build folder inside the source tree, then outside it), other times
// (the second copy of the sources is made, with fresh file times, only once
// the first package is done), umasks, locales and time zones. Neither build is
// given SOURCE_DATE_EPOCH: the packages take the last commit's time. The
// .debs must be the same, byte for byte.
class PackageBuildTest : public ::testing::Test {
 protected:
  Sandbox sb;
  // The sources as they were when the test began: a clone of the commit (so
  // that the commit's time is there to be found), with the working tree's
  // files over it. Both builds copy this, whatever happens to the sources
  // meanwhile.
  std::string snapshot;

  // Copies the files of `from` (a git work tree), commit and working files,
  // to `to`; `prefix` is put before each command (a umask, say).
  static void copyTree(const std::string& from, const std::string& to, const std::string& prefix, bool freshTimes) {
    auto clone = sh(prefix + "git clone -q --shared " + shellQuote(from) + " " + shellQuote(to));
    ASSERT_EQ(clone.status, 0) << clone.output;
    auto files = sh(prefix + "cd " + shellQuote(from) +
                    " && git ls-files -z --cached --others --exclude-standard"
                    " | tar --null --ignore-failed-read -T - -cf - | tar -C " + shellQuote(to) +
                    (freshTimes ? " -m" : "") + " -xf -");
    ASSERT_EQ(files.status, 0) << files.output;
  }

  void SetUp() override {
    auto inTree = sh("git -C " + shellQuote(SOURCE_DIR) + " rev-parse --is-inside-work-tree");
    if (inTree.status != 0) GTEST_SKIP() << "the sources are not a git checkout: " << inTree.output;
    snapshot = sb.scratch() + "/snapshot";
    ASSERT_NO_FATAL_FAILURE(copyTree(SOURCE_DIR, snapshot, "", false));
  }

  // Makes the packages of one build; gives them as file name and contents.
  void makePackages(const PackageBuild& b, std::map<std::string, std::string>& debs) {
    const std::string env = "umask " + b.umask + " && export LC_ALL=" + b.locale + " TZ=" + shellQuote(b.timeZone) +
                            " && unset SOURCE_DATE_EPOCH LANG LANGUAGE && ";
    ASSERT_NO_FATAL_FAILURE(copyTree(snapshot, b.sources, env, true));
    auto made = sh(env + "cmake -S " + shellQuote(b.sources) + " -B " + shellQuote(b.build) +
                   " -G Ninja -DSENTRUN_TESTS=OFF >/dev/null && nice cmake --build " + shellQuote(b.build) +
                   " >/dev/null && cd " + shellQuote(b.build) + " && nice cpack -G DEB --config CPackConfig.cmake -B " +
                   shellQuote(b.build + "/package") + " >/dev/null");
    ASSERT_EQ(made.status, 0) << b.name << ":\n" << made.output;
    for (auto& e : fs::directory_iterator(b.build + "/package"))
      if (e.path().extension() == ".deb") debs[e.path().filename()] = Sandbox::readFile(e.path());
  }

  // What differs between two packages of one name, for the failure message.
  std::string differences(const std::string& a, const std::string& b) {
    std::string out;
    // The members of the .deb (their times, modes and sizes), its control
    // information, and the list of its files.
    for (const std::string what : {"ar tv", "dpkg-deb -I", "dpkg-deb -c"}) {
      const std::string listA = a + "." + what.substr(what.size() - 2), listB = b + "." + what.substr(what.size() - 2);
      auto d = sh(what + " " + shellQuote(a) + " >" + shellQuote(listA) + "; " + what + " " + shellQuote(b) + " >" +
                  shellQuote(listB) + "; diff " + shellQuote(listA) + " " + shellQuote(listB));
      out += what + ":\n" + d.output;
    }
    // The files that differ, and for each the first of its texts that do.
    auto files = sh("mkdir -p " + shellQuote(a + ".x") + " " + shellQuote(b + ".x") + " && dpkg-deb -x " + shellQuote(a) +
                    " " + shellQuote(a + ".x") + " && dpkg-deb -x " + shellQuote(b) + " " + shellQuote(b + ".x") +
                    " && diff -rq " + shellQuote(a + ".x") + " " + shellQuote(b + ".x") +
                    " | sed -n 's/^Files \\(.*\\) and \\(.*\\) differ$/\\1 \\2/p'"
                    " | while read -r x y; do echo \"$x:\"; strings -a \"$x\" >\"$x.strings\";"
                    " strings -a \"$y\" >\"$y.strings\"; diff \"$x.strings\" \"$y.strings\" | head -n 20; done");
    return out + "files:\n" + files.output;
  }
};

}  // namespace

TEST_F(PackageBuildTest, TwoBuildsInOtherFoldersAtOtherTimesAndUmasksGiveIdenticalPackages) {
  const std::string one = sb.scratch() + "/pkg1";
  const std::string two = sb.scratch() + "/second-package-build.d";
  const PackageBuild first{"first build", one + "/sentrun", one + "/sentrun/build", "022", "C", "UTC"};
  const PackageBuild second{"second build", two + "/source-tree", two + "/out/of/tree", "077", "C.UTF-8",
                            "<+1345>-13:45"};

  std::map<std::string, std::string> a, b;
  ASSERT_NO_FATAL_FAILURE(makePackages(first, a));
  ASSERT_NO_FATAL_FAILURE(makePackages(second, b));

  ASSERT_EQ(a.size(), 2u) << "the first build made " << a.size() << " packages";
  for (const auto& [name, bytes] : a) {
    ASSERT_TRUE(b.contains(name)) << name << " is missing from the second build";
    EXPECT_TRUE(bytes == b.at(name)) << name << " differs between the builds:\n"
                                     << differences(first.build + "/package/" + name,
                                                    second.build + "/package/" + name);
  }

  // Every time in the packages is the last commit's.
  auto committed = sh("TZ=UTC git -C " + shellQuote(snapshot) + " log -1 --date=format-local:'%Y-%m-%d %H:%M:%S'" +
                      " --format=%cd");
  ASSERT_EQ(committed.status, 0) << committed.output;
  const std::string when = committed.output.substr(0, committed.output.find('\n'));
  for (const auto& [name, bytes] : a) {
    auto listed = sh("dpkg-deb --fsys-tarfile " + shellQuote(first.build + "/package/" + name) +
                     " | TZ=UTC tar -tv --full-time");
    ASSERT_EQ(listed.status, 0) << listed.output;
    std::vector<std::string> otherTimes;
    for (const auto& entry : lines(listed.output))
      if (entry.find(" " + when + " ") == std::string::npos) otherTimes.push_back(entry);
    EXPECT_TRUE(otherTimes.empty()) << name << ": " << otherTimes.size() << " entries not of the commit's time "
                                    << when << ", such as " << otherTimes.front();
  }
}
