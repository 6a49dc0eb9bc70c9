// The test clock: preloaded into a program (LD_PRELOAD), it gives the
// program three clocks that a test controls, each running at the real
// clock's speed from an offset the test sets in a control file
// (tests/preload/testClockControl.h, named by TANDREL_TEST_CLOCK, which the
// program's children inherit with the preload):
//
//   wall  CLOCK_REALTIME, CLOCK_REALTIME_COARSE, time, gettimeofday
//   mono  CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW, CLOCK_MONOTONIC_COARSE
//   boot  CLOCK_BOOTTIME
//
// Timer descriptors on those clocks (timerfd_create) behave as the kernel's
// do on the faked clocks: they expire when the faked clock reaches their
// time, count expirations, answer EAGAIN when not expired and non-blocking,
// and a CLOCK_REALTIME one armed with TFD_TIMER_ABSTIME |
// TFD_TIMER_CANCEL_ON_SET is cancelled (ECANCELED on read, readable for poll)
// when the faked wall clock is set or the faked host resumes. Each is a real
// timer descriptor, armed on the real clock at the real time that matches
// its faked one, so the kernel keeps its expirations and wakes poll; when
// the test changes an offset, the next poll, read or timerfd call on it arms
// it again for the new offset. A poll over faked timers also waits on an
// inotify watch of the control file, so a change of the clocks wakes it to
// do that at once. Descriptors that are not faked timers pass through
// untouched.
//
// A condition-variable wait or clock_nanosleep to an absolute time on a
// faked clock is taken to the real time that matches it when it starts;
// unlike a timer descriptor, it does not notice a later change of the
// clocks.
//
// Everything here reaches the kernel through syscall(2), never through the C
// library's own functions, which may be the ones this library replaces: the
// library never depends on looking symbols up, never calls itself, and works
// before the C library (or its own code) has run any initialiser, which the
// AddressSanitizer runtime needs (it reads the clock while it sets itself
// up). Nothing here allocates memory through malloc.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

// Only the replaced functions below are the library's interface.
#pragma GCC visibility push(hidden)
#include "preload/testClockControl.h"

using tandrel_clock::Control;
using tandrel_clock::IndexOf;
using tandrel_clock::kBoot;
using tandrel_clock::kClockCount;
using tandrel_clock::kMono;
using tandrel_clock::kWall;
using tandrel_clock::Snapshot;

// The C library's report of a fortified call's overflow, which ends the
// program.
extern "C" [[noreturn]] __attribute__((visibility("default"))) void
__chk_fail();

