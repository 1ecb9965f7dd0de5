/* A bus service that serves only programs sentrun started, written with
 * sd-bus (libsystemd). It owns org.kavrin.Example on the system bus, with the
 * same object, interface and methods as the libdbus example, so the same bus
 * policy (org.kavrin.Example.conf) and the same example child fit it:
 *
 *   SetAllowCaller(s name)  remember a unique bus name as a caller to serve;
 *                           the bus policy decides who may make this call
 *   Greet() -> s            answer a remembered caller; refuse everyone else
 *                           with org.kavrin.Example.Error.AccessDenied
 *
 * A remembered name is forgotten when the bus announces that it has left.
 * Every call is reported as one line on standard output, after a first line
 * "ready" once the service owns its name.
 *
 *   cc -o example-service example_service_sdbus.c $(pkg-config --cflags --libs libsystemd)
 */
#define _GNU_SOURCE /* asprintf */
#include <errno.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>

#define SERVICE_NAME "org.kavrin.Example"
#define SERVICE_PATH "/org/kavrin/Example"
#define SERVICE_INTERFACE "org.kavrin.Example"
#define ERROR_ACCESS_DENIED "org.kavrin.Example.Error.AccessDenied"
#define ERROR_GONE "org.kavrin.Example.Error.CallerGone"

/* The unique names the service was told to accept. */
struct callers {
  char **names;
  size_t count, capacity;
};

static void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vprintf(format, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
}

static bool known(const struct callers *c, const char *name) {
  for (size_t i = 0; i < c->count; i++)
    if (strcmp(c->names[i], name) == 0) return true;
  return false;
}

static int remember(struct callers *c, const char *name) {
  if (known(c, name)) return 0;
  if (c->count == c->capacity) {
    size_t capacity = c->capacity ? 2 * c->capacity : 8;
    char **names = realloc(c->names, capacity * sizeof *names);
    if (!names) return -ENOMEM;
    c->names = names;
    c->capacity = capacity;
  }
  char *copy = strdup(name);
  if (!copy) return -ENOMEM;
  c->names[c->count++] = copy;
  return 0;
}

/* False when the name was not remembered. */
static bool forget(struct callers *c, const char *name) {
  for (size_t i = 0; i < c->count; i++) {
    if (strcmp(c->names[i], name) != 0) continue;
    free(c->names[i]);
    c->names[i] = c->names[--c->count];
    return true;
  }
  return false;
}

/* The sender of a method call is the caller's unique name, set by the bus. */
static const char *sender_of(sd_bus_message *m) {
  const char *sender = sd_bus_message_get_sender(m);
  return sender ? sender : "(no sender)";
}

/* No group check here: the bus policy lets only the launcher's group send
 * this call, and the bus tests the groups of the launcher's connection as it
 * routes the call. sd-bus's own credentials of a sender carry supplementary
 * groups only when read back from /proc afterwards (SD_BUS_CREDS_AUGMENT),
 * by which time the process may have changed them, or gone. */
static int set_allow_caller(sd_bus_message *m, void *userdata, sd_bus_error *error) {
  struct callers *c = userdata;
  const char *name;
  int r = sd_bus_message_read(m, "s", &name);
  if (r < 0) return r;
  /* Only a unique name stays with one connection: a well-known name can
   * change owners. */
  if (name[0] != ':') {
    say("SetAllowCaller from %s: refused, %s is not a unique name", sender_of(m), name);
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "%s is not a unique name", name);
  }
  r = remember(c, name);
  if (r < 0) return r;

  /* The caller may have left the bus before this call arrived, its
   * NameOwnerChanged already gone by: ask the bus whether it is still there. */
  sd_bus_message *reply = NULL;
  int present = 0;
  r = sd_bus_call_method(sd_bus_message_get_bus(m), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", error, &reply, "s", name);
  if (r >= 0) r = sd_bus_message_read(reply, "b", &present);
  sd_bus_message_unref(reply);
  if (r < 0 || !present) {
    forget(c, name);
    say("SetAllowCaller from %s: refused, %s is not on the bus", sender_of(m), name);
    if (r < 0) return r;
    return sd_bus_error_setf(error, ERROR_GONE, "%s has left the bus", name);
  }
  say("SetAllowCaller from %s: now accepting calls from %s", sender_of(m), name);
  return sd_bus_reply_method_return(m, "");
}

