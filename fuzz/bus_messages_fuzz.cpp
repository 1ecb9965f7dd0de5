// Bus messages from a hostile server, read the way the client reads them once
// authentication has passed: Hello and its reply, then two calls and an owner
// query. Framing, replies, error replies, stale replies, replies from other
// senders, signals, incoming method calls (which the client answers),
// credentials and messages that name descriptors (two arrive with the first
// byte) all come from the input.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bus/stream.hpp"
#include "hostile_server.hpp"

using namespace std::chrono_literals;
namespace detail = sentrun::bus::detail;

namespace {

void run(const uint8_t* data, size_t size) {
  // Two descriptors come with the first byte, for messages that name some.
  HostileServer server(std::string_view(reinterpret_cast<const char*>(data), size), 2);
  auto conn = detail::sayHello(server.stream(true), true, sentrun::deadlineAfter(2s));
  report("hello", conn ? "unique name " + conn.value()->UniqueName() : conn.error().text);
  if (!conn) return;
  if (conn.value()->UniqueName().empty()) std::abort();
  for (int i = 0; i < 2; ++i) {
    auto st = conn.value()->Call(sentrun::bus::BusName{"org.example.Service"},
                                 sentrun::bus::ObjectPath{"/org/example/Service"},
                                 sentrun::bus::InterfaceName{"org.example.Service"},
                                 sentrun::bus::MemberName{"SetAllowCaller"}, ":1.7", 2s);
    report("call", st ? "ok" : st.error().text);
    if (!st && st.error().text.empty()) std::abort();
  }
  auto creds = conn.value()->GetConnectionCredentials(sentrun::bus::BusName{":1.7"}, 2s);
  report("credentials", creds ? "process " + (creds.value().processId ? std::to_string(*creds.value().processId) : "-") +
                                    (creds.value().processFd.valid() ? " with descriptor" : "")
                              : creds.error().text);
  if (!creds && creds.error().text.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int before = openDescriptors();
  run(data, size);
  // Whatever came with the messages is closed with them or with the connection.
  if (openDescriptors() != before) std::abort();
  return 0;
}
