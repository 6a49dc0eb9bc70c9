// taskWatch: what one process costs its host over a window, counting the
// threads that start and end inside the window too.
//
//   taskWatch PID SECONDS
//
// Wake-ups are context switches, voluntary and involuntary. The kernel
// counts them per thread and, when a thread ends, folds its counts into its
// process's, but shows the folded total only to the process itself
// (getrusage RUSAGE_SELF): /proc/PID/status carries the counts of the main
// thread alone, /proc/PID/task/TID/status those of one live thread, and
// /proc/PID/stat none. The daemon runs every check on a thread that lives for
// a few tens of milliseconds, so sampling /proc would miss the switches such
// a thread makes after the last sample. The kernel's per-task accounting
// (taskstats over generic netlink) sends a record for every task that exits,
// with its final switch counts and its CPU time; this program listens for
// those records on every CPU for the whole window and adds the run threads'
// to the counts of the threads alive at its ends:
//
//   switches = sum(live at end) + sum(exited in window) - sum(live at start)
//
// Records name tasks by pid; a record's pid may be the global one or the
// task's own namespace's, depending on the kernel, and the message says which
// (its TASKSTATS_TYPE_PID is the global pid). Both are handled.
//
// The process's own CPU time comes from its CPU-time clock
// (clock_getcpuclockid), which the kernel keeps for the whole thread group,
// ended threads included, in nanoseconds, and which leaves out children.
// The children's CPU is the sum, over the exit records of every process
// descended from it that ended in the window, of the task's scheduler run
// time (cpu_run_virtual_total, nanoseconds), and, as cross-checks, of its
// tick-sampled user + system time (ac_utime + ac_stime), and the growth of
// cutime + cstime in /proc/PID/stat (10 ms ticks, too coarse on its own for
// a pipeline that runs for a few tens of milliseconds).
//
// It also samples the process every 20 ms: threads (most seen), open
// descriptors (most seen), VmRSS/VmHWM, and, while only the main and
// scheduler threads live, their switch counts, to tell the switches near a
// check from those between checks.
//
// Prints key=value lines. Needs root (taskstats listeners need
// CAP_NET_ADMIN) and the initial network namespace.

#include <dirent.h>
#include <fcntl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "taskWatch: %s: %s\n", what.c_str(),
               std::strerror(errno));
  std::exit(1);
}

std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(fd);
  return out;
}

// The number after "key:" at the start of a line of a /proc status text, or
// -1.
long long statusField(const std::string& text, const std::string& key) {
  for (size_t at = 0; (at = text.find(key, at)) != std::string::npos; ++at) {
    if ((at == 0 || text[at - 1] == '\n') && at + key.size() < text.size() &&
        text[at + key.size()] == ':') {
      return std::strtoll(text.c_str() + at + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  ::closedir(dir);
  return names;
}

// Voluntary + involuntary switches of every live thread of `pid`.
std::map<int, long long> liveSwitches(int pid) {
  std::map<int, long long> counts;
  const std::string base = "/proc/" + std::to_string(pid) + "/task/";
  for (const std::string& tid : listDir(base)) {
    const std::string st = readFile(base + tid + "/status");
    long long v = statusField(st, "voluntary_ctxt_switches");
    long long nv = statusField(st, "nonvoluntary_ctxt_switches");
    if (v >= 0 && nv >= 0) counts[std::atoi(tid.c_str())] = v + nv;
  }
  return counts;
}

long long sum(const std::map<int, long long>& m) {
  long long s = 0;
  for (auto& [k, v] : m) s += v;
  return s;
}

// Fields 14..17 of /proc/PID/stat (utime, stime, cutime, cstime), in ticks.
std::vector<long long> statTimes(int pid) {
  const std::string st = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = st.rfind(')');
  std::vector<long long> fields;
  if (close == std::string::npos) return fields;
  // After the command name in parentheses come the fields from 3 (state) on,
  // one space apart.
  size_t at = close + 2;
  for (int field = 3; field <= 17 && at < st.size(); ++field) {
    size_t next = st.find(' ', at);
    if (next == std::string::npos) next = st.size();
    if (field >= 14) fields.push_back(std::atoll(st.c_str() + at));
    at = next + 1;
  }
  return fields;
}

long long processCpuNs(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) die("clock_gettime");
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long long monoNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// ---- generic netlink ----

struct Request {
  nlmsghdr n;
  genlmsghdr g;
  char buf[256];
};

void addAttr(Request& req, uint16_t type, const void* data, size_t len) {
  nlattr* a = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(&req) +
                                        NLMSG_ALIGN(req.n.nlmsg_len));
  a->nla_type = type;
  a->nla_len = NLA_HDRLEN + len;
  std::memcpy(reinterpret_cast<char*>(a) + NLA_HDRLEN, data, len);
  req.n.nlmsg_len = NLMSG_ALIGN(req.n.nlmsg_len) + NLA_ALIGN(a->nla_len);
}

void send(int fd, Request& req) {
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.n.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) < 0) {
    die("sendto");
  }
}