static int greet(sd_bus_message *m, void *userdata, sd_bus_error *error) {
  const struct callers *c = userdata;
  const char *sender = sender_of(m);
  if (!known(c, sender)) {
    say("Greet from %s: refused, not an allowed caller", sender);
    return sd_bus_error_setf(error, ERROR_ACCESS_DENIED, "caller %s is not allowed", sender);
  }
  say("Greet from %s: answered", sender);
  char *greeting = NULL;
  if (asprintf(&greeting, "hello %s, you are an allowed caller of %s", sender, SERVICE_NAME) < 0) return -ENOMEM;
  int r = sd_bus_reply_method_return(m, "s", greeting);
  free(greeting);
  return r;
}

/* NameOwnerChanged(name, old owner, new owner): a unique name whose new owner
 * is empty has left the bus, for good; the bus never hands it out again. */
static int name_owner_changed(sd_bus_message *m, void *userdata, sd_bus_error *error) {
  (void)error;
  struct callers *c = userdata;
  const char *name, *old_owner, *new_owner;
  int r = sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner);
  if (r < 0) return 0;
  if (new_owner[0] == '\0' && forget(c, name)) say("%s left the bus: forgotten", name);
  return 0;
}

/* SD_BUS_VTABLE_UNPRIVILEGED: without it, sd-bus refuses a call before the
 * handler runs when the caller's user is not the service's (root callers
 * excepted), replying "Access to org.kavrin.Example.SetAllowCaller() not
 * permitted.". The launcher runs as whoever started it, and the programs it
 * starts run as that user too: without the flag only root's grants would
 * arrive. With it the bus policy decides who may grant, and Greet checks its
 * caller itself. */
static const sd_bus_vtable example_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetAllowCaller", "s", "", set_allow_caller, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Greet", "", "s", greet, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int main(void) {
  struct callers callers = {0};
  sd_bus *bus = NULL;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    fprintf(stderr, "example-service: cannot connect to the system bus: %s\n", strerror(-r));
    return 1;
  }
  /* Listen for names leaving before any grant can arrive. The sender in the
   * match is the bus itself, whose name nobody else can own, so no other
   * connection can make the service forget a caller. */
  r = sd_bus_match_signal(bus, NULL, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameOwnerChanged", name_owner_changed, &callers);
  if (r >= 0) r = sd_bus_add_object_vtable(bus, NULL, SERVICE_PATH, SERVICE_INTERFACE, example_vtable, &callers);
  if (r < 0) {
    fprintf(stderr, "example-service: cannot set up the service: %s\n", strerror(-r));
    return 1;
  }
  r = sd_bus_request_name(bus, SERVICE_NAME, 0);
  if (r < 0) {
    fprintf(stderr, "example-service: cannot own %s: %s\n", SERVICE_NAME, strerror(-r));
    return 1;
  }
  const char *unique = NULL;
  sd_bus_get_unique_name(bus, &unique);
  say("ready");
  say("owning %s as %s", SERVICE_NAME, unique ? unique : "?");

  for (;;) {
    r = sd_bus_process(bus, NULL);
    if (r < 0) break;
    if (r > 0) continue;
    r = sd_bus_wait(bus, UINT64_MAX);
    if (r < 0 && r != -EINTR) break;
  }
  say("the bus went away: %s", strerror(-r));
  sd_bus_flush_close_unref(bus);
  for (size_t i = 0; i < callers.count; i++) free(callers.names[i]);
  free(callers.names);
  return 0;
}
