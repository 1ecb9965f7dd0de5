// The bus's answer to GetConnectionCredentials, encoded in one place for the
// tests' scripted bus and for the fuzzing seeds (fuzz/tools). Header only, on
// libdbus alone, so that the seed tool builds it without the test support.
#pragma once

#include <dbus/dbus.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace support {

// What the answer names; an entry left empty is left out.
struct Credentials {
  std::optional<uint32_t> userId;     // UnixUserID
  std::optional<uint32_t> processId;  // ProcessID
  // One ProcessFD entry for the first, one "OtherFD" entry for each further
  // one: the descriptors' numbers in the sender, which it sends beside the
  // message (a message built with descriptor arguments names their count).
  std::vector<int> processFds;
};

// Appends the answer's one argument, an a{sv} dictionary of the entries in
// the order above, to a message being built.
inline void appendCredentials(DBusMessage* m, const Credentials& c) {
  DBusMessageIter it, dict;
  dbus_message_iter_init_append(m, &it);
  dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
  auto entry = [&](const char* key, int type, const char* sig, const void* value) {
    DBusMessageIter e, v;
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &e);
    dbus_message_iter_append_basic(&e, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&e, DBUS_TYPE_VARIANT, sig, &v);
    dbus_message_iter_append_basic(&v, type, value);
    dbus_message_iter_close_container(&e, &v);
    dbus_message_iter_close_container(&dict, &e);
  };
  if (c.userId) {
    const dbus_uint32_t uid = *c.userId;
    entry("UnixUserID", DBUS_TYPE_UINT32, "u", &uid);
  }
  if (c.processId) {
    const dbus_uint32_t pid = *c.processId;
    entry("ProcessID", DBUS_TYPE_UINT32, "u", &pid);
  }
  for (size_t i = 0; i < c.processFds.size(); ++i)
    entry(i == 0 ? "ProcessFD" : "OtherFD", DBUS_TYPE_UNIX_FD, "h", &c.processFds[i]);
  dbus_message_iter_close_container(&it, &dict);
}

}  // namespace support
