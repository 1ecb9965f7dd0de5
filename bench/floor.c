/* The benchmark's floor: the least work that reaches the launcher's result
 * for one child, done the plainest way, to compare the launcher against.
 *
 *   floor [--group NAME] [--rtt K] -- PROGRAM ARGS...
 *
 * It starts PROGRAM with ARGS and the handshake suffix (--fd1 3 --fd2 4), the
 * null device on 0 to 2, the start-up pipe on 3 and the notification pipe on
 * 4, in a process group of its own; reads the start-up message with one read;
 * with --group appends that group to its supplementary groups; gives up every
 * capability; connects to the system bus over its own socket (EXTERNAL
 * authentication, BEGIN, Hello); when the child listed destinations, asks the
 * bus for the process behind its own connection and behind the child's
 * unique name (GetConnectionCredentials, ProcessID) and refuses, killing the
 * child and exiting 1, unless the first is its own id and /proc's parent
 * chain leads from the second to the child; makes one SetAllowCaller call per
 * listed destination, each waiting for its reply; writes the readiness
 * message and exits 0.
 *
 * libdbus only builds, serialises and parses messages here (no libdbus
 * connection objects). The start-up message is scanned, not fully decoded:
 * the benchmark's child writes it compactly and in a fixed member order.
 *
 * With --rtt K it then makes K more calls to the first destination and
 * prints the median of their round-trip times as "rtt_ns <n>" on standard
 * output. Any failure exits non-zero with a message on standard error.
 */
#define _GNU_SOURCE
#include <dbus/dbus.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

#define MAX_DESTS 128
#define MAX_ARGS 64

struct dest {
  char name[256], path[256], iface[256];
};

static void die(const char *what) {
  fprintf(stderr, "floor: %s: %s\n", what, errno ? strerror(errno) : "failed");
  exit(1);
}

/* ---- the bus connection ---------------------------------------------------- */

static int bus = -1;
/* The unique name the bus gave this connection in answer to Hello. */
static char own_name[256];
static dbus_uint32_t serial;
static char inbuf[1 << 16];
static size_t inlen;

static void write_all(const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = write(bus, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("write to the bus");
    data += n;
    len -= (size_t)n;
  }
}

static void fill(void) {
  for (;;) {
    if (inlen == sizeof inbuf) {
      errno = 0;
      die("message too large");
    }
    ssize_t n = read(bus, inbuf + inlen, sizeof inbuf - inlen);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("read from the bus");
    inlen += (size_t)n;
    return;
  }
}

/* Serialises m under the next serial into out (appending at *len); gives the serial. */
static dbus_uint32_t marshal(DBusMessage *m, char *out, size_t *len, size_t cap) {
  dbus_uint32_t s = ++serial;
  dbus_message_set_serial(m, s);
  char *data;
  int n;
  if (!dbus_message_marshal(m, &data, &n)) die("marshal");
  if (*len + (size_t)n > cap) {
    errno = 0;
    die("message too large");
  }
  memcpy(out + *len, data, (size_t)n);
  *len += (size_t)n;
  dbus_free(data);
  return s;
}

/* Reads until the reply to call number s arrives; other messages are dropped.
 * Gives the reply (caller unrefs). */
static DBusMessage *await_reply(dbus_uint32_t s) {
  for (;;) {
    while (inlen >= 16) {
      int need = dbus_message_demarshal_bytes_needed(inbuf, (int)inlen);
      if (need < 0) {
        errno = 0;
        die("malformed message from the bus");
      }
      if (need == 0 || (size_t)need > inlen) break;
      DBusMessage *m = dbus_message_demarshal(inbuf, need, NULL);
      memmove(inbuf, inbuf + need, inlen - (size_t)need);
      inlen -= (size_t)need;
      if (m == NULL) continue;
      int type = dbus_message_get_type(m);
      if ((type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) &&
          dbus_message_get_reply_serial(m) == s)
        return m;
      dbus_message_unref(m);
    }
    fill();
  }
}