Request newRequest(uint16_t family, uint8_t cmd) {
  Request req{};
  req.n.nlmsg_len = NLMSG_LENGTH(GENL_HDRLEN);
  req.n.nlmsg_type = family;
  req.n.nlmsg_flags = NLM_F_REQUEST;
  req.n.nlmsg_pid = ::getpid();
  req.g.cmd = cmd;
  req.g.version = 1;
  return req;
}

uint16_t taskstatsFamily(int fd) {
  Request req = newRequest(GENL_ID_CTRL, CTRL_CMD_GETFAMILY);
  addAttr(req, CTRL_ATTR_FAMILY_NAME, TASKSTATS_GENL_NAME,
          std::strlen(TASKSTATS_GENL_NAME) + 1);
  send(fd, req);
  char buf[8192];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) die("recv family");
  nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf);
  if (h->nlmsg_type == NLMSG_ERROR) {
    errno = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
    die("no taskstats family");
  }
  char* p = static_cast<char*>(NLMSG_DATA(h)) + GENL_HDRLEN;
  char* end = buf + h->nlmsg_len;
  while (p < end) {
    nlattr* a = reinterpret_cast<nlattr*>(p);
    if (a->nla_type == CTRL_ATTR_FAMILY_ID) {
      return *reinterpret_cast<uint16_t*>(p + NLA_HDRLEN);
    }
    p += NLA_ALIGN(a->nla_len);
  }
  errno = ENOENT;
  die("taskstats family id");
}

// The exit record of one task. Kernels differ in how they number the task in
// a record sent to a listener in the initial namespace: some as the task's
// own pid namespace sees it, others (this one included, see README) with the
// global numbers. `global` tells which: the record's pid is the one the
// message carries as its global pid.
struct Record {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  uint32_t tgid = 0;
  bool global = false;
  std::string comm;
  long long switches = 0;   // voluntary + involuntary, over the task's life
  long long tickCpuUs = 0;  // ac_utime + ac_stime, sampled on the tick
  long long runNs = 0;   // scheduler run time; 0 unless delay accounting is on
  long long seenAt = 0;  // monotonic ns when the record arrived
  long long lifeNs = 0;  // from the task's start to its end (ac_etime)
};

