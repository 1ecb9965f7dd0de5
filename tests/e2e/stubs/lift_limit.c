/* A program the launcher starts in place of the handshake child when a test
 * lowers the launcher's memory limit before the start: the child inherits
 * that limit, under which the handshake child and its libraries could not
 * even be loaded. Linked statically, this one can; it lifts its soft limit
 * on the address space to the hard one, which is the child's own affair, and
 * executes the handshake child with its own arguments, so that only the
 * launcher runs under the caller's limit. */
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  struct rlimit lim;
  if (getrlimit(RLIMIT_AS, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_AS, &lim);
  }
  execv(HANDSHAKE_CHILD, argv);
  perror("execv " HANDSHAKE_CHILD);
  return 127;
}