static void expect_return(DBusMessage *reply, const char *what) {
  if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
    fprintf(stderr, "floor: %s: %s\n", what, dbus_message_get_error_name(reply));
    exit(1);
  }
}

/* Sends prefix and m (consumed) in one write and waits for m's reply; gives
 * it (caller unrefs). */
static DBusMessage *round_trip(DBusMessage *m, const char *prefix) {
  static char out[8192];
  size_t olen = strlen(prefix);
  memcpy(out, prefix, olen);
  dbus_uint32_t s = marshal(m, out, &olen, sizeof out);
  dbus_message_unref(m);
  write_all(out, olen);
  return await_reply(s);
}

/* Sends prefix and m (consumed) and requires a successful reply. */
static void call(DBusMessage *m, const char *prefix, const char *what) {
  DBusMessage *reply = round_trip(m, prefix);
  expect_return(reply, what);
  dbus_message_unref(reply);
}

static void connect_bus(void) {
  const char *addr = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const char *path = "/var/run/dbus/system_bus_socket";
  if (addr && strncmp(addr, "unix:path=", 10) == 0) path = addr + 10;
  struct sockaddr_un sa = {.sun_family = AF_UNIX};
  if (strlen(path) >= sizeof sa.sun_path) die("bus path too long");
  strcpy(sa.sun_path, path);
  bus = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (bus < 0) die("socket");
  if (connect(bus, (struct sockaddr *)&sa, sizeof sa) != 0) die("connect to the bus");

  /* The zero byte (the server reads the credentials from the socket), then
   * EXTERNAL with the hex-encoded decimal uid. */
  char uid[32], line[128];
  int ulen = snprintf(uid, sizeof uid, "%u", (unsigned)geteuid());
  size_t len = 0;
  line[len++] = '\0';
  len += (size_t)snprintf(line + len, sizeof line - len, "AUTH EXTERNAL ");
  for (int i = 0; i < ulen; ++i) len += (size_t)snprintf(line + len, sizeof line - len, "%02x", uid[i]);
  len += (size_t)snprintf(line + len, sizeof line - len, "\r\n");
  write_all(line, len);
  char *end;
  while ((end = memmem(inbuf, inlen, "\r\n", 2)) == NULL) fill();
  if (inlen < 3 || memcmp(inbuf, "OK ", 3) != 0) {
    errno = 0;
    die("authentication failed");
  }
  size_t used = (size_t)(end + 2 - inbuf);
  memmove(inbuf, inbuf + used, inlen - used);
  inlen -= used;

  /* BEGIN and Hello in one write; the reply names this connection. */
  DBusMessage *hello = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello");
  if (!hello) die("out of memory");
  DBusMessage *reply = round_trip(hello, "BEGIN\r\n");
  expect_return(reply, "Hello");
  const char *name = NULL;
  if (!dbus_message_get_args(reply, NULL, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) ||
      strlen(name) >= sizeof own_name)
    die("Hello");
  strcpy(own_name, name);
  dbus_message_unref(reply);
}

static void call_allow(const struct dest *d, const char *unique) {
  DBusMessage *m = dbus_message_new_method_call(d->name, d->path, d->iface[0] ? d->iface : NULL, "SetAllowCaller");
  if (!m || !dbus_message_append_args(m, DBUS_TYPE_STRING, &unique, DBUS_TYPE_INVALID)) die("out of memory");
  call(m, "", "SetAllowCaller");
}

/* The process that holds the connection name, as the bus sees it (ProcessID
 * of its credentials); -1 when the bus names none (nobody holds the name, say). */
