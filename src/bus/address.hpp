// Private to the bus client: bus addresses ("transport:key=value,...;..."),
// read into entries that the dialer connects to. The unit tests and the
// address fuzz target include it to read addresses of their own.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace sentrun::bus {

enum class Transport { Unix, Tcp, NonceTcp };

// One entry of a bus address, checked for its transport's keys.
struct AddressEntry {
  Transport transport = Transport::Unix;
  // Every key=value pair of the entry, values unescaped, in the order given.
  std::vector<std::pair<std::string, std::string>> pairs;
  // unix: exactly one of path and abstract is set.
  std::string path;
  std::string abstract;
  // tcp and nonce-tcp.
  std::string host;
  std::string port;
  std::string family;  // "", "ipv4" or "ipv6"
  // nonce-tcp.
  std::string noncefile;
  bool operator==(const AddressEntry&) const = default;
};

// Reads one entry ("transport:key=value,...") into its parts, or gives the
// error text that entry earns.
Result<AddressEntry> parseAddressEntry(std::string_view entry);

// Splits an address at ";" and reads every entry; an entry's error does not
// stop the others, since the entries are tried in order.
std::vector<Result<AddressEntry>> parseAddress(std::string_view address);

// The value of an address key with its %xx escapes decoded, or an error for
// a broken escape.
Result<std::string> unescapeAddressValue(std::string_view value);

// The system bus address: DBUS_SYSTEM_BUS_ADDRESS when set and not empty,
// else the standard socket. In secure-execution mode the caller's
// environment is not consulted.
std::string systemBusAddress();

}  // namespace sentrun::bus
