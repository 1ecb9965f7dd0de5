// A real dbus-daemon for a test: its configuration, written in one place,
// and the daemon itself, which tells the test its addresses.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace support {

struct BusConfig {
  std::string type = "custom";
  std::vector<std::string> listen;
  std::string auth;    // the one mechanism the bus offers; "" for the daemon's own set
  std::string policy;  // further elements of <busconfig>: policies, includes
};

// The configuration file's text: the type, listen addresses and mechanism, a
// default policy under which any user connects, owns any name and sends and
// receives anything, then the further elements.
std::string busConfig(const BusConfig& config);

// Policy elements under which only members of group may call
// SetAllowCaller on these interfaces, as on a real system bus.
std::string grantPolicy(const std::string& group, const std::vector<std::string>& interfaces);

// A dbus-daemon started in dir, an existing directory that the caller
// removes after the daemon: its configuration and its log (what it says on
// standard error) go there, and its TMPDIR (where a nonce-tcp listener puts
// its nonce file) is a directory of its own in there, so that nothing of the
// daemon is left elsewhere. The daemon says its addresses once it listens
// (--print-address); it is killed when the object goes.
class BusDaemon {
 public:
  // env: entries of the daemon's environment beside PATH and TMPDIR (HOME,
  // where the daemon keeps its cookie keyring, say).
  BusDaemon(const std::string& dir, const BusConfig& config, const std::vector<std::string>& env = {});

  // The address of each listener, as the daemon printed it, in the order of
  // the configuration.
  const std::vector<std::string>& addresses() const { return addresses_; }
  // The first of them whose transport is the given one ("tcp", "nonce-tcp"...); "" for none.
  std::string address(std::string_view transport) const;
  pid_t pid() const { return process_->pid(); }

 private:
  std::optional<Process> process_;
  std::vector<std::string> addresses_;
};

}  // namespace support
