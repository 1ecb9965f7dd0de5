// Writes the binary seeds of fuzz_bus_messages and fuzz_bus_auth: what a bus
// says to the client, the messages built by libdbus. Run from the fuzz folder
// (`fuzz_make_bus_seeds corpus`) after changing it; the seeds are kept in the
// tree, so this is not part of any build.
#include <dbus/dbus.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/wire.hpp"
#include "support/bus_credentials.hpp"
#include "support/text.hpp"

using support::hex;

namespace {

std::string dir;

std::string marshal(DBusMessage* m, uint32_t serial) {
  dbus_message_set_serial(m, serial);
  char* data = nullptr;
  int len = 0;
  if (!dbus_message_marshal(m, &data, &len)) std::abort();
  std::string out(data, static_cast<size_t>(len));
  dbus_free(data);
  dbus_message_unref(m);
  return out;
}

DBusMessage* withSender(DBusMessage* m) {
  dbus_message_set_sender(m, "org.freedesktop.DBus");
  return m;
}

std::string methodReturn(uint32_t replyTo, const char* name = nullptr, uint32_t serial = 100) {
  DBusMessage* m = withSender(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
  dbus_message_set_reply_serial(m, replyTo);
  if (name) dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  return marshal(m, serial);
}

std::string intReturn(uint32_t replyTo) {
  DBusMessage* m = withSender(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
  dbus_message_set_reply_serial(m, replyTo);
  dbus_uint32_t v = 7;
  dbus_message_append_args(m, DBUS_TYPE_UINT32, &v, DBUS_TYPE_INVALID);
  return marshal(m, 101);
}

std::string errorReply(uint32_t replyTo, const char* name, const char* text) {
  DBusMessage* m = withSender(dbus_message_new(DBUS_MESSAGE_TYPE_ERROR));
  dbus_message_set_reply_serial(m, replyTo);
  dbus_message_set_error_name(m, name);
  if (text) dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  return marshal(m, 102);
}

std::string signal(const char* member, const char* arg) {
  DBusMessage* m = withSender(dbus_message_new_signal("/org/freedesktop/DBus", "org.freedesktop.DBus", member));
  dbus_message_append_args(m, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID);
  return marshal(m, 103);
}

std::string call(const char* iface, const char* member, bool noReply = false) {
  DBusMessage* m = withSender(dbus_message_new_method_call(":1.1", "/", iface, member));
  dbus_message_set_no_reply(m, noReply);
  return marshal(m, 104);
}

// A reply that names descriptors: n of the ones that arrive with the input.
std::string fdReturn(uint32_t replyTo, int n, uint32_t serial) {
  DBusMessage* m = withSender(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
  dbus_message_set_reply_serial(m, replyTo);
  for (int i = 0; i < n; ++i) {
    int fd = 0;
    dbus_message_append_args(m, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID);
  }
  return marshal(m, serial);
}

// GetConnectionCredentials' answer: ProcessID, and ProcessFD when withFd.
std::string credentials(uint32_t replyTo, bool withFd, const char* sender = "org.freedesktop.DBus") {
  DBusMessage* m = dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN);
  dbus_message_set_sender(m, sender);
  dbus_message_set_reply_serial(m, replyTo);
  support::Credentials c{.processId = 4242};
  if (withFd) c.processFds = {0};
  support::appendCredentials(m, c);
  return marshal(m, 105);
}

// A unicast signal from another user of the bus carrying one descriptor and
// a header field of an unknown code holding a variant of a variant, which a
// bus passes on as it is.
std::string foreignSignal() {
  DBusMessage* m = dbus_message_new_signal("/org/example/Other", "org.example.Other", "Hello");
  dbus_message_set_sender(m, ":1.9");
  dbus_message_set_destination(m, ":1.42");
  int fd = 0;
  dbus_message_append_args(m, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID);
  return support::withHeaderField(marshal(m, 108), 100, "v", [](support::WireWriter& w) {
    w.sig("v");
    w.sig("s");
    w.str("x");
  });
}

void write(const std::string& name, const std::string& bytes) {
  std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  std::string root = argv[1];
  // Hello is serial 1, the two calls after it 2 and 3, unless the client
  // answers calls in between: every answer takes a serial too.
  const std::string hello = methodReturn(1, ":1.42");

  dir = root + "/bus_messages";
  write("replies", hello + methodReturn(2) + methodReturn(3));
  write("error_replies", hello + errorReply(2, "org.freedesktop.DBus.Error.AccessDenied", "caller not allowed") +
                             errorReply(3, "org.freedesktop.DBus.Error.Failed", nullptr));
  // The three calls that want an answer take serials 2 to 4.
  write("interleaved", signal("NameAcquired", ":1.42") + methodReturn(77) + call("org.freedesktop.DBus.Peer", "Ping") +
                           call(nullptr, "Ping") + call("org.example.Other", "Get") +
                           call("org.example.Other", "Quiet", true) + hello + signal("NameLost", "x") +
                           errorReply(9, "org.example.Stale", "old") + methodReturn(5) + methodReturn(6));
  write("hello_error", errorReply(1, "org.freedesktop.DBus.Error.AccessDenied", "no"));
  write("hello_no_name", methodReturn(1) + intReturn(1));
  write("hello_empty_name", methodReturn(1, ""));
  std::string bad = hello;
  bad[0] = 'x';  // no byte order: nothing after it can be framed
  write("bad_framing", bad);
  write("truncated", hello + methodReturn(2).substr(0, 20));
  // Replies that carry descriptors; credentials with and without a process
  // descriptor, the first answer from another sender.
  write("descriptors", hello + fdReturn(2, 1, 106) + fdReturn(3, 1, 107) + credentials(4, false));
  write("credentials", hello + methodReturn(2) + methodReturn(3) + credentials(4, true, ":1.9") +
                           credentials(4, true));
  write("missing_descriptors", hello + fdReturn(2, 3, 106) + methodReturn(3));
  write("foreign_fields", hello + foreignSignal() + methodReturn(2) + foreignSignal() + methodReturn(3));

  dir = root + "/bus_auth";
  const std::string tcp(1, '\0'), unix(1, '\1');
  write("external_unix", unix + "REJECTED EXTERNAL\r\nOK 0123456789abcdef\r\nAGREE_UNIX_FD\r\n" + hello);
  write("external_tcp", tcp + "REJECTED EXTERNAL\r\nOK 0123456789abcdef\r\n" + hello);
  write("unix_fd_refused", unix + "REJECTED EXTERNAL\r\nOK 0123456789abcdef\r\nERROR no fds\r\n" + hello);
  write("cookie", unix + "REJECTED DBUS_COOKIE_SHA1 EXTERNAL\r\nDATA " + hex("org_freedesktop_general 1 a1b2c3d4") +
                      "\r\nOK 0123456789abcdef\r\nAGREE_UNIX_FD\r\n" + hello);
  write("cookie_unknown", tcp + "REJECTED DBUS_COOKIE_SHA1 EXTERNAL\r\nDATA " + hex("org_freedesktop_general 9 ab") +
                              "\r\nREJECTED\r\nOK 0123456789abcdef\r\n" + hello);
  write("cookie_bad_context", tcp + "REJECTED DBUS_COOKIE_SHA1\r\nDATA " + hex("../x 1 ab") + "\r\nREJECTED\r\n");
  write("rejected_all", unix + "REJECTED EXTERNAL DBUS_COOKIE_SHA1 ANONYMOUS\r\nREJECTED\r\nDATA zz\r\nREJECTED\r\n");
  write("unexpected", unix + "REJECTED EXTERNAL\r\nERROR what\r\nREJECTED EXTERNAL\r\n");
  write("not_rejected", unix + "OK 0123456789abcdef\r\n");
  return 0;
}
