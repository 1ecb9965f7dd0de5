/* The benchmark's minimal child: writes a start-up message that lists N
 * destinations (kv.B0 ... kv.B<N-1>, path /kv, interface kv.B), then reads
 * the readiness descriptor to its end and exits.
 *
 *   child N --fd1 3 --fd2 4
 *
 * With N > 0 it first connects to the system bus itself (DBUS_SYSTEM_BUS_ADDRESS
 * when it is a unix:path= address, else the standard socket), authenticates,
 * says Hello and sends the unique name the bus gave it: the launcher grants
 * only a name that the bus says this process holds. The connection stays open
 * until the child exits. It is a raw socket with a hand-built Hello rather
 * than libdbus, so that the child stays small next to what is compared; the
 * launcher and the floor run this same child. With N = 0 nothing is granted,
 * so it skips the bus and sends a name nobody checks.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int write_all(int fd, const void *data, size_t len) {
  const char *p = data;
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    len -= (size_t)n;
  }
  return 0;
}

/* One header field of a message: code, one-letter signature, string value. */
static size_t field(unsigned char *m, size_t at, unsigned char code, char sig, const char *value) {
  at = (at + 7) & ~(size_t)7; /* every field is an 8-aligned struct; m is zeroed */
  m[at++] = code;
  m[at++] = 1;
  m[at++] = (unsigned char)sig;
  m[at++] = 0;
  uint32_t len = (uint32_t)strlen(value);
  memcpy(m + at, &len, 4);
  memcpy(m + at + 4, value, len + 1);
  return at + 4 + len + 1;
}

/* Connects to the system bus and puts the unique name it gives into name;
 * the socket, or -1. */
static int connect_bus(char *name, size_t cap) {
  const char *addr = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const char *path = "/var/run/dbus/system_bus_socket";
  if (addr && strncmp(addr, "unix:path=", 10) == 0) path = addr + 10;
  struct sockaddr_un sa = {.sun_family = AF_UNIX};
  if (strlen(path) >= sizeof sa.sun_path) return -1;
  strcpy(sa.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) return -1;

  /* The zero byte, then EXTERNAL with the hex-encoded decimal uid. */
  char uid[16], line[64];
  int ulen = snprintf(uid, sizeof uid, "%u", (unsigned)geteuid());
  size_t len = (size_t)snprintf(line, sizeof line, "%cAUTH EXTERNAL ", 0);
  for (int i = 0; i < ulen; ++i) len += (size_t)snprintf(line + len, sizeof line - len, "%02x", uid[i]);
  len += (size_t)snprintf(line + len, sizeof line - len, "\r\n");
  if (write_all(fd, line, len) != 0) return -1;
  static unsigned char in[4096];
  size_t got = 0;
  while (got < 2 || memcmp(in + got - 2, "\r\n", 2) != 0) {
    ssize_t n = read(fd, in + got, sizeof in - got);
    if (n <= 0 || (got += (size_t)n) == sizeof in) return -1;
  }
  if (memcmp(in, "OK ", 3) != 0) return -1;

  /* BEGIN and Hello (serial 1, no body) in one write. */
  static unsigned char out[256];
  memcpy(out, "BEGIN\r\n", 7);
  unsigned char *m = out + 7;
  const uint32_t serial = 1;
  m[0] = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 'l' : 'B';
  m[1] = 1; /* method call */
  m[3] = 1; /* protocol version */
  memcpy(m + 8, &serial, 4);
  size_t end = field(m, 16, 1, 'o', "/org/freedesktop/DBus");
  end = field(m, end, 2, 's', "org.freedesktop.DBus");
  end = field(m, end, 3, 's', "Hello");
  end = field(m, end, 6, 's', "org.freedesktop.DBus");
  uint32_t fields = (uint32_t)(end - 16);
  memcpy(m + 12, &fields, 4);
  if (write_all(fd, out, 7 + ((end + 7) & ~(size_t)7)) != 0) return -1;

  /* The bus answers Hello first: a method return whose body is the name. */
  got = 0;
  for (;;) {
    if (got >= 16) {
      uint32_t body, flen;
      memcpy(&body, in + 4, 4);
      memcpy(&flen, in + 12, 4);
      size_t start = (16 + (size_t)flen + 7) & ~(size_t)7;
      if (in[0] != m[0] || in[1] != 2 || start + body > sizeof in || body < 5) return -1;
      if (got >= start + body) {
        uint32_t nlen;
        memcpy(&nlen, in + start, 4);
        if (nlen + 5 > body || nlen >= cap) return -1;
        memcpy(name, in + start + 4, nlen);
        name[nlen] = '\0';
        return fd;
      }
    }
    ssize_t n = read(fd, in + got, sizeof in - got);
    if (n <= 0) return -1;
    got += (size_t)n;
  }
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
