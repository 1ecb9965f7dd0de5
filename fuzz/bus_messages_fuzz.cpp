// Bus messages from a hostile server, read the way the client reads them once
// authentication has passed: Hello and its reply, then two calls and an owner
// query. Framing, replies, error replies, stale replies, replies from other
// senders, signals, incoming method calls (which the client answers),
// credentials and messages that name descriptors (two arrive with the first
// byte) all come from the input. Every message the input frames is also read
// by the walk that counts its descriptors, which must agree with libdbus.
#include <dbus/dbus.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bus/framing.hpp"
#include "bus/stream.hpp"
#include "hostile_server.hpp"

using namespace std::chrono_literals;
namespace detail = sentrun::bus::detail;

namespace {

// Whether libdbus parses the message.
bool libdbusTakes(const std::string& m) {
  DBusMessage* parsed = dbus_message_demarshal(m.data(), static_cast<int>(m.size()), nullptr);
  if (parsed == nullptr) return false;
  dbus_message_unref(parsed);
  return true;
}

// The message with the 32-bit value at offset set to v, in its byte order.
std::string withCount(std::string m, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    const int shift = m[0] == DBUS_LITTLE_ENDIAN ? 8 * i : 8 * (3 - i);
    m[offset + static_cast<size_t>(i)] = static_cast<char>(v >> shift);
  }
  return m;
}

// The length of the header field array, as the fixed part of the header gives it.
size_t fieldsLength(const std::string& m) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int shift = m[0] == DBUS_LITTLE_ENDIAN ? 8 * i : 8 * (3 - i);
    v |= static_cast<uint32_t>(static_cast<unsigned char>(m[12 + static_cast<size_t>(i)])) << shift;
  }
  return v;
}

// Whatever libdbus parses, the walk reads alike. libdbus parses no message
// that names descriptors it was not handed: one it parses names none. Where
// the walk finds a count, a message that libdbus parses with that count at
// 0 must name a descriptor there: with a count of 1 it is refused again.
void compareWalk(std::string_view input) {
  while (input.size() >= DBUS_MINIMUM_HEADER_SIZE) {
    const int len = input.size() > INT_MAX ? INT_MAX : static_cast<int>(input.size());
    const int need = dbus_message_demarshal_bytes_needed(input.data(), len);
    if (need <= 0 || static_cast<size_t>(need) > input.size()) return;
    const std::string m(input.substr(0, static_cast<size_t>(need)));
    input.remove_prefix(static_cast<size_t>(need));
    auto walked = detail::descriptorCount(m);
    if (libdbusTakes(m)) {
      if (!walked || walked.value().count != 0) std::abort();
      continue;
    }
    if (!walked) {
      // Perhaps libdbus refuses it only for the descriptors it names: with
      // some 32-bit value of the header fields at 0 instead (the last ones
      // first, where libdbus puts the count), a message that libdbus takes
      // must be read too.
      const size_t end = std::min(m.size(), size_t{DBUS_MINIMUM_HEADER_SIZE} + fieldsLength(m));
      int tries = 0;
      for (size_t at = (end - 4) / 4 * 4; at >= DBUS_MINIMUM_HEADER_SIZE && tries < 64; at -= 4, ++tries) {
        const std::string zero = withCount(m, at, 0);
        if (libdbusTakes(zero) && !detail::descriptorCount(zero)) std::abort();
      }
      continue;
    }
    if (walked.value().count == 0) continue;
    const size_t at = walked.value().offset;
    if (libdbusTakes(withCount(m, at, 0)) && libdbusTakes(withCount(m, at, 1))) std::abort();
  }
}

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
  compareWalk(std::string_view(reinterpret_cast<const char*>(data), size));
  run(data, size);
  // Whatever came with the messages is closed with them or with the connection.
  if (openDescriptors() != before) std::abort();
  return 0;
}
