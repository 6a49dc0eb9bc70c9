// bareSpawn: the least a check can do, for instructions.sh to measure beside
// the daemon.
//
//   bareSpawn COUNT BASH
//
// Runs `BASH -c <probe>` COUNT times, one after the other: posix_spawn with
// standard input on /dev/null and standard output and error on two pipes,
// both pipes read to end of file (what is read is dropped), then waitpid.
// No PATH lookup (BASH is a path), no thread, no registry, no allocation.
// Exits with 1 when a run could not be made or did not exit with status 0.
// COUNT 0 makes the program start and exit: its start-up.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace {

char kProbe[] =
    "ps -ef|grep norvane-agent-release|grep -v grep|awk '{printf $2}'";

// One run; true when bash exited with status 0.
bool runOnce(const char* bash) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  if (::pipe2(err, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  char arg0[] = "bash", arg1[] = "-c";
  char* argv[] = {arg0, arg1, kProbe, nullptr};
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, bash, &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (spawned == 0 && open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      char buf[256];
      if (::read(p.fd, buf, sizeof buf) <= 0) {
        p.fd = -1;  // poll skips it from now on
        --open;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int count = std::atoi(argv[1]);
  for (int i = 0; i < count; ++i) {
    if (!runOnce(argv[2])) return 1;
  }
  return 0;
}
