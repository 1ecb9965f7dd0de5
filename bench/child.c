/* The benchmark's minimal child: writes a start-up message that lists N
 * destinations (kv.B0 ... kv.B<N-1>, path /kv, interface kv.B), then reads
 * the readiness descriptor to its end and exits. It never touches the bus.
 *
 *   child N --fd1 3 --fd2 4
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 6 || strcmp(argv[2], "--fd1") != 0 || strcmp(argv[4], "--fd2") != 0) return 2;
  int n = atoi(argv[1]);
  int out = atoi(argv[3]);
  int in = atoi(argv[5]);

  char msg[4096];
  size_t len = (size_t)snprintf(msg, sizeof msg, "{\"UniqueName\":\":1.4242\",\"DestList\":[");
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
