// A program for the test clock's own cases (testClock_test.cpp), started
// under the test clock: it reads commands, one a line, from standard input,
// does each with the clocks and timers as a program under the clock sees
// them, and answers each with one line on standard output ("poll" with two:
// "polling" just before it waits, then its result). Times are nanoseconds.
//
//   clocks                      name=value for every clock and call read
//   create CLOCK block|nonblock  a timer descriptor: its number
//   arm FD MODE IN [INTERVAL]   MODE rel: IN from now; abs: at the timer's
//                               clock now plus IN; with "-cancel" (rel-cancel,
//                               abs-cancel) TFD_TIMER_CANCEL_ON_SET too. "ok"
//   read FD                     "ticks N" for a timer, "bytes N" otherwise
//   poll MS FD...               "ready N REVENTS..." (MS -1: no timeout)
//   gettime FD                  "VALUE INTERVAL"
//   pipe                        "READ WRITE", the ends of a new pipe
//   write FD                    one byte written: "ok"
//   close FD                    "ok"
//   condwait CLOCK CVCLOCK IN   a wait on a condition variable measured on
//                               CVCLOCK, to CLOCK now plus IN: "RESULT LATE",
//                               LATE how long after that time CLOCK read
//                               when it returned
//   sleepuntil CLOCK IN         clock_nanosleep to CLOCK now plus IN:
//                               "RESULT LATE"
//   watch STEP                  starts a thread that reads the control
//                               file's offsets and the monotonic and boot
//                               clocks again and again, while the test
//                               suspends by STEP and advances time
//   unwatch                     stops it: "reads N torn N backwards N"
//
// CLOCK is realtime, monotonic or boottime. A failed call answers "error"
// and its errno's name.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The control file as the preloaded library reads it (tests/preload/
// testClock.cpp); null when the library is not loaded.
extern "C" int tandrel_test_clock_snapshot(int64_t* out) __attribute__((weak));

namespace {

constexpr int64_t kSecond = 1000000000;

int64_t nowNs(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * kSecond + ts.tv_nsec;
}

timespec toTimespec(int64_t ns) {
  return timespec{static_cast<time_t>(ns / kSecond),
                  static_cast<long>(ns % kSecond)};
}

clockid_t clockNamed(const std::string& name) {
  if (name == "realtime") return CLOCK_REALTIME;
  if (name == "monotonic") return CLOCK_MONOTONIC;
  if (name == "boottime") return CLOCK_BOOTTIME;
  return -1;
}

std::string errorText(int err) {
  const char* name = ::strerrorname_np(err);
  return std::string("error ") + (name != nullptr ? name : "?");
}

std::string clocks() {
  std::ostringstream out;
  const std::pair<const char*, clockid_t> named[] = {
      {"realtime", CLOCK_REALTIME},
      {"realtime_coarse", CLOCK_REALTIME_COARSE},
      {"monotonic", CLOCK_MONOTONIC},
      {"monotonic_raw", CLOCK_MONOTONIC_RAW},
      {"monotonic_coarse", CLOCK_MONOTONIC_COARSE},
      {"boottime", CLOCK_BOOTTIME}};
  for (const auto& [name, clock] : named) {
    out << name << "=" << nowNs(clock) << " ";
  }
  out << "time=" << int64_t{::time(nullptr)} * kSecond << " ";
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  out << "gettimeofday=" << (int64_t{tv.tv_sec} * kSecond + tv.tv_usec * 1000);
  return out.str();
}

// The reader thread of "watch": every change the test makes is a suspend by
// `step` or an advance, so a whole reading of the offsets keeps the wall
// clock's distance to the boot clock, and moves the boot clock away from
// the monotonic one by `step` for every set; the monotonic and boot clocks
// never go back.
class Watch {
 public:
  explicit Watch(int64_t step) : step_(step) {
    thread_ = std::thread([this] { run(); });
  }
  std::string Stop() {
    stop_ = true;
    thread_.join();
    std::ostringstream out;
    out << "reads " << reads_ << " torn " << torn_ << " backwards "
        << backwards_;
    if (!first_.empty()) out << " first " << first_;
    return out.str();
  }

 private:
  void run() {
    int64_t start[5];
    if (tandrel_test_clock_snapshot == nullptr ||
        tandrel_test_clock_snapshot(start) != 0) {
      first_ = "no-control-file";
      ++torn_;
      return;
    }
    int64_t lastMono = nowNs(CLOCK_MONOTONIC);
    int64_t lastBoot = nowNs(CLOCK_BOOTTIME);
    while (!stop_) {
      int64_t s[5];
      tandrel_test_clock_snapshot(s);
      ++reads_;
      const int64_t wall = s[1], mono = s[2], boot = s[3], sets = s[4];
      if (wall - boot != start[1] - start[3] ||
          (boot - mono) - (start[3] - start[2]) != (sets - start[4]) * step_) {
        if (torn_++ == 0) {
          first_ =
              "wall=" + std::to_string(wall) + ",mono=" + std::to_string(mono) +
              ",boot=" + std::to_string(boot) + ",sets=" + std::to_string(sets);
        }
      }
      const int64_t m = nowNs(CLOCK_MONOTONIC);
      const int64_t b = nowNs(CLOCK_BOOTTIME);
      if (m < lastMono || b < lastBoot) ++backwards_;
      lastMono = m;
      lastBoot = b;
    }
  }