static pid_t name_owner(const char *unique) {
  DBusMessage *m = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                                "GetConnectionCredentials");
  if (!m || !dbus_message_append_args(m, DBUS_TYPE_STRING, &unique, DBUS_TYPE_INVALID)) die("out of memory");
  DBusMessage *reply = round_trip(m, "");
  pid_t pid = -1;
  DBusMessageIter it, dict;
  if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN && dbus_message_has_signature(reply, "a{sv}") &&
      dbus_message_iter_init(reply, &it)) {
    for (dbus_message_iter_recurse(&it, &dict); dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&dict)) {
      DBusMessageIter entry, value;
      const char *key = NULL;
      dbus_message_iter_recurse(&dict, &entry);
      dbus_message_iter_get_basic(&entry, &key);
      dbus_message_iter_next(&entry);
      dbus_message_iter_recurse(&entry, &value);
      if (strcmp(key, "ProcessID") == 0 && dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_UINT32) {
        dbus_uint32_t p = 0;
        dbus_message_iter_get_basic(&value, &p);
        pid = (pid_t)p;
      }
    }
  }
  dbus_message_unref(reply);
  return pid;
}

/* ---- the process tree ------------------------------------------------------ */

/* The parent from /proc/<pid>/stat ("pid (comm) state ppid ..."; comm may hold
 * blanks and parentheses, so the fields count from its last ')'), or -1. */
