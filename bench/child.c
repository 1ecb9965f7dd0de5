/* The benchmark's minimal child: writes a start-up message that lists N
 * destinations (kv.B0 ... kv.B<N-1>, path /kv, interface kv.B), then reads
 * the readiness descriptor to its end and exits.
 *
 *   child N --fd1 3 --fd2 4
 *
 * With N > 0 it first connects to the system bus itself (libdbus, as a real
 * child does: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket) and sends the
 * unique name the bus gave it: the launcher grants only a name that the bus
 * says this process holds. The connection stays open until the child exits.
 * The launcher and the floor run this same child, so its own cost is outside
 * what is compared. With N = 0 nothing is granted, so it skips the bus and
 * sends a name nobody checks.
 */
#include <dbus/dbus.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Connects to the system bus, registered; puts the unique name it gave into
 * name. The connection is never closed. */
static int connect_bus(char *name, size_t cap) {
  DBusConnection *bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, NULL);
  if (!bus) return -1;
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  const char *unique = dbus_bus_get_unique_name(bus);
  if (!unique || strlen(unique) >= cap) return -1;
  strcpy(name, unique);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 6 || strcmp(argv[2], "--fd1") != 0 || strcmp(argv[4], "--fd2") != 0) return 2;
  int n = atoi(argv[1]);
  int out = atoi(argv[3]);
  int in = atoi(argv[5]);

  char name[256] = ":1.4242";
  if (n > 0 && connect_bus(name, sizeof name) < 0) return 5;

  char msg[4096];
  size_t len = (size_t)snprintf(msg, sizeof msg, "{\"UniqueName\":\"%s\",\"DestList\":[", name);
  for (int i = 0; i < n && len < sizeof msg; ++i)
    len += (size_t)snprintf(msg + len, sizeof msg - len,
                            "%s{\"DbusName\":\"kv.B%d\",\"DbusPath\":\"/kv\",\"DbusInterface\":\"kv.B\"}",
                            i ? "," : "", i);
  if (len < sizeof msg) len += (size_t)snprintf(msg + len, sizeof msg - len, "],\"ErrorMsg\":\"\"}");
  if (len >= sizeof msg) return 3; /* one write of at most 4096 bytes */

  if (write(out, msg, len) != (ssize_t)len) return 4;
  close(out);

  char buf[256];
  for (;;) {
    ssize_t got = read(in, buf, sizeof buf);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  return 0;
}
