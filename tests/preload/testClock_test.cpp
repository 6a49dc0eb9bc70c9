// The test clock (testClock.cpp, support/testClock.h) seen from inside a
// program started under it, the probe (testClockProbe.cpp): its clocks
// follow the test's steps, suspends and advances; a reader never sees half a
// change; its timer descriptors expire and are cancelled as the kernel's
// would be on the moved clocks, and wake poll without waking it for
// nothing; plain descriptors pass through; absolute waits end at the faked
// time.

#include "support/testClock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "preload/testClockControl.h"
#include "support/emulation.h"
#include "support/files.h"
#include "support/procfs.h"
#include "support/sanitizer.h"
#include "support/tempDir.h"
#include "support/waitFor.h"

namespace {

using namespace std::chrono_literals;
using namespace tandrel_test;

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kSec = 1000 * kMs;
constexpr std::int64_t kMin = 60 * kSec;
constexpr std::int64_t kHour = 60 * kMin;

// How long a probe may take to answer, on a busy machine, under a sanitizer
// or the emulator; a wait that ends at a faked time answers long before.
constexpr auto kReply = 60s;

// What the probe answers to a poll on one descriptor that is readable.
const std::string kOneReadable = "ready 1 " + std::to_string(POLLIN);

// The faked wall clock's start: 2001-09-09T01:46:40Z, far from the real one.
const TestClock::WallTime kStart = TestClock::WallTime(1000000000s);

std::int64_t realNs(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return std::int64_t{ts.tv_sec} * kSec + ts.tv_nsec;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A program under `clock` with pipes to its standard input and output,
// started through the emulator when there is one.
class Child {
 public:
  Child(const TestClock& clock, std::vector<std::string> command) {
    std::vector<std::string> env = clock.Environment();
    env.push_back("PATH=/usr/bin:/bin");
    // The AddressSanitizer runtime wants to be the first library loaded; the
    // preloaded one comes before it.
    if (kAddressSanitizer) {
      const char* options = std::getenv("ASAN_OPTIONS");
      env.push_back(std::string("ASAN_OPTIONS=") +
                    (options != nullptr ? std::string(options) + ":" : "") +
                    "verify_asan_link_order=0");
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }

  ~Child() {
    if (toChild_ >= 0) ::close(toChild_);
    if (pid_ > 0) {
      // Its standard input closed, the probe ends; anything else is killed.
      if (!WaitFor([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; },
                   10s)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (fromChild_ >= 0) ::close(fromChild_);
  }

  pid_t pid() const { return pid_; }

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(toChild_, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }

  // The next line of its output, or "(no answer)" after `limit`.
  std::string Line(std::chrono::milliseconds limit = kReply) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fromChild_, POLLIN, 0};
      if (left.count() <= 0 ||
          ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return "(no answer)";
      }
      char buf[4096];
      const ssize_t n = ::read(fromChild_, buf, sizeof buf);
      if (n <= 0) return "(no answer)";
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  std::string Ask(const std::string& line) {
    Send(line);
    return Line();
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string buffer_;
};

std::vector<std::string> probeCommand() {
  std::vector<std::string> command = Emulator();
  command.push_back(TANDREL_TEST_CLOCK_PROBE);
  return command;
}

using Move = void (TestClock::*)(std::chrono::nanoseconds);
constexpr Move kStepWall = &TestClock::StepWall;
constexpr Move kSuspend = &TestClock::Suspend;
constexpr Move kAdvance = &TestClock::Advance;

// A fresh clock, its wall clock at kStart, and a probe under it.
class TestClockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(TestClockBuilt()); }
  ~TestClockTest() override { RemoveTree(dir_); }

  void move(Move m, std::int64_t d) {
    (clock_.*m)(std::chrono::nanoseconds(d));
  }
  // Every clock the probe reads, by name.
  std::map<std::string, std::int64_t> clocks() {
    std::map<std::string, std::int64_t> values;
    for (const std::string& w : words(probe_.Ask("clocks"))) {
      const size_t eq = w.find('=');
      if (eq != std::string::npos) {
        values[w.substr(0, eq)] = std::stoll(w.substr(eq + 1));
      }
    }
    return values;
  }
  // A timer on `clock` armed `in` from now (or at its clock now plus `in`),
  // with `interval`; its descriptor.
  std::string timer(const std::string& clock, const std::string& mode,
                    std::int64_t in, std::int64_t interval = 0,
                    const std::string& blocking = "nonblock") {
    const std::string fd = probe_.Ask("create " + clock + " " + blocking);
    EXPECT_EQ(probe_.Ask("arm " + fd + " " + mode + " " + std::to_string(in) +
                         " " + std::to_string(interval)),
              "ok");
    return fd;
  }
  // Sends `command`, which blocks in the probe, and waits until the probe
  // sleeps in it.
  void sendAndWaitAsleep(const std::string& command) {
    probe_.Send(command);
    ASSERT_TRUE(WaitFor([&] { return AllThreadsAsleep(probe_.pid()); }, kReply))
        << "the probe does not sleep in " << command;
  }
  // The time left of timer `fd` (gettime's first number).
  std::int64_t left(const std::string& fd) {
    const std::vector<std::string> w = words(probe_.Ask("gettime " + fd));
    return w.size() == 2 ? std::stoll(w[0]) : -1;
  }

  const std::string dir_ = MakeTempDir("tandrel-test-clock");
  TestClock clock_{dir_ + "/clock", kStart};
  Child probe_{clock_, probeCommand()};
};

// ---- the clocks ----

// The probe's clocks start where the test says (its wall clock at kStart,
// the others real), read as TestClock::NowNs reads them; a child started
// after a step of the wall clock reads the stepped clock.
TEST_F(TestClockTest, StartsWhereTheTestSaysAndChildrenAgree) {
  const std::int64_t wallBefore = clock_.NowNs(CLOCK_REALTIME);
  const std::int64_t monoBefore = realNs(CLOCK_MONOTONIC);
  const std::int64_t bootBefore = realNs(CLOCK_BOOTTIME);
  auto c = clocks();
  const std::int64_t wallAfter = clock_.NowNs(CLOCK_REALTIME);
  EXPECT_GE(c["realtime"], wallBefore);
  EXPECT_LE(c["realtime"], wallAfter);
  EXPECT_GE(c["monotonic"], monoBefore);
  EXPECT_LE(c["monotonic"], realNs(CLOCK_MONOTONIC));
  EXPECT_GE(c["boottime"], bootBefore);
  EXPECT_LE(c["boottime"], realNs(CLOCK_BOOTTIME));

  // The host's own date, under the same environment (in the arm64 build,
  // the copy of the library built for the host).
  clock_.StepWall(std::chrono::hours(24));
  const std::int64_t before = clock_.NowNs(CLOCK_REALTIME) / kSec;
  Child date(clock_, {"/bin/date", "+%s"});
  const std::string seconds = date.Line();
  const std::int64_t after = clock_.NowNs(CLOCK_REALTIME) / kSec;
  ASSERT_NE(seconds, "(no answer)");
  EXPECT_GE(std::stoll(seconds), before);
  EXPECT_LE(std::stoll(seconds), after);
}

struct ClockMove {
  const char* name;
  Move move;
  std::int64_t d;
  // How far each clock moves.
  std::int64_t wall, mono, boot;
};

void PrintTo(const ClockMove& c, std::ostream* os) { *os << c.name; }

class ClocksMove : public TestClockTest,
                   public ::testing::WithParamInterface<ClockMove> {};

// Every way a program reads each clock moves by what the change says, plus
// the real time that passed meanwhile.
TEST_P(ClocksMove, EveryReadingOfEachClockMovesByTheChange) {
  const ClockMove& m = GetParam();
  const std::int64_t start = realNs(CLOCK_MONOTONIC);
  auto before = clocks();
  move(m.move, m.d);
  auto after = clocks();
  const std::int64_t elapsed = realNs(CLOCK_MONOTONIC) - start;
  struct Reading {
    const char* name;
    std::int64_t moves;
    std::int64_t resolution;
  };
  const Reading readings[] = {{"realtime", m.wall, 0},
                              {"realtime_coarse", m.wall, 20 * kMs},
                              {"time", m.wall, kSec},
                              {"gettimeofday", m.wall, 1000},
                              {"monotonic", m.mono, 0},
                              {"monotonic_raw", m.mono, 0},
                              {"monotonic_coarse", m.mono, 20 * kMs},
                              {"boottime", m.boot, 0}};
  for (const Reading& r : readings) {
    ASSERT_EQ(before.count(r.name), 1u) << r.name;
    const std::int64_t moved = after[r.name] - before[r.name] - r.moves;
    EXPECT_GE(moved, -r.resolution) << r.name;
    EXPECT_LE(moved, elapsed + r.resolution) << r.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ClocksMove,
    ::testing::Values(
        ClockMove{"StepWallForward", kStepWall, kHour, kHour, 0, 0},
        ClockMove{"StepWallBack", kStepWall, -30 * kSec, -30 * kSec, 0, 0},
        ClockMove{"Suspend", kSuspend, 10 * kMin, 10 * kMin, 0, 10 * kMin},
        ClockMove{"Advance", kAdvance, 90 * kSec, 90 * kSec, 90 * kSec,
                  90 * kSec}),
    [](const auto& info) { return std::string(info.param.name); });

// A reader thread in the probe reads the control file's offsets, and the
// monotonic and boot clocks, again and again while this process suspends and
// advances as fast as it can: every reading is of a whole change, and
// neither clock ever goes back. The changes are made straight into the
// control file (without TestClock's doorbell, a system call each), so that
// they come close enough together for a reader to fall between the stores
// of one.
TEST_F(TestClockTest, AReaderNeverSeesHalfAChange) {
  constexpr std::int64_t kStep = 7 * kSec;
  constexpr std::int64_t kAdvanceBy = 3 * kMs;
  const int fd = ::open((dir_ + "/clock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, sizeof(tandrel_clock::Control),
                     PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  auto* control = static_cast<tandrel_clock::Control*>(map);
  ASSERT_EQ(probe_.Ask("watch " + std::to_string(kStep)), "watching");
  const auto until = std::chrono::steady_clock::now() + 1s;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    for (int j = 0; j < 1000; ++j, ++i) {
      if (i % 2 == 0) {
        tandrel_clock::Change(control, {kStep, 0, kStep}, 1);
      } else {
        tandrel_clock::Change(control, {kAdvanceBy, kAdvanceBy, kAdvanceBy}, 0);
      }
    }
  }
  ::munmap(map, sizeof(tandrel_clock::Control));
  const std::vector<std::string> w = words(probe_.Ask("unwatch"));
  ASSERT_GE(w.size(), 6u);
  ASSERT_EQ(w[0], "reads");
  EXPECT_GT(std::stoll(w[1]), 0) << "the reader never read";
  EXPECT_EQ(w[3], "0") << "torn readings";
  EXPECT_EQ(w[5], "0") << "clocks that went back";
  if (w.size() > 7) ADD_FAILURE() << "first torn reading: " << w[7];
}

// ---- timer descriptors ----

struct TimerMove {
  const char* name;
  const char* clock;
  const char* mode;  // armed an hour from now: rel, abs or abs-cancel
  Move move;
  std::int64_t d;
  // Whether it fires at the move; if not, how long it has left after it.
  bool fires;
  std::int64_t left = 0;
};

void PrintTo(const TimerMove& c, std::ostream* os) { *os << c.name; }

class TimerMoves : public TestClockTest,
                   public ::testing::WithParamInterface<TimerMove> {};

// A timer an hour away: not expired before the move (EAGAIN); at a move past
// its time a poll that sleeps on it wakes, and a read counts one expiry;
// a move that leaves it due later leaves it waiting, with the time left that
// the moved clock gives.
TEST_P(TimerMoves, ExpiresWhenItsClockPassesItsTime) {
  const TimerMove& m = GetParam();
  const std::int64_t armedAt = realNs(CLOCK_MONOTONIC);
  const std::string fd = timer(m.clock, m.mode, kHour);
  EXPECT_EQ(probe_.Ask("read " + fd), "error EAGAIN");
  if (m.fires) {
    sendAndWaitAsleep("poll -1 " + fd);
    EXPECT_EQ(probe_.Line(), "polling");
    move(m.move, m.d);
    EXPECT_EQ(probe_.Line(), kOneReadable);
    EXPECT_EQ(probe_.Ask("read " + fd), "ticks 1");
  } else {
    move(m.move, m.d);
    probe_.Send("poll 0 " + fd);
    EXPECT_EQ(probe_.Line(), "polling");
    EXPECT_EQ(probe_.Line(), "ready 0 0");
    const std::int64_t l = left(fd);
    EXPECT_LE(l, m.left);
    EXPECT_GE(l, m.left - (realNs(CLOCK_MONOTONIC) - armedAt));
  }
  EXPECT_EQ(probe_.Ask("read " + fd), "error EAGAIN");
}

INSTANTIATE_TEST_SUITE_P(
    Moves, TimerMoves,
    ::testing::Values(
        TimerMove{"MonotonicAdvanced", "monotonic", "rel", kAdvance, kHour,
                  true},
        TimerMove{"MonotonicAbsoluteAdvancedTooLittle", "monotonic", "abs",
                  kAdvance, 20 * kMin, false, 40 * kMin},
        // Suspended time does not count for the monotonic clock.
        TimerMove{"MonotonicSuspended", "monotonic", "rel", kSuspend, 2 * kHour,
                  false, kHour},
        TimerMove{"BootAbsoluteSuspended", "boottime", "abs", kSuspend,
                  2 * kHour, true},
        TimerMove{"BootRelativeSuspended", "boottime", "rel", kSuspend,
                  2 * kHour, true},
        TimerMove{"WallAbsoluteStepped", "realtime", "abs", kStepWall,
                  2 * kHour, true},
        TimerMove{"WallAbsoluteSteppedBack", "realtime", "abs", kStepWall,
                  -kHour, false, 2 * kHour},
        // As in the kernel, a relative CLOCK_REALTIME timer runs on the
        // monotonic clock: a step of the wall clock does not move it.
        TimerMove{"WallRelativeStepped", "realtime", "rel", kStepWall,
                  2 * kHour, false, kHour},
        TimerMove{"WallRelativeAdvanced", "realtime", "rel", kAdvance, kHour,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// Expiries of an interval timer are counted, those the move passed all at
// once; the time left is to the next one.
TEST_F(TestClockTest, AnIntervalTimerCountsEveryExpiry) {
  const std::string fd = timer("monotonic", "rel", kHour, 10 * kMin);
  clock_.Advance(std::chrono::minutes(85));
  EXPECT_EQ(probe_.Ask("read " + fd), "ticks 3");
  const std::vector<std::string> t = words(probe_.Ask("gettime " + fd));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_LE(std::stoll(t[0]), 5 * kMin);
  EXPECT_GT(std::stoll(t[0]), 4 * kMin);
  EXPECT_EQ(t[1], std::to_string(10 * kMin));
  clock_.Advance(std::chrono::minutes(10));
  EXPECT_EQ(probe_.Ask("read " + fd), "ticks 1");
  EXPECT_EQ(probe_.Ask("read " + fd), "error EAGAIN");
}

struct CancelMove {
  const char* name;
  Move move;
  std::int64_t d;
};

void PrintTo(const CancelMove& c, std::ostream* os) { *os << c.name; }

class CancelOnSet : public TestClockTest,
                    public ::testing::WithParamInterface<CancelMove> {};

// A CLOCK_REALTIME timer armed with TFD_TIMER_ABSTIME |
// TFD_TIMER_CANCEL_ON_SET: a set of the wall clock or a resume while it is
// armed wakes a poll on it, and the next read (only that one) answers
// ECANCELED. The timer stays armed, and still fires at its time.
TEST_P(CancelOnSet, ASetWhileArmedIsReportedOnce) {
  const CancelMove& m = GetParam();
  const std::string fd = timer("realtime", "abs-cancel", kHour);
  sendAndWaitAsleep("poll -1 " + fd);
  EXPECT_EQ(probe_.Line(), "polling");
  move(m.move, m.d);
  EXPECT_EQ(probe_.Line(), kOneReadable);
  EXPECT_EQ(probe_.Ask("read " + fd), "error ECANCELED");
  EXPECT_EQ(probe_.Ask("read " + fd), "error EAGAIN");
  probe_.Send("poll 0 " + fd);
  EXPECT_EQ(probe_.Line(), "polling");
  EXPECT_EQ(probe_.Line(), "ready 0 0");
  clock_.Advance(std::chrono::hours(2));
  EXPECT_EQ(probe_.Ask("read " + fd), "ticks 1");
}

INSTANTIATE_TEST_SUITE_P(
    Sets, CancelOnSet,
    ::testing::Values(CancelMove{"StepWallForward", kStepWall, 10 * kSec},
                      CancelMove{"StepWallBack", kStepWall, -10 * kSec},
                      CancelMove{"Suspend", kSuspend, kMin}),
    [](const auto& info) { return std::string(info.param.name); });

// The kernel keeps a cancellation until a read reports it, even across a new
// arming (which makes the timer unreadable for poll until it fires again):
// a program that arms it and reads at once learns of a set that came just
// before.
TEST_F(TestClockTest, ACancellationOutlivesANewArmingUntilARead) {
  const std::string fd = timer("realtime", "abs-cancel", kHour);
  clock_.StepWall(5s);
  EXPECT_EQ(probe_.Ask("arm " + fd + " abs-cancel " + std::to_string(kHour)),
            "ok");
  probe_.Send("poll 0 " + fd);
  EXPECT_EQ(probe_.Line(), "polling");
  EXPECT_EQ(probe_.Line(), "ready 0 0");
  EXPECT_EQ(probe_.Ask("read " + fd), "error ECANCELED");
  EXPECT_EQ(probe_.Ask("read " + fd), "error EAGAIN");
}

struct NoCancel {
  const char* name;
  const char* clock;
  const char* mode;
  Move move;
  std::int64_t d;
  bool beforeArming;
};

void PrintTo(const NoCancel& c, std::ostream* os) { *os << c.name; }

class NotCancelled : public TestClockTest,
                     public ::testing::WithParamInterface<NoCancel> {};

// Only a set while a CLOCK_REALTIME timer is armed absolute with
// TFD_TIMER_CANCEL_ON_SET cancels it; the timer still waits for its time.
TEST_P(NotCancelled, TheTimerJustWaits) {
  const NoCancel& c = GetParam();
  if (c.beforeArming) move(c.move, c.d);
  const std::string fd = timer(c.clock, c.mode, kHour);
  if (!c.beforeArming) move(c.move, c.d);
  probe_.Send("poll 0 " + fd);
  EXPECT_EQ(probe_.Line(), "polling");
  EXPECT_EQ(probe_.Line(), "ready 0 0");
  EXPECT_EQ(probe_.Ask("read " + fd), "error EAGAIN");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotCancelled,
    ::testing::Values(NoCancel{"SetBeforeArming", "realtime", "abs-cancel",
                               kStepWall, 10 * kSec, true},
                      NoCancel{"Advance", "realtime", "abs-cancel", kAdvance,
                               10 * kMin, false},
                      NoCancel{"WithoutCancelOnSet", "realtime", "abs",
                               kStepWall, 10 * kSec, false},
                      NoCancel{"RelativeWithCancelOnSet", "realtime",
                               "rel-cancel", kStepWall, 10 * kSec, false},
                      NoCancel{"BootClockWithCancelOnSet", "boottime",
                               "abs-cancel", kSuspend, kMin, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct BlockingRead {
  const char* name;
  const char* clock;
  const char* mode;
  Move move;
  std::int64_t d;
  const char* answer;
};

void PrintTo(const BlockingRead& c, std::ostream* os) { *os << c.name; }

class BlockingReads : public TestClockTest,
                      public ::testing::WithParamInterface<BlockingRead> {};

// A read of a blocking timer descriptor sleeps until the timer fires or is
// cancelled on the faked clock.
TEST_P(BlockingReads, SleepUntilTheClockMoves) {
  const BlockingRead& c = GetParam();
  const std::string fd = timer(c.clock, c.mode, kHour, 0, "block");
  sendAndWaitAsleep("read " + fd);
  move(c.move, c.d);
  EXPECT_EQ(probe_.Line(), c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockingReads,
    ::testing::Values(BlockingRead{"Expires", "monotonic", "rel", kAdvance,
                                   kHour, "ticks 1"},
                      BlockingRead{"IsCancelled", "realtime", "abs-cancel",
                                   kStepWall, kSec, "error ECANCELED"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- held clocks ----

// Held clocks stand still while real time passes, and move exactly by what
// the test does: a timer a moment away never fires by itself, and fires
// once the clock is moved to its time, not a nanosecond before.
TEST(HeldTestClockTest, StandsStillAndFiresOnlyWhenMovedToTheTime) {
  ASSERT_TRUE(TestClockBuilt());
  const std::string dir = MakeTempDir("tandrel-test-clock");
  {
    TestClock clock(dir + "/clock", kStart, /*held=*/true);
    Child probe(clock, probeCommand());
    auto clocks = [&] {
      std::map<std::string, std::int64_t> values;
      for (const std::string& w : words(probe.Ask("clocks"))) {
        const size_t eq = w.find('=');
        if (eq != std::string::npos) {
          values[w.substr(0, eq)] = std::stoll(w.substr(eq + 1));
        }
      }
      return values;
    };
    const auto first = clocks();
    EXPECT_EQ(first.at("realtime"), clock.NowNs(CLOCK_REALTIME));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(clocks(), first);

    const std::string fd = probe.Ask("create monotonic nonblock");
    EXPECT_EQ(
        probe.Ask("arm " + fd + " rel " + std::to_string(20 * kMs) + " 0"),
        "ok");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(probe.Ask("read " + fd), "error EAGAIN");
    clock.Advance(std::chrono::nanoseconds(20 * kMs - 1));
    EXPECT_EQ(probe.Ask("read " + fd), "error EAGAIN");
    probe.Send("poll -1 " + fd);
    EXPECT_EQ(probe.Line(), "polling");
    clock.Advance(std::chrono::nanoseconds(1));
    EXPECT_EQ(probe.Line(), kOneReadable);
    EXPECT_EQ(probe.Ask("read " + fd), "ticks 1");

    // Each move shows in full, and only the clocks it moves move.
    clock.StepWall(std::chrono::hours(-2));
    clock.Suspend(std::chrono::hours(8));
    const auto moved = clocks();
    EXPECT_EQ(moved.at("realtime") - first.at("realtime"),
              6 * kHour + 20 * kMs);
    EXPECT_EQ(moved.at("monotonic") - first.at("monotonic"), 20 * kMs);
    EXPECT_EQ(moved.at("boottime") - first.at("boottime"),
              8 * kHour + 20 * kMs);
  }
  RemoveTree(dir);
}

// ---- poll ----

// A poll that sleeps on a timer an hour away sleeps: no wake-up until the
// clock moves.
TEST_F(TestClockTest, APollOnATimerSleepsUntilTheClockMoves) {
  const std::string fd = timer("monotonic", "rel", kHour);
  sendAndWaitAsleep("poll -1 " + fd);
  EXPECT_EQ(probe_.Line(), "polling");
  // The probe's main thread, which polls: any wake-up counts a switch.
  const std::string status = "/proc/" + std::to_string(probe_.pid()) +
                             "/task/" + std::to_string(probe_.pid()) +
                             "/status";
  auto switches = [&] {
    return StatusField(ReadFile(status), "voluntary_ctxt_switches")
        .value_or("?");
  };
  const std::string before = switches();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(switches(), before) << "the poll woke while nothing changed";
  clock_.Advance(std::chrono::hours(1));
  EXPECT_EQ(probe_.Line(), kOneReadable);
}

// Descriptors that are no faked timers are polled and read as they are: a
// pipe with nothing to read, with something, a closed descriptor; and beside
// a timer, a pipe that has something wakes the poll alone.
TEST_F(TestClockTest, PlainDescriptorsPassThrough) {
  const std::vector<std::string> ends = words(probe_.Ask("pipe"));
  ASSERT_EQ(ends.size(), 2u);
  const std::string& r = ends[0];
  const std::string& w = ends[1];
  probe_.Send("poll 0 " + r);
  EXPECT_EQ(probe_.Line(), "polling");
  EXPECT_EQ(probe_.Line(), "ready 0 0");
  EXPECT_EQ(probe_.Ask("write " + w), "ok");
  probe_.Send("poll -1 " + r);
  EXPECT_EQ(probe_.Line(), "polling");
  EXPECT_EQ(probe_.Line(), "ready 1 " + std::to_string(POLLIN));
  const std::string fd = timer("monotonic", "rel", kHour);
  probe_.Send("poll -1 " + fd + " " + r);
  EXPECT_EQ(probe_.Line(), "polling");
  EXPECT_EQ(probe_.Line(), "ready 1 0 " + std::to_string(POLLIN));
  EXPECT_EQ(probe_.Ask("read " + r), "bytes 1");
  EXPECT_EQ(probe_.Ask("close " + w), "ok");
  probe_.Send("poll 0 " + w);
  EXPECT_EQ(probe_.Line(), "polling");
  EXPECT_EQ(probe_.Line(), "ready 1 " + std::to_string(POLLNVAL));
}

// A descriptor number a closed timer had, taken again by a pipe, is the
// pipe's.
TEST_F(TestClockTest, AClosedTimersNumberIsPlainAgain) {
  const std::string fd = timer("monotonic", "rel", kHour);
  EXPECT_EQ(probe_.Ask("close " + fd), "ok");
  const std::vector<std::string> ends = words(probe_.Ask("pipe"));
  ASSERT_EQ(ends.size(), 2u);
  ASSERT_EQ(ends[0], fd) << "the pipe did not get the timer's number";
  EXPECT_EQ(probe_.Ask("write " + ends[1]), "ok");
  EXPECT_EQ(probe_.Ask("read " + fd), "bytes 1");
}

// ---- absolute waits ----

struct AbsoluteWait {
  const char* name;
  Move move;
  std::int64_t d;
  const char* command;  // without its time
  const char* result;
};

void PrintTo(const AbsoluteWait& c, std::ostream* os) { *os << c.name; }

class AbsoluteWaits : public TestClockTest,
                      public ::testing::WithParamInterface<AbsoluteWait> {};

// After a move, a wait to a time 200 ms ahead on a faked clock ends when
// that clock gets there: not before (by the same clock), and not an hour
// later or earlier, as a wait measured on the real clock would.
TEST_P(AbsoluteWaits, EndAtTheFakedTime) {
  const AbsoluteWait& c = GetParam();
  move(c.move, c.d);
  const std::vector<std::string> w = words(
      probe_.Ask(std::string(c.command) + " " + std::to_string(200 * kMs)));
  ASSERT_EQ(w.size(), 2u) << "no answer";
  EXPECT_EQ(w[0], c.result);
  EXPECT_GE(std::stoll(w[1]), 0) << "it ended before its time";
}

INSTANTIATE_TEST_SUITE_P(
    Waits, AbsoluteWaits,
    ::testing::Values(AbsoluteWait{"CondMonotonicAdvanced", kAdvance, kHour,
                                   "condwait monotonic realtime", "ETIMEDOUT"},
                      AbsoluteWait{"CondMonotonicOnMonotonicVariable", kAdvance,
                                   kHour, "condwait monotonic monotonic",
                                   "ETIMEDOUT"},
                      AbsoluteWait{"CondRealtimeSteppedBack", kStepWall, -kHour,
                                   "condwait realtime realtime", "ETIMEDOUT"},
                      AbsoluteWait{"SleepMonotonicAdvanced", kAdvance, kHour,
                                   "sleepuntil monotonic", "ok"},
                      AbsoluteWait{"SleepRealtimeStepped", kStepWall, kHour,
                                   "sleepuntil realtime", "ok"},
                      AbsoluteWait{"SleepBoottimeSuspended", kSuspend, kHour,
                                   "sleepuntil boottime", "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
