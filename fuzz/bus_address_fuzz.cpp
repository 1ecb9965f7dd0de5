// The bus address parser on any DBUS_SYSTEM_BUS_ADDRESS text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// The address parser is private to the bus client; this target reads it alone.
#include "bus/address.hpp"

using sentrun::bus::Transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t semis = 0;
  for (char c : text) semis += c == ';';
  auto entries = sentrun::bus::parseAddress(text);
  // One result for every entry, the empty ones included.
  if (entries.size() != semis + 1) std::abort();
  for (const auto& e : entries) {
    if (!e) {
      if (e.error().text.empty()) std::abort();
      continue;
    }
    const auto& a = e.value();
    // What the dialer relies on.
    switch (a.transport) {
      case Transport::Unix:
        if (a.path.empty() == a.abstract.empty()) std::abort();
        break;
      case Transport::NonceTcp:
        if (a.noncefile.empty()) std::abort();
        [[fallthrough]];
      case Transport::Tcp:
        if (a.host.empty() || a.port.empty()) std::abort();
        if (!a.family.empty() && a.family != "ipv4" && a.family != "ipv6") std::abort();
        break;
    }
  }
  (void)sentrun::bus::unescapeAddressValue(text);
  return 0;
}
