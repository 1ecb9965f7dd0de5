// Bus addresses: "transport:key=value,key=value" entries separated by ";".
#include <cstdlib>

#include "bus/address.hpp"
#include "util/text.hpp"

namespace sentrun::bus {

namespace {

// The standard system-bus socket, used when the environment names no address.
constexpr const char* kDefaultSystemBusAddress = "unix:path=/var/run/dbus/system_bus_socket";

// The first value given for key, empty when the key is absent: an empty value
// and a missing key mean the same to every transport.
const std::string& valueOf(const AddressEntry& e, std::string_view key) {
  static const std::string none;
  for (const auto& [k, v] : e.pairs)
    if (k == key) return v;
  return none;
}

}  // namespace

Result<std::string> unescapeAddressValue(std::string_view value) {
  auto decoded = percentDecode(value);
  if (!decoded) return Error{"dbus: invalid bus address (invalid escape in value)"};
  return std::move(*decoded);
}

Result<AddressEntry> parseAddressEntry(std::string_view entry) {
  size_t colon = entry.find(':');
  if (colon == std::string_view::npos) return Error{"dbus: invalid bus address (no transport)"};
  std::string_view transport = entry.substr(0, colon);
  AddressEntry e;
  if (transport == "unix")
    e.transport = Transport::Unix;
  else if (transport == "tcp")
    e.transport = Transport::Tcp;
  else if (transport == "nonce-tcp")
    e.transport = Transport::NonceTcp;
  else
    return Error{"dbus: invalid bus address (invalid or unsupported transport)"};

  std::string_view rest = entry.substr(colon + 1);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t eq = pair.find('=');
    // A part without "=" names no value; it is passed over like an unknown key.
    if (eq == std::string_view::npos) continue;
    auto value = unescapeAddressValue(pair.substr(eq + 1));
    if (!value) return value.error();
    e.pairs.emplace_back(std::string(pair.substr(0, eq)), std::move(value).value());
  }

  switch (e.transport) {
    case Transport::Unix:
      e.path = valueOf(e, "path");
      e.abstract = valueOf(e, "abstract");
      if (e.path.empty() && e.abstract.empty())
        return Error{"dbus: invalid address (neither path nor abstract set)"};
      if (!e.path.empty() && !e.abstract.empty())
        return Error{"dbus: invalid address (both path and abstract set)"};
      break;
    case Transport::Tcp:
    case Transport::NonceTcp:
      e.host = valueOf(e, "host");
      e.port = valueOf(e, "port");
      e.family = valueOf(e, "family");
      if (e.transport == Transport::Tcp) {
        if (e.host.empty() || e.port.empty())
          return Error{"dbus: unsupported address (must set host and port)"};
      } else {
        e.noncefile = valueOf(e, "noncefile");
        if (e.host.empty() || e.port.empty() || e.noncefile.empty())
          return Error{"dbus: unsupported address (must set host, port and noncefile)"};
      }
      if (!e.family.empty() && e.family != "ipv4" && e.family != "ipv6")
        return Error{"dbus: invalid tcp family (must be ipv4 or ipv6)"};
      break;
  }
  return e;
}

std::vector<Result<AddressEntry>> parseAddress(std::string_view address) {
  std::vector<Result<AddressEntry>> out;
  while (true) {
    size_t semi = address.find(';');
    out.push_back(parseAddressEntry(address.substr(0, semi)));
    if (semi == std::string_view::npos) break;
    address = address.substr(semi + 1);
  }
  return out;
}

std::string systemBusAddress() {
  // secure_getenv gives nothing in secure-execution mode, so a privileged
  // launcher never takes its bus from the caller.
  const char* env = ::secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (env != nullptr && *env != '\0') return env;
  return kDefaultSystemBusAddress;
}

}  // namespace sentrun::bus