static pid_t parent_of(pid_t pid) {
  char path[32], buf[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  char *close_paren = strrchr(buf, ')');
  int ppid;
  if (!close_paren || sscanf(close_paren + 1, " %*c %d", &ppid) != 1) return -1;
  return ppid;
}

/* True when pid is child itself or below it. The bound only stops a looping
 * answer from /proc. */
static int is_child_or_below(pid_t pid, pid_t child) {
  for (int steps = 0; steps < (1 << 16) && pid > 0; ++steps) {
    if (pid == child) return 1;
    pid = parent_of(pid);
  }
  return 0;
}

/* ---- the start-up message ------------------------------------------------ */

/* Copies the string value of "key":"..." found at or after *at into out and
 * moves *at past it. The benchmark child's strings hold no escapes. */
static int take(const char **at, const char *key, char *out, size_t cap) {
  char pat[64];
  snprintf(pat, sizeof pat, "\"%s\":\"", key);
  const char *p = strstr(*at, pat);
  if (!p) return 0;
  p += strlen(pat);
  const char *q = strchr(p, '"');
  if (!q || (size_t)(q - p) >= cap) return 0;
  memcpy(out, p, (size_t)(q - p));
  out[q - p] = '\0';
  *at = q + 1;
  return 1;
}

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int cmp_ll(const void *a, const void *b) {
  long long x = *(const long long *)a, y = *(const long long *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  const char *group = NULL;
  long rtt = 0;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (strcmp(argv[i], "--group") == 0 && i + 1 < argc) group = argv[++i];
    else if (strcmp(argv[i], "--rtt") == 0 && i + 1 < argc) rtt = atol(argv[++i]);
    else {
      fprintf(stderr, "usage: floor [--group NAME] [--rtt K] -- PROGRAM ARGS...\n");
      return 2;
    }
  }
  if (i + 1 >= argc || argc - i > MAX_ARGS - 6) {
    fprintf(stderr, "usage: floor [--group NAME] [--rtt K] -- PROGRAM ARGS...\n");
    return 2;
  }
  const char *program = argv[i + 1];

  /* The child. */
  int notify[2], startup[2];
  if (pipe2(notify, O_CLOEXEC) != 0 || pipe2(startup, O_CLOEXEC) != 0) die("pipe2");
  char *args[MAX_ARGS];
  int n = 0;
  for (int k = i + 1; k < argc; ++k) args[n++] = argv[k];
  args[n++] = "--fd1";
  args[n++] = "3";
  args[n++] = "--fd2";
  args[n++] = "4";
  args[n] = NULL;
  /* Copies above 4, so that both moves onto 3 and 4 are real ones. */
  int startupHigh = fcntl(startup[1], F_DUPFD_CLOEXEC, 5);
  int notifyHigh = fcntl(notify[0], F_DUPFD_CLOEXEC, 5);
  if (startupHigh < 0 || notifyHigh < 0) die("fcntl");
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  sigset_t none;
  sigemptyset(&none);
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, startupHigh, 3);
  posix_spawn_file_actions_adddup2(&fa, notifyHigh, 4);
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid;
  int rc = posix_spawn(&pid, program, &fa, &attr, args, environ);
  if (rc != 0) {
    errno = rc;
    die("posix_spawn");
  }
  close(startupHigh);
  close(notifyHigh);

  /* Its start-up message: one read, within five seconds. */
  struct pollfd p = {.fd = startup[0], .events = POLLIN};
  if (poll(&p, 1, 5000) != 1) die("no start-up message");
  static char msg[4097];
  ssize_t got = read(startup[0], msg, 4096);
  if (got <= 0) die("read start-up message");
  msg[got] = '\0';
  close(startup[0]);
  static char unique[256];
  static struct dest dests[MAX_DESTS];
  int ndest = 0;
  const char *at = msg;
  if (!take(&at, "UniqueName", unique, sizeof unique)) die("no UniqueName");
  while (ndest < MAX_DESTS && take(&at, "DbusName", dests[ndest].name, sizeof dests[ndest].name)) {
    if (!take(&at, "DbusPath", dests[ndest].path, sizeof dests[ndest].path) ||
        !take(&at, "DbusInterface", dests[ndest].iface, sizeof dests[ndest].iface))
      die("incomplete destination");
    ++ndest;
  }

  /* The group. */
  if (group) {
    struct group *g = getgrnam(group);
    if (!g) die("unknown group");
    static gid_t gids[NGROUPS_MAX + 1];
    int ng = getgroups(NGROUPS_MAX, gids);
    if (ng < 0) die("getgroups");
    gids[ng++] = g->gr_gid;
    if (setgroups((size_t)ng, gids) != 0) die("setgroups");
  }

  /* Every capability given up, as the launcher does after its groups: one raw
   * capset with empty effective, permitted and inheritable sets. */
  struct __user_cap_header_struct caph = {.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  struct __user_cap_data_struct capd[_LINUX_CAPABILITY_U32S_3] = {{0}};
  if (syscall(SYS_capset, &caph, capd) != 0) die("capset");

  /* The bus and the grant calls. */
  connect_bus();
  if (ndest > 0) {
    /* Only the child's own connection is granted. A well-known name can change
     * hands at any time, so only a unique name is checked. */
    /* An id from the bus counts only once the bus gives this process's own id
     * for its own connection. */
    if (name_owner(own_name) != getpid()) {
      kill(pid, SIGKILL);
      fprintf(stderr, "floor: the bus does not see this process as itself\n");
      return 1;
    }
    pid_t owner = unique[0] == ':' ? name_owner(unique) : -1;
    if (!is_child_or_below(owner, pid)) {
      kill(pid, SIGKILL);
      fprintf(stderr, "floor: %s is not held by the child\n", unique);
      return 1;
    }
  }
  for (int k = 0; k < ndest; ++k) call_allow(&dests[k], unique);

  if (rtt > 0 && ndest > 0) {
    long long *t = malloc(sizeof *t * (size_t)rtt);
    if (!t) die("out of memory");
    for (long k = 0; k < rtt; ++k) {
      long long t0 = now_ns();
      call_allow(&dests[0], unique);
      t[k] = now_ns() - t0;
    }
    qsort(t, (size_t)rtt, sizeof *t, cmp_ll);
    printf("rtt_ns %lld\n", t[rtt / 2]);
    free(t);
  }

  /* Readiness. */
  static const char ready[] = "{\"Result\":true,\"Message\":\"\"}";
  if (write(notify[1], ready, sizeof ready - 1) != (ssize_t)(sizeof ready - 1)) die("write readiness");
  close(notify[1]);
  return 0;
}
