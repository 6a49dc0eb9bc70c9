// Preloaded into the daemon by an end-to-end case, it stands for a file
// system without locks: every flock fails with ENOLCK ("no locks
// available"), as on a file system that offers none.

#include <cerrno>

extern "C" int flock(int, int) {
  errno = ENOLCK;
  return -1;
}
