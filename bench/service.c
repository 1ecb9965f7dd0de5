/* The benchmark's bus service: owns kv.B0 ... kv.B<COUNT-1> on the system bus
 * and answers every method call made to it with an empty method return.
 * With --syslog PATH it also binds a datagram socket there and throws away
 * what arrives, standing in for the system-log daemon.
 *
 *   service COUNT [--syslog PATH]
 *
 * Prints "ready" on standard output once it owns every name; runs until killed.
 */
#include <dbus/dbus.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static DBusHandlerResult on_message(DBusConnection *c, DBusMessage *m, void *data) {
  (void)data;
  if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  if (!dbus_message_get_no_reply(m)) {
    DBusMessage *r = dbus_message_new_method_return(m);
    if (r) {
      dbus_connection_send(c, r, NULL);
      dbus_message_unref(r);
    }
  }
  return DBUS_HANDLER_RESULT_HANDLED;
}

static void *drain(void *arg) {
  int fd = *(int *)arg;
  char buf[8192];
  for (;;)
    if (recv(fd, buf, sizeof buf, 0) < 0) usleep(1000);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 2 && !(argc == 4 && strcmp(argv[2], "--syslog") == 0)) {
    fprintf(stderr, "usage: service COUNT [--syslog PATH]\n");
    return 2;
  }
  int count = atoi(argv[1]);

  if (argc == 4) {
    static int fd;
    struct sockaddr_un sa = {.sun_family = AF_UNIX};
    if (strlen(argv[3]) >= sizeof sa.sun_path) return 2;
    strcpy(sa.sun_path, argv[3]);
    unlink(argv[3]);
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
      perror("service: syslog socket");
      return 1;
    }
    pthread_t t;
    if (pthread_create(&t, NULL, drain, &fd) != 0) return 1;
  }

  DBusError err;
  dbus_error_init(&err);
  DBusConnection *c = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
  if (!c) {
    fprintf(stderr, "service: %s\n", err.message);
    return 1;
  }
  dbus_connection_set_exit_on_disconnect(c, TRUE);
  for (int i = 0; i < count; ++i) {
    char name[64];
    snprintf(name, sizeof name, "kv.B%d", i);
    if (dbus_bus_request_name(c, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      fprintf(stderr, "service: cannot own %s: %s\n", name, err.message ? err.message : "taken");
      return 1;
    }
  }
  if (!dbus_connection_add_filter(c, on_message, NULL, NULL)) return 1;
  printf("ready\n");
  fflush(stdout);
  while (dbus_connection_read_write_dispatch(c, -1)) {
  }
  return 0;
}
