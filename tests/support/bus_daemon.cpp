/*
 * Turns a BusConfig into a dbus-daemon configuration file, starts the daemon on it and splits the
 * one line it prints into a list of addresses. The constructor does all of this in order, so
 * address() only searches a list that no longer changes.
 */
#include "support/bus_daemon.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "util/sys.hpp"


namespace support {

std::string busConfig(const BusConfig& config) {
  std::string conf =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n  <type>" +
      config.type + "</type>\n";
  for (const auto& l : config.listen) conf += "  <listen>" + l + "</listen>\n";
  if (!config.auth.empty()) conf += "  <auth>" + config.auth + "</auth>\n";
  // dbus-daemon lets a later matching rule win, so config.policy has to follow these open defaults
  // to be able to narrow them.
  conf +=
      "  <policy context=\"default\">\n"
      "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
      "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
      "  </policy>\n" +
      config.policy + "</busconfig>\n";
  return conf;
}

// The deny goes into the default context and the allow into the group's, which the daemon applies
// afterwards, so for members the allow overrides the deny.
std::string grantPolicy(const std::string& group, const std::vector<std::string>& interfaces) {
  std::string deny, allow;
  for (const auto& i : interfaces) {
    deny += "    <deny send_interface=\"" + i + "\" send_member=\"SetAllowCaller\"/>\n";
    allow += "    <allow send_interface=\"" + i + "\" send_member=\"SetAllowCaller\"/>\n";
  }
  return "  <policy context=\"default\">\n" + deny + "  </policy>\n  <policy group=\"" + group + "\">\n" + allow +
         "  </policy>\n";
}

BusDaemon::BusDaemon(const std::string& dir, const BusConfig& config, const std::vector<std::string>& env) {
  const std::string conf = dir + "/bus.conf", tmp = dir + "/bus-tmp";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the daemon reads it.
  std::ofstream(conf) << busConfig(config);
  if (::mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + tmp);
  std::vector<std::string> fullEnv = {kPathEntry, "TMPDIR=" + tmp};
  fullEnv.insert(fullEnv.end(), env.begin(), env.end());

  // What the daemon complains about goes to a log beside its configuration.
  sentrun::UniqueFd log(::open((dir + "/bus.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  // One line, every listener's address separated by ';', once they all listen.
  process_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile",
                                            "--nosyslog", "--print-address"},
                   fullEnv, "\n", log.get());
  std::string line = process_->said();
  line.erase(line.find('\n'));
  // For "unix:path=/a;tcp:host=b" (23 characters) the first pass takes 0 to 12 and the second 13
  // to 23; start then becomes 24 and the loop ends. An empty line yields one empty address.
  for (size_t start = 0; start <= line.size();) {
    size_t end = line.find(';', start);
    if (end == std::string::npos) end = line.size();
    addresses_.push_back(line.substr(start, end - start));
    start = end + 1;
  }
}

std::string BusDaemon::address(std::string_view transport) const {
  // The colon must follow the transport directly, so "nonce" does not match "nonce-tcp:"; the size
  // test keeps that index in range.
  for (const auto& a : addresses_)
    if (a.size() > transport.size() && a.compare(0, transport.size(), transport) == 0 && a[transport.size()] == ':')
      return a;
  return "";
}

}  // namespace support
