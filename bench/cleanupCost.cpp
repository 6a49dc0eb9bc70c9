// cleanupCost: the daily cleanup against find, as the log directory grows.
//
//   cleanupCost BASE N... [--reps R]
//
// For each N, R times (default 5, 3 from 100 000 entries on): builds two
// identical directories of N ".log" files under BASE, of which every 50th
// was last modified 40 days ago and the rest now, then deletes the old ones
// in one with DelHisLogFiles("./<dir>/", "30") called in this process, as
// the daily job does, and in the other with
//   find ./<dir> -maxdepth 1 -name '*.log' -mmin +43200 -delete
// started with posix_spawnp and waited for. Which goes first alternates.
// Both are timed on the monotonic clock; both must leave the same number of
// entries. DelHisLogFiles logs one line per deleted file; as in the daemon,
// the log is set up first (InitLog on BASE/log/, standard output pointed at
// BASE/stdout.log), so every line costs the same two writes it costs there.
// Prints one key=value line per N, on the standard output it was started
// with: the medians and their ratio.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/median.h"
#include "common/logInit.h"

extern char** environ;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "cleanupCost: %s: %s\n", what.c_str(),
               std::strerror(errno));
  std::exit(1);
}

long long monoNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void makeTree(const std::string& dir, int n) {
  if (::mkdir(dir.c_str(), 0755) != 0) die("mkdir " + dir);
  const timespec now{0, UTIME_NOW};
  const timespec old{::time(nullptr) - 40 * 86400, 0};
  char name[64];
  for (int i = 0; i < n; ++i) {
    std::snprintf(name, sizeof name, "/app-%07d.log", i);
    const std::string path = dir + name;
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) die("create " + path);
    const timespec times[2] = {now, i % 50 == 0 ? old : now};
    if (::futimens(fd, times) != 0) die("futimens " + path);
    ::close(fd);
  }
}

// Removes the directory and what is left in it; returns how many entries
// were left.
int removeTree(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) die("opendir " + dir);
  int left = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
      continue;
    ++left;
    if (::unlinkat(::dirfd(d), e->d_name, 0) != 0) die("unlink");
  }
  ::closedir(d);
  if (::rmdir(dir.c_str()) != 0) die("rmdir " + dir);
  return left;
}

long long runDelHisLogFiles(const std::string& name) {
  const long long t0 = monoNs();
  DelHisLogFiles("./" + name + "/", "30");
  return monoNs() - t0;
}

long long runFind(const std::string& name) {
  const std::string dir = "./" + name;
  char* argv[] = {
      const_cast<char*>("find"),      const_cast<char*>(dir.c_str()),
      const_cast<char*>("-maxdepth"), const_cast<char*>("1"),
      const_cast<char*>("-name"),     const_cast<char*>("*.log"),
      const_cast<char*>("-mmin"),     const_cast<char*>("+43200"),
      const_cast<char*>("-delete"),   nullptr};
  const long long t0 = monoNs();
  pid_t pid;
  if (int err = ::posix_spawnp(&pid, "find", nullptr, nullptr, argv, environ);
      err != 0) {
    errno = err;
    die("spawn find");
  }
  int status;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  const long long t = monoNs() - t0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    errno = 0;
    die("find failed");
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cleanupCost BASE N... [--reps R]\n");
    return 2;
  }
  if (::chdir(argv[1]) != 0) die(std::string("chdir ") + argv[1]);
  std::vector<int> sizes;
  int reps = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::atoi(argv[++i]);
    } else {
      sizes.push_back(std::atoi(argv[i]));
    }
  }
  // The figures go to the standard output this was started with; the
  // process's standard output becomes a file for the log, as in the daemon.
  const int resultFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  FILE* results = resultFd < 0 ? nullptr : ::fdopen(resultFd, "we");
  if (results == nullptr) die("standard output");
  const int logOut =
      ::open("stdout.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (logOut < 0 || ::dup2(logOut, STDOUT_FILENO) < 0) die("stdout.log");
  ::close(logOut);
  InitLog("./log/");

  for (int n : sizes) {
    const int r = reps > 0 ? reps : (n >= 100000 ? 3 : 5);
    std::vector<double> ours, finds;
    int leftOurs = 0, leftFind = 0;
    for (int i = 0; i < r; ++i) {
      makeTree("ours", n);
      makeTree("find", n);
      ::sync();
      if (i % 2 == 0) {
        ours.push_back(runDelHisLogFiles("ours") / 1e6);
        finds.push_back(runFind("find") / 1e6);
      } else {
        finds.push_back(runFind("find") / 1e6);
        ours.push_back(runDelHisLogFiles("ours") / 1e6);
      }
      leftOurs = removeTree("ours");
      leftFind = removeTree("find");
      if (leftOurs != leftFind) {
        std::fprintf(stderr, "cleanupCost: %d entries: %d left vs %d\n", n,
                     leftOurs, leftFind);
        return 1;
      }
    }
    std::fprintf(
        results,
        "entries=%d reps=%d left=%d ours_ms=%.2f find_ms=%.2f ratio=%.3f\n", n,
        r, leftOurs, bench::Median(ours), bench::Median(finds),
        bench::Median(ours) / bench::Median(finds));
    std::fflush(results);
  }
  std::fclose(results);
  return 0;
}
