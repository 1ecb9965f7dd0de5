// Bus messages from a hostile server, read the way the client reads them once
// authentication has passed: Hello and its reply, then two calls. Framing,
// replies, error replies, stale replies, signals and incoming method calls
// (which the client answers) all come from the input.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bus/stream.hpp"
#include "hostile_server.hpp"

using namespace std::chrono_literals;
namespace detail = sentrun::bus::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HostileServer server(std::string_view(reinterpret_cast<const char*>(data), size));
  auto conn = detail::sayHello(server.stream(true), false, sentrun::deadlineAfter(2s));
  report("hello", conn ? "unique name " + conn.value()->UniqueName() : conn.error().text);
  if (!conn) return 0;
  if (conn.value()->UniqueName().empty()) std::abort();
  for (int i = 0; i < 2; ++i) {
    auto st = conn.value()->Call(sentrun::bus::BusName{"org.example.Service"},
                                 sentrun::bus::ObjectPath{"/org/example/Service"},
                                 sentrun::bus::InterfaceName{"org.example.Service"}, "SetAllowCaller", ":1.7", 2s);
    report("call", st ? "ok" : st.error().text);
    if (!st && st.error().text.empty()) std::abort();
  }
  return 0;
}
