// The authentication exchange against a hostile server. The first input byte
// chooses the transport (bit 0: unix, which adds descriptor-passing
// negotiation); the rest is everything the server says. When the client gets
// through, whatever follows BEGIN is read as bus messages by Hello, as it
// would be on a real connection.
//
// DBUS_COOKIE_SHA1 finds a keyring under a HOME of the fuzzer's own, holding
// cookie 1 of context org_freedesktop_general.
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bus/stream.hpp"
#include "hostile_server.hpp"

using namespace std::chrono_literals;
namespace detail = sentrun::bus::detail;

namespace {

std::filesystem::path home;

void removeHome() {
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "sentrun-fuzz-auth-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  home = tmpl;
  std::filesystem::create_directory(home / ".dbus-keyrings");
  ::chmod((home / ".dbus-keyrings").c_str(), 0700);
  std::ofstream(home / ".dbus-keyrings" / "org_freedesktop_general")
      << "1 1700000000 0123456789abcdef0123456789abcdef0123456789abcdef\n"
         "2 1700000001 fedcba9876543210fedcba9876543210fedcba9876543210\n";
  ::setenv("HOME", home.c_str(), 1);
  std::atexit(removeHome);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool unixTransport = (data[0] & 1) != 0;
  HostileServer server(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  auto deadline = sentrun::deadlineAfter(2s);
  auto stream = server.stream(unixTransport);
  auto st = detail::authenticate(stream, deadline);
  report("authenticate", st ? (st.value() ? "ok, descriptor passing" : "ok") : st.error().text);
  if (!st) {
    if (st.error().text.empty()) std::abort();
    return 0;
  }
  const bool unixFd = st.value();
  if (unixFd && !unixTransport) std::abort();
  auto conn = detail::sayHello(std::move(stream), unixFd, deadline);
  report("hello", conn ? "unique name " + conn.value()->UniqueName() : conn.error().text);
  return 0;
}