  const int64_t step_;
  std::atomic<bool> stop_{false};
  uint64_t reads_ = 0;
  uint64_t torn_ = 0;
  uint64_t backwards_ = 0;
  std::string first_;
  std::thread thread_;
};

// The clock of each timer created, for "arm ... abs".
std::map<int, clockid_t> timerClocks;
Watch* watch = nullptr;

std::string condWait(clockid_t clock, clockid_t cvClock, int64_t in) {
  pthread_condattr_t attr;
  ::pthread_condattr_init(&attr);
  ::pthread_condattr_setclock(&attr, cvClock);
  pthread_cond_t cv;
  ::pthread_cond_init(&cv, &attr);
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  ::pthread_mutex_lock(&mu);
  const int64_t deadline = nowNs(clock) + in;
  const timespec at = toTimespec(deadline);
  int rc;
  do {
    rc = ::pthread_cond_clockwait(&cv, &mu, clock, &at);
  } while (rc == 0);  // no one signals it: a spurious wake-up
  const int64_t late = nowNs(clock) - deadline;
  ::pthread_mutex_unlock(&mu);
  ::pthread_cond_destroy(&cv);
  ::pthread_condattr_destroy(&attr);
  return std::string(rc == ETIMEDOUT ? "ETIMEDOUT" : errorText(rc)) + " " +
         std::to_string(late);
}

std::string sleepUntil(clockid_t clock, int64_t in) {
  const int64_t deadline = nowNs(clock) + in;
  const timespec at = toTimespec(deadline);
  int rc;
  do {
    rc = ::clock_nanosleep(clock, TIMER_ABSTIME, &at, nullptr);
  } while (rc == EINTR);
  if (rc != 0) return errorText(rc);
  return "ok " + std::to_string(nowNs(clock) - deadline);
}

std::string answer(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "clocks") return clocks();
  if (command == "create") {
    std::string clock, mode;
    in >> clock >> mode;
    const int fd =
        ::timerfd_create(clockNamed(clock),
                         TFD_CLOEXEC | (mode == "nonblock" ? TFD_NONBLOCK : 0));
    if (fd < 0) return errorText(errno);
    timerClocks[fd] = clockNamed(clock);
    return std::to_string(fd);
  }
  if (command == "arm") {
    int fd = -1;
    std::string mode;
    int64_t value = 0, interval = 0;
    in >> fd >> mode >> value >> interval;
    int flags = 0;
    if (mode.ends_with("cancel")) flags |= TFD_TIMER_CANCEL_ON_SET;
    if (mode.starts_with("abs")) {
      flags |= TFD_TIMER_ABSTIME;
      value += nowNs(timerClocks[fd]);
    }
    const itimerspec spec{toTimespec(interval), toTimespec(value)};
    if (::timerfd_settime(fd, flags, &spec, nullptr) != 0) {
      return errorText(errno);
    }
    return "ok";
  }
  if (command == "read") {
    int fd = -1;
    in >> fd;
    uint64_t ticks = 0;
    const ssize_t got = ::read(fd, &ticks, sizeof ticks);
    if (got < 0) return errorText(errno);
    if (timerClocks.count(fd) != 0) return "ticks " + std::to_string(ticks);
    return "bytes " + std::to_string(got);
  }
  if (command == "poll") {
    int timeout = 0;
    in >> timeout;
    std::vector<pollfd> fds;
    for (int fd; in >> fd;) fds.push_back(pollfd{fd, POLLIN, 0});
    std::printf("polling\n");
    std::fflush(stdout);
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) return errorText(errno);
    std::string out = "ready " + std::to_string(n);
    for (const pollfd& p : fds) out += " " + std::to_string(p.revents);
    return out;
  }
  if (command == "gettime") {
    int fd = -1;
    in >> fd;
    itimerspec spec{};
    if (::timerfd_gettime(fd, &spec) != 0) return errorText(errno);
    auto ns = [](const timespec& ts) {
      return int64_t{ts.tv_sec} * kSecond + ts.tv_nsec;
    };
    return std::to_string(ns(spec.it_value)) + " " +
           std::to_string(ns(spec.it_interval));
  }
  if (command == "pipe") {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return errorText(errno);
    return std::to_string(ends[0]) + " " + std::to_string(ends[1]);
  }
  if (command == "write") {
    int fd = -1;
    in >> fd;
    if (::write(fd, "x", 1) != 1) return errorText(errno);
    return "ok";
  }
  if (command == "close") {
    int fd = -1;
    in >> fd;
    timerClocks.erase(fd);
    if (::close(fd) != 0) return errorText(errno);
    return "ok";
  }
  if (command == "condwait") {
    std::string clock, cvClock;
    int64_t value = 0;
    in >> clock >> cvClock >> value;
    return condWait(clockNamed(clock), clockNamed(cvClock), value);
  }
  if (command == "sleepuntil") {
    std::string clock;
    int64_t value = 0;
    in >> clock >> value;
    return sleepUntil(clockNamed(clock), value);
  }
  if (command == "watch") {
    int64_t step = 0;
    in >> step;
    watch = new Watch(step);
    return "watching";
  }
  if (command == "unwatch") {
    const std::string result = watch->Stop();
    delete watch;
    watch = nullptr;
    return result;
  }
  return "unknown command " + command;
}

}  // namespace

int main() {
  for (std::string line; std::getline(std::cin, line);) {
    const std::string reply = answer(line);
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
  }
  return 0;
}
