// The demonstration's child, installed as /usr/libexec/kavrin/example.
//
//   example OUTCOME-FILE --fd1 3 --fd2 4
//
// It connects to the system bus, tells the launcher its unique name and that
// org.kavrin.Example must accept it, waits for the launcher's readiness
// message, then calls Greet on that service. What happened goes to
// OUTCOME-FILE (its standard output is the null device under the launcher),
// written whole by a rename so that a reader never sees half of it. It then
// stays on the bus, as a real service would, until the bus goes away.
#include <dbus/dbus.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "sentrun_child.hpp"

namespace {

using sentrun::child::Destination;

constexpr const char* kName = "org.kavrin.Example";
constexpr const char* kPath = "/org/kavrin/Example";
constexpr const char* kInterface = "org.kavrin.Example";
constexpr auto kReadyBound = std::chrono::seconds(30);
constexpr int kCallTimeoutMs = 10000;

class Outcome {
 public:
  explicit Outcome(std::string path) : path_(std::move(path)) {}

  void add(const std::string& key, const std::string& value) {
    text_ += key + ": " + value + "\n";
    save();
  }

 private:
  void save() {
    if (path_.empty()) return;
    std::string tmp = path_ + ".tmp";
    int fd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return;
    bool ok = ::write(fd, text_.data(), text_.size()) == static_cast<ssize_t>(text_.size());
    ok = ::close(fd) == 0 && ok;
    if (ok) ::rename(tmp.c_str(), path_.c_str());
  }

  std::string path_;
  std::string text_;
};

// Calls Greet and describes the answer in one line.
std::string greet(DBusConnection* conn) {
  DBusMessage* call = dbus_message_new_method_call(kName, kPath, kInterface, "Greet");
  if (!call) return "error: cannot build the call";
  DBusError err;
  dbus_error_init(&err);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, call, kCallTimeoutMs, &err);
  dbus_message_unref(call);
  if (!reply) {
    std::string line = std::string("error ") + err.name + ": " + err.message;
    dbus_error_free(&err);
    return line;
  }
  const char* greeting = nullptr;
  std::string line;
  if (dbus_message_get_args(reply, &err, DBUS_TYPE_STRING, &greeting, DBUS_TYPE_INVALID)) {
    line = std::string("reply \"") + greeting + "\"";
  } else {
    line = std::string("malformed reply: ") + err.message;
    dbus_error_free(&err);
  }
  dbus_message_unref(reply);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  auto hs = sentrun::child::parseArgs(argc, argv, &why);
  if (!hs) {
    std::fprintf(stderr, "example: %s\n", why.c_str());
    return 2;
  }
  Outcome outcome(hs->args.empty() ? "" : hs->args[0]);
  outcome.add("pid", std::to_string(::getpid()));

  auto report = [&](const std::string& uniqueName, const std::string& errorMsg) {
    std::vector<Destination> dests;
    if (errorMsg.empty()) dests.push_back({kName, kPath, kInterface});
    std::string msg = sentrun::child::encodeStartup(uniqueName, dests, errorMsg);
    std::string sendError;
    bool sent = sentrun::child::sendStartup(hs->startupFd, msg, &sendError);
    outcome.add("start-up message", sent ? msg : "not sent: " + sendError);
    return sent;
  };

  if (hs->args.size() != 1) {
    report("", "example: expected one argument, the outcome file");
    return 2;
  }

  DBusError err;
  dbus_error_init(&err);
  DBusConnection* conn = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
  if (!conn) {
    std::string text = std::string("example: cannot connect to the system bus: ") + err.message;
    dbus_error_free(&err);
    report("", text);
    return 1;
  }
  dbus_connection_set_exit_on_disconnect(conn, FALSE);
  const std::string unique = dbus_bus_get_unique_name(conn);
  outcome.add("unique name", unique);
  if (!report(unique, "")) return 1;

  std::string raw;
  if (!sentrun::child::waitReady(hs->notifyFd, kReadyBound, &why, &raw)) {
    outcome.add("readiness", "failed: " + why);
    return 1;
  }
  outcome.add("readiness message", raw);
  outcome.add("Greet", greet(conn));

  // Stay on the bus until it goes away; method calls get libdbus's default answers.
  while (dbus_connection_read_write_dispatch(conn, -1)) {
  }
  dbus_connection_close(conn);
  dbus_connection_unref(conn);
  return 0;
}