namespace {

constexpr int64_t kSecond = 1000000000;
// The kernel's signal set size, as the C library passes it.
constexpr long kSigsetSize = _NSIG / 8;

// ---- Time arithmetic.

int64_t toNs(const timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

timespec toTimespec(int64_t ns) {
  int64_t sec = ns / kSecond;
  int64_t rest = ns % kSecond;
  if (rest < 0) {
    rest += kSecond;
    --sec;
  }
  return timespec{static_cast<time_t>(sec), static_cast<long>(rest)};
}

bool validTimespec(const timespec& ts) {
  return ts.tv_sec >= 0 && ts.tv_nsec >= 0 && ts.tv_nsec < kSecond;
}

// The real clock behind faked clock `index`.
clockid_t realClock(int index) {
  static constexpr clockid_t kClocks[kClockCount] = {
      CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME};
  return kClocks[index];
}

int64_t realNs(clockid_t clock) {
  timespec ts{};
  ::syscall(SYS_clock_gettime, clock, &ts);
  return toNs(ts);
}

// ---- The control file, mapped on first use.

// What a process keeps of its control file: the mapping, and its path for
// the inotify watch. In an anonymous mapping of its own, so that two threads
// that set it up at once never write the same memory: the one that publishes
// first wins, the other unmaps its own.
struct Mapped {
  const Control* control;
  char path[PATH_MAX];
};

// 0 before the first look, kOff when no clock is in effect, else a Mapped*.
constexpr uintptr_t kOff = 1;
std::atomic<uintptr_t> gMapped{0};

void say(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  ::syscall(SYS_write, STDERR_FILENO, text, n);
}

// The control file's path from the environment, copied into `path`; false
// when it is not there (or longer than a path can be).
bool controlPath(char (&path)[PATH_MAX]) {
  const char* name = tandrel_clock::kEnvironmentName;
  for (char** env = environ; *env != nullptr; ++env) {
    const char* e = *env;
    size_t i = 0;
    while (name[i] != '\0' && e[i] == name[i]) ++i;
    if (name[i] != '\0' || e[i] != '=') continue;
    const char* value = e + i + 1;
    size_t n = 0;
    while (value[n] != '\0' && n + 1 < sizeof path) {
      path[n] = value[n];
      ++n;
    }
    if (value[n] != '\0' || n == 0) return false;
    path[n] = '\0';
    return true;
  }
  return false;
}

// Maps the control file that the environment names. Returns kOff when no
// clock is in effect (and says why on standard error when the file named is
// unusable), 0 when the environment is not set up yet (the C library has not
// initialised itself; the caller reads the real clocks and asks again later).
uintptr_t mapControl() {
  if (environ == nullptr) return 0;
  void* page = reinterpret_cast<void*>(
      ::syscall(SYS_mmap, nullptr, sizeof(Mapped), PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (page == MAP_FAILED) return kOff;
  Mapped* m = static_cast<Mapped*>(page);
  if (!controlPath(m->path)) {
    ::syscall(SYS_munmap, page, sizeof(Mapped));
    return kOff;
  }
  const long fd =
      ::syscall(SYS_openat, AT_FDCWD, m->path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  void* control = MAP_FAILED;
  if (fd >= 0 && ::syscall(SYS_fstat, fd, &st) == 0 &&
      st.st_size >= static_cast<off_t>(sizeof(Control))) {
    control = reinterpret_cast<void*>(::syscall(
        SYS_mmap, nullptr, sizeof(Control), PROT_READ, MAP_SHARED, fd, 0));
  }
  if (fd >= 0) ::syscall(SYS_close, fd);
  const Control* c = static_cast<const Control*>(control);
  if (control == MAP_FAILED || c->magic != tandrel_clock::kMagic ||
      c->version != tandrel_clock::kVersion) {
    say("tandrel test clock: no control file at ");
    say(m->path);
    say(": the clocks are left real\n");
    if (control != MAP_FAILED) ::syscall(SYS_munmap, control, sizeof(Control));
    ::syscall(SYS_munmap, page, sizeof(Mapped));
    return kOff;
  }
  m->control = c;
  return reinterpret_cast<uintptr_t>(m);
}

// The process's control file, or null when no clock is in effect (yet).
const Mapped* mapped() {
  uintptr_t m = gMapped.load(std::memory_order_acquire);
  if (m == 0) {
    const uintptr_t mine = mapControl();
    if (mine == 0) return nullptr;
    if (gMapped.compare_exchange_strong(m, mine, std::memory_order_acq_rel)) {
      m = mine;
    } else if (mine != kOff) {
      const Mapped* lost = reinterpret_cast<const Mapped*>(mine);
      ::syscall(SYS_munmap, lost->control, sizeof(Control));
      ::syscall(SYS_munmap, lost, sizeof(Mapped));
    }
  }
  return m == kOff ? nullptr : reinterpret_cast<const Mapped*>(m);
}

// ---- Faked timer descriptors.

// One timer descriptor on a faked clock, and what this library knows of it.
// Its fields are used only with `busy` held.
struct Timer {
  std::atomic<int> fd{-1};  // -1: the slot is free; -2: being taken
  std::atomic<bool> busy{false};
  clockid_t clock = 0;
  // Armed: its next expiry is first + fired * interval on faked clock
  // `index` (the wall clock's for an absolute CLOCK_REALTIME timer, and as
  // in the kernel, the monotonic clock's for a relative one).
  bool armed = false;
  bool absolute = false;
  int index = 0;
  int64_t first = 0;
  int64_t interval = 0;
  uint64_t fired = 0;
  // Expirations taken from the real descriptor before arming it again,
  // which the next read reports.
  uint64_t carried = 0;
  // The offset of clock `index` the real descriptor is armed for, and the
  // control file's sequence it was last brought up to date with.
  int64_t armedOffset = 0;
  uint64_t syncedSequence = 0;
  // The kernel's cancellation state: `mightCancel` while armed with
  // TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET; `cancelled` from a set of
  // the clock (or a resume) while so armed until a read reports it;
  // `cancelTick` while the cancellation makes it readable (until it is read
  // or armed again); `seenSets`, the control file's set count taken into
  // account so far.
  bool mightCancel = false;
  bool cancelled = false;
  bool cancelTick = false;
  uint64_t seenSets = 0;
};

constexpr int kTimers = 64;
Timer gTimers[kTimers];
std::atomic<int> gTimerCount{0};

void lock(Timer& t) {
  for (unsigned tries = 0; t.busy.exchange(true, std::memory_order_acquire);
       ++tries) {
    if (tries % 64 == 63) ::syscall(SYS_sched_yield);
  }
}

void unlock(Timer& t) { t.busy.store(false, std::memory_order_release); }

// The faked timer on descriptor `fd`, locked, or null.
Timer* lockTimer(int fd) {
  if (fd < 0 || gTimerCount.load(std::memory_order_acquire) == 0) {
    return nullptr;
  }
  for (Timer& t : gTimers) {
    if (t.fd.load(std::memory_order_acquire) != fd) continue;
    lock(t);
    if (t.fd.load(std::memory_order_relaxed) == fd) return &t;
    unlock(t);
  }
  return nullptr;
}

bool isTimer(int fd) {
  Timer* t = lockTimer(fd);
  if (t == nullptr) return false;
  unlock(*t);
  return true;
}

// Forgets the faked timer on `fd`, which is being closed or replaced.
void forget(int fd) {
  if (Timer* t = lockTimer(fd)) {
    t->fd.store(-1, std::memory_order_release);
    gTimerCount.fetch_sub(1, std::memory_order_acq_rel);
    unlock(*t);
  }
}

int64_t fakedNs(int index, const Snapshot& s) {
  return tandrel_clock::Faked(s, index, realNs(realClock(index)));
}

// What the kernel does for a timer on its list of timers to cancel when the
// clock is set: applied for the sets since this timer last looked.
void catchUp(Timer& t, const Snapshot& s) {
  if (s.sets == t.seenSets) return;
  if (t.mightCancel) {
    t.cancelled = true;
    t.cancelTick = true;
  }
  t.seenSets = s.sets;
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  const timespec zero{0, 0};
  return ::syscall(SYS_ppoll, &p, 1, &zero, nullptr, kSigsetSize) == 1 &&
         (p.revents & POLLIN) != 0;
}

// Takes the expirations the kernel holds for the real descriptor into
// `carried`, before it is armed again (which would drop them). A
// cancellation the kernel reports (the real wall clock was set) counts as
// one of the faked clock's.
void drain(Timer& t) {
  const int fd = t.fd.load(std::memory_order_relaxed);
  if (!readable(fd)) return;
  uint64_t ticks = 0;
  const long got = ::syscall(SYS_read, fd, &ticks, sizeof ticks);
  if (got == sizeof ticks) {
    t.carried += ticks;
    t.fired += ticks;
  } else if (got < 0 && errno == ECANCELED) {
    t.cancelled = true;
    t.cancelTick = true;
  }
}

// Arms the real descriptor for the timer's next faked expiry under the
// offsets of `s`.
void arm(Timer& t, const Snapshot& s) {
  const int fd = t.fd.load(std::memory_order_relaxed);
  t.armedOffset = s.offset[t.index];
  if (t.interval == 0 && t.fired > 0) {
    t.armed = false;  // a one-shot timer that has expired is disarmed
    return;
  }
  // The expirations the move passed are counted here, all of them (the
  // kernel would count one for a relative time in the past).
  int64_t next = t.first + static_cast<int64_t>(t.fired) * t.interval;
  const int64_t now = fakedNs(t.index, s);
  if (next <= now) {
    const int64_t passed = t.interval > 0 ? (now - next) / t.interval + 1 : 1;
    t.carried += passed;
    t.fired += passed;
    next += passed * t.interval;
    if (t.interval == 0) t.armed = false;
  }
  itimerspec real{toTimespec(t.interval), {}};
  int flags = t.absolute ? TFD_TIMER_ABSTIME : 0;
  if (t.mightCancel) flags |= TFD_TIMER_CANCEL_ON_SET;
  if (!t.armed || s.held != 0) {
    // Held clocks reach a time to come only when the test moves them: the
    // real descriptor waits for nothing, and the next change arms it again.
    real.it_interval = {};  // disarmed
  } else if (t.absolute) {
    const int64_t at = next - s.offset[t.index];
    // A time before the real clock's epoch has passed as surely: the kernel
    // takes no negative time, and 0 would disarm.
    real.it_value = toTimespec(at > 0 ? at : 1);
  } else {
    real.it_value = toTimespec(next - now);
  }
  ::syscall(SYS_timerfd_settime, fd, flags, &real, nullptr);
}

// Brings the timer up to date with the control file: the cancellations
// since it last looked, and its real descriptor armed for the offsets now.
void sync(Timer& t, const Snapshot& s) {
  catchUp(t, s);
  if (t.syncedSequence == s.sequence) return;
  t.syncedSequence = s.sequence;
  if (!t.armed || t.armedOffset == s.offset[t.index]) return;
  drain(t);
  arm(t, s);
}

Snapshot snapshot() { return tandrel_clock::Read(mapped()->control); }

// ---- Poll over faked timers.

int64_t remainingNs(int64_t deadline) {
  const int64_t left = deadline - realNs(CLOCK_MONOTONIC);
  return left > 0 ? left : 0;
}

// Reads every event an inotify descriptor holds, and drops them.
void drainInotify(int fd) {
  alignas(inotify_event) char buf[512];
  while (::syscall(SYS_read, fd, buf, sizeof buf) > 0) {
  }
}

// ppoll's system call, with the timeout copied (the kernel writes the time
// left into it).
long realPpoll(pollfd* fds, nfds_t n, const timespec* timeout,
               const sigset_t* mask) {
  timespec copy{};
  if (timeout != nullptr) copy = *timeout;
  return ::syscall(SYS_ppoll, fds, n, timeout != nullptr ? &copy : nullptr,
                   mask, kSigsetSize);
}

// poll and ppoll: `timeout` relative, null for none. Descriptors that are
// not faked timers make it the plain system call.
int fakePoll(pollfd* fds, nfds_t n, const timespec* timeout,
             const sigset_t* mask) {
  bool anyTimer = false;
  for (nfds_t i = 0; i < n && !anyTimer; ++i) anyTimer = isTimer(fds[i].fd);
  if (!anyTimer) return static_cast<int>(realPpoll(fds, n, timeout, mask));

  if (timeout != nullptr && !validTimespec(*timeout)) {
    errno = EINVAL;
    return -1;
  }
  const int64_t deadline =
      timeout != nullptr ? realNs(CLOCK_MONOTONIC) + toNs(*timeout) : -1;
  // The doorbell: set up before the timers are brought up to date, so that
  // no change of the clocks after that goes unseen.
  const long doorbell = ::syscall(SYS_inotify_init1, IN_NONBLOCK | IN_CLOEXEC);
  if (doorbell < 0 || ::syscall(SYS_inotify_add_watch, doorbell, mapped()->path,
                                IN_MODIFY) < 0) {
    const int err = errno;
    say("tandrel test clock: cannot watch the control file for poll\n");
    if (doorbell >= 0) ::syscall(SYS_close, doorbell);
    errno = err;
    return -1;
  }
  // The caller's descriptors with the doorbell after them, on the stack: a
  // poll set is bounded by the descriptor limit.
  pollfd* all = static_cast<pollfd*>(__builtin_alloca((n + 1) * sizeof *all));
  for (;;) {
    drainInotify(static_cast<int>(doorbell));
    const Snapshot s = snapshot();
    bool emulatedReady = false;
    for (nfds_t i = 0; i < n; ++i) {
      all[i] = fds[i];
      all[i].revents = 0;
      if (Timer* t = lockTimer(fds[i].fd)) {
        sync(*t, s);
        // The kernel's timer is readable while it holds expirations or a
        // cancellation; some of either are held here.
        if (t->carried > 0 || t->cancelTick) {
          all[i].revents = static_cast<short>(fds[i].events & POLLIN);
          emulatedReady = emulatedReady || all[i].revents != 0;
        }
        unlock(*t);
      }
    }
    all[n] = pollfd{static_cast<int>(doorbell), POLLIN, 0};
    // What the emulation found ready is answered at once, with whatever
    // else is ready now.
    timespec left{};
    const timespec* wait = nullptr;
    if (emulatedReady) {
      wait = &left;
    } else if (deadline >= 0) {
      left = toTimespec(remainingNs(deadline));
      wait = &left;
    }
    const long got = realPpoll(all, n + 1, wait, mask);
    if (got < 0) {
      const int err = errno;
      ::syscall(SYS_close, doorbell);
      errno = err;
      return -1;
    }
    int ready = 0;
    for (nfds_t i = 0; i < n; ++i) {
      short revents = all[i].revents;
      if (Timer* t = lockTimer(fds[i].fd)) {
        if (t->carried > 0 || t->cancelTick) revents |= fds[i].events & POLLIN;
        unlock(*t);
      }
      fds[i].revents = revents;
      if (revents != 0) ++ready;
    }
    const bool rang = (all[n].revents & POLLIN) != 0;
    if (ready > 0 || !rang) {
      ::syscall(SYS_close, doorbell);
      return ready;
    }
    // The clocks changed and nothing is ready yet: bring the timers up to
    // date, and wait on for what is left of the timeout.
  }
}

int fakeClockGettime(clockid_t clock, timespec* ts) {
  const long rc = ::syscall(SYS_clock_gettime, clock, ts);
  if (rc != 0) return -1;
  const int index = IndexOf(clock);
  if (index < 0) return 0;
  if (const Mapped* m = mapped()) {
    const Snapshot s = tandrel_clock::Read(m->control);
    *ts = toTimespec(tandrel_clock::Faked(s, index, toNs(*ts)));
  }
  return 0;
}

// A deadline on faked clock `clock` as one on the real clock `clock`, by the
// offsets now; `deadline` itself for a clock that is left real.
timespec realDeadline(clockid_t clock, const timespec& deadline) {
  const int index = IndexOf(clock);
  const Mapped* m = mapped();
  if (index < 0 || m == nullptr) return deadline;
  const Snapshot s = tandrel_clock::Read(m->control);
  if (s.held != 0) {
    // Held clocks have no real time that matches one to come: such a wait
    // lasts as long as is left of it now, in real time.
    const int64_t left = toNs(deadline) - s.offset[index];
    return toTimespec(realNs(clock) + (left > 0 ? left : 0));
  }
  const int64_t at = toNs(deadline) - s.offset[index];
  return toTimespec(at > 0 ? at : 0);
}

// The clock a condition variable's timed waits are measured on, which
// pthread_condattr_setclock chose: the C library keeps it in bit 1 of the
// variable's __wrefs.
clockid_t condClock(const pthread_cond_t* cv) {
  return (cv->__data.__wrefs & 2) != 0 ? CLOCK_MONOTONIC : CLOCK_REALTIME;
}

ssize_t timerRead(Timer* t, void* buf, size_t count) {
  const int fd = t->fd.load(std::memory_order_relaxed);
  for (;;) {
    sync(*t, snapshot());
    if (count < sizeof(uint64_t)) {
      unlock(*t);
      errno = EINVAL;
      return -1;
    }
    // As in the kernel: a cancellation is reported whatever expired, and
    // drops the expirations.
    bool cancel = t->mightCancel && t->cancelled;
    uint64_t ticks = 0;
    if (!cancel) {
      ticks = t->carried;
      if (readable(fd)) {
        uint64_t real = 0;
        const long got = ::syscall(SYS_read, fd, &real, sizeof real);
        if (got == sizeof real) {
          ticks += real;
          t->fired += real;
        } else if (got < 0 && errno == ECANCELED) {
          cancel = true;
        }
      }
    } else {
      drain(*t);
    }
    t->carried = 0;
    t->cancelTick = false;
    if (cancel) {
      t->cancelled = false;
      unlock(*t);
      errno = ECANCELED;
      return -1;
    }
    if (ticks > 0) {
      __builtin_memcpy(buf, &ticks, sizeof ticks);
      unlock(*t);
      return sizeof ticks;
    }
    unlock(*t);
    const long flags = ::syscall(SYS_fcntl, fd, F_GETFL);
    if (flags < 0) return -1;
    if ((flags & O_NONBLOCK) != 0) {
      errno = EAGAIN;
      return -1;
    }
    pollfd p{fd, POLLIN, 0};
    if (fakePoll(&p, 1, nullptr, nullptr) < 0) return -1;
    t = lockTimer(fd);
    if (t == nullptr) {
      errno = EBADF;
      return -1;
    }
  }
}

}  // namespace

// ---- The replaced functions.

#pragma GCC visibility push(default)
extern "C" {

int clock_gettime(clockid_t clock, timespec* ts) noexcept {
  return fakeClockGettime(clock, ts);
}

time_t time(time_t* out) noexcept {
  timespec ts{};
  if (fakeClockGettime(CLOCK_REALTIME, &ts) != 0) return -1;
  if (out != nullptr) *out = ts.tv_sec;
  return ts.tv_sec;
}

int gettimeofday(timeval* tv, void* tz) noexcept {
  if (tz != nullptr && ::syscall(SYS_gettimeofday, nullptr, tz) != 0) {
    return -1;
  }
  // The C library declares `tv` never null, but the kernel takes a null one
  // (for the zone alone), and so does this.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnonnull-compare"
  if (tv == nullptr) return 0;
#pragma GCC diagnostic pop
  timespec ts{};
  if (fakeClockGettime(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const timespec* request,
                    timespec* remain) {
  timespec real = *request;
  if ((flags & TIMER_ABSTIME) != 0) real = realDeadline(clock, *request);
  if (::syscall(SYS_clock_nanosleep, clock, flags, &real, remain) != 0) {
    return errno;
  }
  return 0;
}

int pthread_cond_clockwait(pthread_cond_t* cv, pthread_mutex_t* mutex,
                           clockid_t clock, const timespec* deadline) {
  if ((clock != CLOCK_REALTIME && clock != CLOCK_MONOTONIC) ||
      deadline->tv_nsec < 0 || deadline->tv_nsec >= kSecond) {
    return EINVAL;
  }
  // The real deadline on `clock`, then on the variable's own clock, which
  // pthread_cond_timedwait measures it on.
  const timespec real = realDeadline(clock, *deadline);
  const clockid_t own = condClock(cv);
  timespec onOwn = real;
  if (own != clock) {
    onOwn = toTimespec(realNs(own) + toNs(real) - realNs(clock));
  }
  return pthread_cond_timedwait(cv, mutex, &onOwn);
}

int timerfd_create(clockid_t clock, int flags) noexcept {
  const long fd = ::syscall(SYS_timerfd_create, clock, flags);
  if (fd < 0) return -1;
  // The kernel's timers on the faked clocks' coarse and raw variants, and
  // on the alarm clocks, are no timers on the faked clocks: left real.
  const bool faked = (clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC ||
                      clock == CLOCK_BOOTTIME) &&
                     mapped() != nullptr;
  if (!faked) return static_cast<int>(fd);
  const int index = IndexOf(clock);
  for (Timer& t : gTimers) {
    int free = -1;
    if (!t.fd.compare_exchange_strong(free, -2, std::memory_order_acq_rel)) {
      continue;
    }
    lock(t);
    const Snapshot s = snapshot();
    t.clock = clock;
    t.armed = false;
    t.absolute = false;
    t.index = index;
    t.first = t.interval = 0;
    t.fired = t.carried = 0;
    t.armedOffset = s.offset[index];
    t.syncedSequence = s.sequence;
    t.mightCancel = t.cancelled = t.cancelTick = false;
    t.seenSets = s.sets;
    t.fd.store(static_cast<int>(fd), std::memory_order_release);
    gTimerCount.fetch_add(1, std::memory_order_acq_rel);
    unlock(t);
    return static_cast<int>(fd);
  }
  // No slot left: a timer this library cannot fake is no timer at all.
  ::syscall(SYS_close, fd);
  errno = EMFILE;
  return -1;
}

int timerfd_settime(int fd, int flags, const itimerspec* value,
                    itimerspec* old) noexcept {
  Timer* t = lockTimer(fd);
  if (t == nullptr) {
    return static_cast<int>(
        ::syscall(SYS_timerfd_settime, fd, flags, value, old));
  }
  if (value == nullptr) {
    unlock(*t);
    errno = EFAULT;
    return -1;
  }
  if ((flags & ~(TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET)) != 0 ||
      !validTimespec(value->it_value) || !validTimespec(value->it_interval)) {
    unlock(*t);
    errno = EINVAL;
    return -1;
  }
  const Snapshot s = snapshot();
  // Up to date first: the old value is the timer's under the offsets now,
  // and a set before this call is remembered as the kernel does.
  sync(*t, s);
  itimerspec real = *value;
  const int64_t v = toNs(value->it_value);
  t->absolute = (flags & TFD_TIMER_ABSTIME) != 0;
  t->mightCancel = t->clock == CLOCK_REALTIME && t->absolute &&
                   (flags & TFD_TIMER_CANCEL_ON_SET) != 0;
  t->index = t->absolute ? IndexOf(t->clock)
                         : (t->clock == CLOCK_BOOTTIME ? kBoot : kMono);
  t->armed = v != 0;
  t->first = t->absolute ? v : fakedNs(t->index, s) + v;
  t->interval = toNs(value->it_interval);
  t->fired = t->carried = 0;
  t->cancelTick = false;
  t->armedOffset = s.offset[t->index];
  if (s.held != 0) {
    // The old value, then the timer armed as held clocks have it: due at
    // once when its time has come, else only once the test moves them.
    const itimerspec disarmed{};
    const long rc = ::syscall(SYS_timerfd_settime, fd, flags, &disarmed, old);
    if (rc == 0) arm(*t, s);
    unlock(*t);
    return static_cast<int>(rc);
  }
  if (t->absolute && t->armed) {
    const int64_t at = v - s.offset[t->index];
    real.it_value = toTimespec(at > 0 ? at : 1);
  }
  const long rc = ::syscall(SYS_timerfd_settime, fd, flags, &real, old);
  unlock(*t);
  return static_cast<int>(rc);
}

int timerfd_gettime(int fd, itimerspec* value) noexcept {
  Timer* t = lockTimer(fd);
  if (t != nullptr) sync(*t, snapshot());
  // Armed for the offsets now, the real descriptor's time left is the faked
  // one's.
  const long rc = ::syscall(SYS_timerfd_gettime, fd, value);
  if (t != nullptr) unlock(*t);
  return static_cast<int>(rc);
}

ssize_t read(int fd, void* buf, size_t count) {
  if (Timer* t = lockTimer(fd)) return timerRead(t, buf, count);
  return ::syscall(SYS_read, fd, buf, count);
}

ssize_t __read_chk(int fd, void* buf, size_t count, size_t size) {
  if (count > size) __chk_fail();
  return read(fd, buf, count);
}

int poll(pollfd* fds, nfds_t n, int timeoutMs) {
  if (timeoutMs < 0) return fakePoll(fds, n, nullptr, nullptr);
  const timespec timeout = toTimespec(int64_t{timeoutMs} * 1000000);
  return fakePoll(fds, n, &timeout, nullptr);
}

int __poll_chk(pollfd* fds, nfds_t n, int timeoutMs, size_t size) {
  if (size / sizeof *fds < n) __chk_fail();
  return poll(fds, n, timeoutMs);
}

int ppoll(pollfd* fds, nfds_t n, const timespec* timeout,
          const sigset_t* mask) {
  return fakePoll(fds, n, timeout, mask);
}

int __ppoll_chk(pollfd* fds, nfds_t n, const timespec* timeout,
                const sigset_t* mask, size_t size) {
  if (size / sizeof *fds < n) __chk_fail();
  return fakePoll(fds, n, timeout, mask);
}

int close(int fd) {
  forget(fd);
  return static_cast<int>(::syscall(SYS_close, fd));
}

int dup2(int fd, int target) noexcept {
  if (fd == target) {
    // dup3 refuses the same descriptor twice; dup2 checks it is open.
    return ::syscall(SYS_fcntl, fd, F_GETFD) < 0 ? -1 : target;
  }
  forget(target);
  return static_cast<int>(::syscall(SYS_dup3, fd, target, 0));
}

int dup3(int fd, int target, int flags) noexcept {
  if (fd != target) forget(target);
  return static_cast<int>(::syscall(SYS_dup3, fd, target, flags));
}

/// For the test clock's own tests: the control file as this process reads
/// it, into out[0..4]: the sequence, the wall, monotonic and boot offsets,
/// the set count. Returns 0, or -1 when no clock is in effect.
int tandrel_test_clock_snapshot(int64_t* out) {
  const Mapped* m = mapped();
  if (m == nullptr) return -1;
  const Snapshot s = tandrel_clock::Read(m->control);
  out[0] = static_cast<int64_t>(s.sequence);
  for (int i = 0; i < kClockCount; ++i) out[1 + i] = s.offset[i];
  out[4] = static_cast<int64_t>(s.sets);
  return 0;
}

}  // extern "C"
#pragma GCC visibility pop
#pragma GCC visibility pop
