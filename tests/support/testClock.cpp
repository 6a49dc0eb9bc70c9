#include "support/testClock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "preload/testClockControl.h"

namespace tandrel_test {

namespace {

std::int64_t realNs(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::runtime_error failure(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

TestClock::TestClock(const std::string& path, WallTime wallStart, bool held)
    : path_(path) {
  tandrel_clock::Control initial{};
  initial.magic = tandrel_clock::kMagic;
  initial.version = tandrel_clock::kVersion;
  if (held) {
    // Held, the offsets are the clocks' values: the monotonic and boot
    // clocks stand where the real ones are now.
    initial.held = 1;
    initial.offset[tandrel_clock::kMono] = realNs(CLOCK_MONOTONIC);
    initial.offset[tandrel_clock::kBoot] = realNs(CLOCK_BOOTTIME);
  }
  initial.offset[tandrel_clock::kWall] =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          wallStart.time_since_epoch())
          .count() -
      (held ? 0 : realNs(CLOCK_REALTIME));
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) throw failure("cannot make", path);
  if (::pwrite(fd_, &initial, sizeof initial, 0) !=
      static_cast<ssize_t>(sizeof initial)) {
    ::close(fd_);
    throw failure("cannot write", path);
  }
  void* map = ::mmap(nullptr, sizeof initial, PROT_READ | PROT_WRITE,
                     MAP_SHARED, fd_, 0);
  if (map == MAP_FAILED) {
    ::close(fd_);
    throw failure("cannot map", path);
  }
  control_ = static_cast<tandrel_clock::Control*>(map);
}

TestClock::~TestClock() {
  ::munmap(control_, sizeof *control_);
  ::close(fd_);
}

std::vector<std::string> TestClock::Environment() const {
  return {"LD_PRELOAD=" + TestClockPreload(),
          std::string(tandrel_clock::kEnvironmentName) + "=" + path_};
}

void TestClock::StepWall(std::chrono::nanoseconds d) {
  change(d.count(), 0, 0, d.count() != 0 ? 1 : 0);
}

void TestClock::Suspend(std::chrono::nanoseconds d) {
  change(d.count(), 0, d.count(), 1);
}

void TestClock::Advance(std::chrono::nanoseconds d) {
  change(d.count(), d.count(), d.count(), 0);
}

void TestClock::change(std::int64_t wall, std::int64_t mono, std::int64_t boot,
                       std::uint64_t sets) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::int64_t delta[tandrel_clock::kClockCount] = {wall, mono, boot};
  tandrel_clock::Change(control_, delta, sets);
  // The doorbell, after the change: a program that wakes from it finds the
  // change made.
  ++rings_;
  if (::pwrite(fd_, &rings_, sizeof rings_, tandrel_clock::kDoorbellOffset) !=
      static_cast<ssize_t>(sizeof rings_)) {
    throw failure("cannot ring the doorbell of", path_);
  }
}

std::int64_t TestClock::NowNs(clockid_t clock) const {
  const int index = tandrel_clock::IndexOf(clock);
  const std::int64_t real = realNs(clock);
  if (index < 0) return real;
  const tandrel_clock::Snapshot s = tandrel_clock::Read(control_);
  return tandrel_clock::Faked(s, index, real);
}

TestClock::WallTime TestClock::WallNow() const {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::nanoseconds(NowNs(CLOCK_REALTIME))));
}

std::string TestClockPreload() {
  return std::string(TANDREL_TEST_CLOCK_DIR) + "/$LIB/libtandrel_test_clock.so";
}

::testing::AssertionResult TestClockBuilt() {
  std::istringstream copies(TANDREL_TEST_CLOCK_COPIES);
  for (std::string copy; std::getline(copies, copy, ':');) {
    if (!std::filesystem::exists(copy)) {
      return ::testing::AssertionFailure()
             << "the test clock's library is not built: no " << copy;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tandrel_test
