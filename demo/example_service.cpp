// The demonstration's bus service: org.kavrin.Example on the system bus.
//
// SetAllowCaller(s name) adds a unique bus name to the callers it accepts; the
// bus policy decides who may make that call. Greet() answers only callers whose
// unique name was added, and refuses everyone else with an AccessDenied error.
// Every call is reported as one line on standard output, after a first line
// "ready" once the service owns its name.
#include <dbus/dbus.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

constexpr const char* kName = "org.kavrin.Example";
constexpr const char* kPath = "/org/kavrin/Example";
constexpr const char* kInterface = "org.kavrin.Example";
constexpr const char* kAccessDenied = "org.kavrin.Example.Error.AccessDenied";

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string text(const char* s) { return s ? s : ""; }

// Sends `reply` (consuming it); false when the bus connection cannot take it.
bool sendReply(DBusConnection* conn, DBusMessage* reply) {
  if (!reply) return false;
  bool ok = dbus_connection_send(conn, reply, nullptr);
  dbus_message_unref(reply);
  return ok;
}

bool replyError(DBusConnection* conn, DBusMessage* call, const char* name, const std::string& message) {
  return sendReply(conn, dbus_message_new_error(call, name, message.c_str()));
}

class Service {
 public:
  explicit Service(DBusConnection* conn) : conn_(conn) {}

  void handle(DBusMessage* msg) {
    if (dbus_message_get_type(msg) != DBUS_MESSAGE_TYPE_METHOD_CALL) return;
    const std::string sender = text(dbus_message_get_sender(msg));
    const std::string member = text(dbus_message_get_member(msg));
    const std::string iface = text(dbus_message_get_interface(msg));
    // Calls without the interface field are not served: the bus policy that
    // guards SetAllowCaller is written against this interface.
    if (text(dbus_message_get_path(msg)) != kPath || iface != kInterface) {
      replyError(conn_, msg, DBUS_ERROR_UNKNOWN_METHOD, "no method " + iface + "." + member + " here");
      return;
    }
    if (member == "SetAllowCaller") {
      setAllowCaller(msg, sender);
    } else if (member == "Greet") {
      greet(msg, sender);
    } else {
      replyError(conn_, msg, DBUS_ERROR_UNKNOWN_METHOD, "no method " + member + " on " + kInterface);
    }
  }

 private:
  void setAllowCaller(DBusMessage* msg, const std::string& sender) {
    DBusError err;
    dbus_error_init(&err);
    const char* name = nullptr;
    if (!dbus_message_get_args(msg, &err, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) || !name || !*name) {
      std::string why = dbus_error_is_set(&err) ? err.message : "the caller name is empty";
      dbus_error_free(&err);
      say("SetAllowCaller from " + sender + ": refused, " + why);
      replyError(conn_, msg, DBUS_ERROR_INVALID_ARGS, why);
      return;
    }
    allowed_.insert(name);
    say("SetAllowCaller from " + sender + ": now accepting calls from " + name);
    sendReply(conn_, dbus_message_new_method_return(msg));
  }

  void greet(DBusMessage* msg, const std::string& sender) {
    if (!allowed_.contains(sender)) {
      say("Greet from " + sender + ": refused, not an allowed caller");
      replyError(conn_, msg, kAccessDenied, "caller " + sender + " is not allowed");
      return;
    }
    say("Greet from " + sender + ": answered");
    std::string greeting = "hello " + sender + ", you are an allowed caller of " + kName;
    const char* g = greeting.c_str();
    DBusMessage* reply = dbus_message_new_method_return(msg);
    if (reply && !dbus_message_append_args(reply, DBUS_TYPE_STRING, &g, DBUS_TYPE_INVALID)) {
      dbus_message_unref(reply);
      reply = nullptr;
    }
    if (!reply) {
      replyError(conn_, msg, DBUS_ERROR_NO_MEMORY, "cannot build the reply");
      return;
    }
    sendReply(conn_, reply);
  }

  DBusConnection* conn_;
  std::set<std::string> allowed_;
};

}  // namespace

int main() {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* conn = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
  if (!conn) {
    std::fprintf(stderr, "example_service: cannot connect to the system bus: %s\n", err.message);
    return 1;
  }
  dbus_connection_set_exit_on_disconnect(conn, FALSE);
  int owned = dbus_bus_request_name(conn, kName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
  if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    std::fprintf(stderr, "example_service: cannot own %s: %s\n", kName,
                 dbus_error_is_set(&err) ? err.message : "the name has another owner");
    return 1;
  }
  say("ready");
  say(std::string("owning ") + kName + " as " + dbus_bus_get_unique_name(conn));

  Service service(conn);
  // read_write returns false once the bus has gone away.
  while (dbus_connection_read_write(conn, -1)) {
    while (DBusMessage* msg = dbus_connection_pop_message(conn)) {
      service.handle(msg);
      dbus_message_unref(msg);
    }
    dbus_connection_flush(conn);
  }
  say("the bus went away");
  dbus_connection_close(conn);
  dbus_connection_unref(conn);
  return 0;
}