// Walks the attributes of one taskstats message and hands every per-task
// record (TASKSTATS_TYPE_AGGR_PID) to `onTask`.
template <typename F>
void forEachTask(nlmsghdr* h, F onTask) {
  char* p = static_cast<char*>(NLMSG_DATA(h)) + GENL_HDRLEN;
  char* end = reinterpret_cast<char*>(h) + h->nlmsg_len;
  while (p + NLA_HDRLEN <= end) {
    nlattr* a = reinterpret_cast<nlattr*>(p);
    if (a->nla_len < NLA_HDRLEN) break;
    if (a->nla_type == TASKSTATS_TYPE_AGGR_PID) {
      char* q = p + NLA_HDRLEN;
      char* qend = p + a->nla_len;
      uint32_t pid = 0;
      while (q + NLA_HDRLEN <= qend) {
        nlattr* b = reinterpret_cast<nlattr*>(q);
        if (b->nla_len < NLA_HDRLEN) break;
        if (b->nla_type == TASKSTATS_TYPE_PID) {
          std::memcpy(&pid, q + NLA_HDRLEN, sizeof pid);
        } else if (b->nla_type == TASKSTATS_TYPE_STATS) {
          taskstats ts{};
          std::memcpy(&ts, q + NLA_HDRLEN,
                      std::min<size_t>(sizeof ts, b->nla_len - NLA_HDRLEN));
          onTask(pid, ts);
        }
        q += NLA_ALIGN(b->nla_len);
      }
    }
    p += NLA_ALIGN(a->nla_len);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: taskWatch PID SECONDS\n");
    return 2;
  }
  const int pid = std::atoi(argv[1]);
  const double seconds = std::atof(argv[2]);
  const std::string procDir = "/proc/" + std::to_string(pid);
  const std::string comm = [&] {
    std::string c = readFile(procDir + "/comm");
    while (!c.empty() && c.back() == '\n') c.pop_back();
    return c;
  }();
  // The process's number in its own pid namespace (the last of NSpid): a
  // record that numbers tasks the namespace's way names it so.
  uint32_t nsTgid = static_cast<uint32_t>(pid);
  {
    const std::string st = readFile(procDir + "/status");
    size_t at = st.find("\nNSpid:");
    if (at != std::string::npos) {
      const char* p = st.c_str() + at + 7;
      char* end;
      for (long v; (v = std::strtol(p, &end, 10)), end != p; p = end) {
        nsTgid = static_cast<uint32_t>(v);
      }
    }
  }
  // Whether a record is of the watched process, or of one with the given
  // number, in the record's own numbering.
  auto isWatched = [&](bool global, uint32_t tgid) {
    return global ? tgid == static_cast<uint32_t>(pid) : tgid == nsTgid;
  };

  clockid_t cpuClock;
  if (int err = ::clock_getcpuclockid(pid, &cpuClock); err != 0) {
    errno = err;
    die("clock_getcpuclockid");
  }

  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  if (fd < 0) die("socket");
  int rcvbuf = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    die("bind");
  }
  const uint16_t family = taskstatsFamily(fd);
  const std::string cpus =
      "0-" + std::to_string(::sysconf(_SC_NPROCESSORS_CONF) - 1);
  {
    Request req = newRequest(family, TASKSTATS_CMD_GET);
    addAttr(req, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, cpus.c_str(),
            cpus.size() + 1);
    send(fd, req);
  }

  // The listener is in place before the first reading, so no thread can end
  // unseen between the two.
  const std::map<int, long long> startLive = liveSwitches(pid);
  const long long startCpu = processCpuNs(cpuClock);
  const std::vector<long long> startStat = statTimes(pid);
  const long long t0 = monoNs();
  const long long deadline = t0 + static_cast<long long>(seconds * 1e9);

  std::vector<Record> records;
  long long dropped = 0;
  int maxThreads = 0, maxFds = 0;
  // The most threads seen at the first sample at least 20 ms after a run
  // thread ended (its exit record comes while it is still being torn down);
  // -1 when none ended.
  int threadsAfterRuns = -1;
  long long runEndedAt = -1;
  long long maxRss = 0, hwm = 0;
  // When the live threads' switch count went up, and by how much: the
  // samples tell the wake-ups around a check from those between checks.
  std::vector<std::pair<long long, long long>> liveSteps;
  long long lastLiveSum = sum(startLive);
  long long nextSample = t0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const long long now = monoNs();
    if (now >= nextSample) {
      const std::string st = readFile(procDir + "/status");
      if (st.empty()) break;  // the process is gone
      const int threads = statusField(st, "Threads");
      maxThreads = std::max(maxThreads, threads);
      if (runEndedAt >= 0 && now - runEndedAt >= 20'000'000) {
        threadsAfterRuns = std::max(threadsAfterRuns, threads);
        runEndedAt = -1;
      }
      maxRss = std::max(maxRss, statusField(st, "VmRSS"));
      hwm = statusField(st, "VmHWM");
      maxFds = std::max<int>(maxFds, listDir(procDir + "/fd").size());
      // Only while no run thread lives: a live run thread's own switches
      // would count here and again in its exit record.
      if (threads == 2) {
        const long long liveSum = sum(liveSwitches(pid));
        if (liveSum != lastLiveSum)
          liveSteps.emplace_back(now, liveSum - lastLiveSum);
        lastLiveSum = liveSum;
      }
      nextSample = now + 20'000'000;
    }
    if (now >= deadline) break;
    pollfd p{fd, POLLIN, 0};
    const long long waitNs = std::min(deadline, nextSample) - now;
    if (::poll(&p, 1, static_cast<int>(waitNs / 1'000'000) + 1) <= 0) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == ENOBUFS) ++dropped;  // the kernel dropped records
      continue;
    }
    for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf.data());
         NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type != family) continue;
      forEachTask(h, [&](uint32_t globalPid, const taskstats& ts) {
        Record r;
        r.pid = ts.ac_pid;
        r.ppid = ts.ac_ppid;
        r.tgid = ts.ac_tgid;
        r.global = ts.ac_pid == globalPid;
        r.comm.assign(ts.ac_comm, strnlen(ts.ac_comm, sizeof ts.ac_comm));
        r.switches = static_cast<long long>(ts.nvcsw + ts.nivcsw);
        r.tickCpuUs = static_cast<long long>(ts.ac_utime + ts.ac_stime);
        r.runNs = static_cast<long long>(ts.cpu_run_virtual_total);
        r.seenAt = monoNs();
        r.lifeNs = static_cast<long long>(ts.ac_etime) * 1000;
        if (isWatched(r.global, r.tgid) && r.comm == comm) {
          runEndedAt = r.seenAt;
        }
        records.push_back(std::move(r));
      });
    }
  }
  const long long elapsed = monoNs() - t0;
  const std::map<int, long long> endLive = liveSwitches(pid);
  const long long endCpu = processCpuNs(cpuClock);
  const std::vector<long long> endStat = statTimes(pid);

  // The run threads: tasks of the watched process that ended in the window.
  long long exitedSwitches = 0;
  long long exitedRunNs = 0;
  size_t exitedThreads = 0;
  size_t globalRecords = 0;
  std::vector<long long> runEnds;
  for (const Record& r : records) {
    if (r.global) ++globalRecords;
    if (isWatched(r.global, r.tgid) && r.comm == comm && r.pid != r.tgid) {
      exitedSwitches += r.switches;
      exitedRunNs += r.runNs;
      ++exitedThreads;
      runEnds.push_back(r.seenAt);
    }
  }
  // Switches of the live threads more than two seconds away from the end of
  // every run: wake-ups between checks.
  long long betweenChecks = 0;
  for (auto [at, step] : liveSteps) {
    bool nearRun = false;
    for (long long end : runEnds)
      nearRun |= std::llabs(at - end) < 2'000'000'000LL;
    if (!nearRun) betweenChecks += step;
  }
  // The children: every process descended from the watched one that ended in
  // the window. A record names the parent process of its task, by a number
  // the host may have given to another process before or since (pids are
  // reused, and other work on the host ends thousands of processes in a
  // window), so a task counts as the child of a member of the family only if
  // it lived within that member's life. Children end before the parents that
  // reap them: going from the last record back, a parent is always met
  // before its children.
  struct Life {
    long long start, end;
  };
  constexpr long long kSlackNs = 50'000'000;  // records arrive a little late
  constexpr long long kForever = 1LL << 62;
  std::map<std::pair<bool, uint32_t>, std::vector<Life>> lineage{
      {{true, static_cast<uint32_t>(pid)}, {{-kForever, kForever}}},
      {{false, nsTgid}, {{-kForever, kForever}}}};
  long long childrenTickCpuUs = 0, childrenRunNs = 0;
  size_t childrenExited = 0;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const Record& r = *it;
    if (isWatched(r.global, r.tgid)) continue;
    const Life life{r.seenAt - r.lifeNs, r.seenAt};
    const auto parent = lineage.find({r.global, r.ppid});
    if (parent == lineage.end()) continue;
    bool within = false;
    for (const Life& p : parent->second) {
      within |=
          life.start + kSlackNs >= p.start && life.end <= p.end + kSlackNs;
    }
    if (!within) continue;
    ++childrenExited;
    childrenTickCpuUs += r.tickCpuUs;
    childrenRunNs += r.runNs;
    // A thread of a child names the child's parent, as the child does; only
    // a process's own record makes it a parent.
    if (r.pid == r.tgid) lineage[{r.global, r.pid}].push_back(life);
  }
  long long mainSwitches = 0, otherLive = 0;
  for (auto& [tid, count] : endLive) {
    const auto start = startLive.find(tid);
    const long long delta =
        count - (start != startLive.end() ? start->second : 0);
    (tid == pid ? mainSwitches : otherLive) += delta;
  }

  std::printf("elapsed_s=%.3f\n", elapsed / 1e9);
  std::printf("switches=%lld\n",
              sum(endLive) + exitedSwitches - sum(startLive));
  std::printf("switches_main=%lld\n", mainSwitches);
  std::printf("switches_other_live=%lld\n", otherLive);
  std::printf("switches_between_checks=%lld\n", betweenChecks);
  std::printf("exited_threads=%zu\n", exitedThreads);
  std::printf("exited_switches=%lld\n", exitedSwitches);
  // The run threads' share of own_cpu_ms; the rest is the main and
  // scheduler threads'.
  std::printf("exited_cpu_ms=%.3f\n", exitedRunNs / 1e6);
  std::printf("records=%zu\n", records.size());
  std::printf("records_global=%zu\n", globalRecords);
  std::printf("dropped_batches=%lld\n", dropped);
  std::printf("own_cpu_ms=%.3f\n", (endCpu - startCpu) / 1e6);
  std::printf("children_exited=%zu\n", childrenExited);
  std::printf("children_cpu_tick_ms=%.3f\n", childrenTickCpuUs / 1e3);
  std::printf("children_cpu_run_ms=%.3f\n", childrenRunNs / 1e6);
  if (startStat.size() == 4 && endStat.size() == 4) {
    const long long tick = ::sysconf(_SC_CLK_TCK);
    std::printf(
        "children_cpu_stat_ms=%lld\n",
        (endStat[2] + endStat[3] - startStat[2] - startStat[3]) * 1000 / tick);
  }
  std::printf("threads_start=%zu\n", startLive.size());
  std::printf("threads_end=%zu\n", endLive.size());
  std::printf("threads_max=%d\n", maxThreads);
  std::printf("threads_after_runs=%d\n", threadsAfterRuns);
  std::printf("fds_max=%d\n", maxFds);
  std::printf("rss_max_kb=%lld\n", maxRss);
  std::printf("hwm_kb=%lld\n", hwm);
  return 0;
}
