/* A program the launcher starts in place of the handshake child when a test
 * lowers the launcher's memory or stack limit before the start: the child
 * inherits that limit, under which the handshake child and its libraries
 * could not even be loaded. Linked statically, this one can; it lifts its
 * soft limits on the address space and the stack to the hard ones, which is
 * the child's own affair, and executes the handshake child with its own
 * arguments, so that only the launcher runs under the caller's limits. */
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  const int limits[] = {RLIMIT_AS, RLIMIT_STACK};
  for (unsigned i = 0; i < sizeof limits / sizeof limits[0]; ++i) {
    struct rlimit lim;
    if (getrlimit(limits[i], &lim) == 0) {
      lim.rlim_cur = lim.rlim_max;
      setrlimit(limits[i], &lim);
    }
  }
  execv(HANDSHAKE_CHILD, argv);
  perror("execv " HANDSHAKE_CHILD);
  return 127;
}
