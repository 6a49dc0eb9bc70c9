// The real daemon with a standard output that is closed, full, or without a
// reader: every line still reaches the day's file. The check is due 90
// seconds after start, so each case takes 90 to 190 seconds; they are
// independent and run side by side under ctest -j.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/emulation.h"
#include "support/files.h"
#include "support/logLines.h"
#include "support/waitFor.h"

namespace {

using namespace std::chrono_literals;
using namespace tandrel_test;
using Messages = std::vector<std::string>;

// A pipe this process holds both ends of (close-on-exec here; the daemon gets
// a copy of the write end as its standard output).
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  // Fills the pipe until it takes no byte more; returns how many it took.
  size_t Fill() {
    const int flags = ::fcntl(write, F_GETFL);
    ::fcntl(write, F_SETFL, flags | O_NONBLOCK);
    size_t total = 0;
    const std::string page(4096, 'f');
    for (size_t size : {page.size(), size_t{1}}) {
      for (;;) {
        const ssize_t n = ::write(write, page.data(), size);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
      }
    }
    // The flag belongs to the open pipe, which the daemon shares: it must
    // find its standard output as a plain blocking one.
    ::fcntl(write, F_SETFL, flags);
    return total;
  }
  // Everything in the pipe now, without waiting for more.
  std::string Drain() {
    const int flags = ::fcntl(read, F_GETFL);
    ::fcntl(read, F_SETFL, flags | O_NONBLOCK);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(read, buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<size_t>(n));
    }
    ::fcntl(read, F_SETFL, flags);
    return out;
  }
};

enum class Stdout { kClosed, kDevFull, kFullPipe, kReaderGone };

struct StdoutCase {
  const char* name;
  Stdout kind;
};

void PrintTo(const StdoutCase& c, std::ostream* os) { *os << c.name; }

class StdoutFault : public ::testing::TestWithParam<StdoutCase> {};

// Every line still reaches the day's file, whole and once, and the daemon
// neither dies (it ignores SIGPIPE) nor stalls (a line waits at most a second
// for a stalled standard output). Its children still start with SIGPIPE at
// its default action: the start command reports what it sees.
TEST_P(StdoutFault, EveryLineReachesTheDaysFile) {
  const Stdout kind = GetParam().kind;
  if (kind == Stdout::kClosed && UnderEmulation()) {
    GTEST_SKIP() << kEmulatedClosedDescriptor;
  }
  Daemon d;
  d.WriteStartScript(
      "m=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status)\n"
      "if [ $((0x$m & 4096)) -eq 0 ]; then printf 'SIGPIPE default'\n"
      "else printf 'SIGPIPE ignored'; fi\n");

  Pipe pipe;
  ASSERT_GE(pipe.write, 0);
  size_t filler = 0;
  StartOptions options;
  switch (kind) {
    case Stdout::kClosed:
      options.stdoutTo = StartOptions::Output::kClosed;
      break;
    case Stdout::kDevFull:
      options.stdoutTo = StartOptions::Output::kDevFull;
      break;
    case Stdout::kFullPipe:
      filler = pipe.Fill();
      ASSERT_GT(filler, 0u);
      options.stdoutTo = StartOptions::Output::kDescriptor;
      options.stdoutFd = pipe.write;
      break;
    case Stdout::kReaderGone:
      ::close(pipe.read);
      pipe.read = -1;
      options.stdoutTo = StartOptions::Output::kDescriptor;
      options.stdoutFd = pipe.write;
      break;
  }
  ASSERT_TRUE(d.Start(options));
  ::close(pipe.write);
  pipe.write = -1;
  auto file = [&] { return d.DayFileText(); };
  ASSERT_TRUE(WaitFor([&] { return LineCount(file()) >= 2; }, kStartUp))
      << d.Stderr();

  if (kind == Stdout::kClosed) {
    // The daemon took /dev/null for its missing standard output, so the
    // day's file, opened later, did not land there.
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(
                  "/proc/" + std::to_string(d.pid()) + "/fd/1", ec),
              "/dev/null");
  }
  if (kind == Stdout::kFullPipe) {
    // The banner is in the file, so its copy for standard output has given
    // up already: nothing of the daemon got into the full pipe. From here on
    // there is room again.
    const std::string drained = pipe.Drain();
    EXPECT_EQ(drained, std::string(filler, 'f'));
  }

  ASSERT_TRUE(WaitFor([&] { return LineCount(file()) >= 4; }, kNextCheck))
      << file();
  EXPECT_EQ(d.PsCalls().size(), 1u);
  ASSERT_TRUE(d.Stop());
  EXPECT_TRUE(ExitedWith(d.WaitExit(kExit), 0));

  const std::string text = file();
  EXPECT_EQ(LogMessages(text),
            (Messages{msg::StartPath(kStartScript), msg::kBanner,
                      msg::AgentMissing(kStartScript),
                      msg::kStarted + std::string("SIGPIPE default"),
                      msg::kStopping, msg::kExited}));
  EXPECT_EQ(d.Stderr(), "");
  if (kind == Stdout::kFullPipe) {
    // Once drained, the pipe got every later line, byte for byte as the
    // file did.
    const std::vector<std::string> lines = SplitLines(text);
    std::string later;
    for (size_t i = 2; i < lines.size(); ++i) later += lines[i] + "\n";
    EXPECT_EQ(pipe.Drain(), later);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StdoutFault,
    ::testing::Values(StdoutCase{"ClosedAtStart", Stdout::kClosed},
                      StdoutCase{"DevFull", Stdout::kDevFull},
                      StdoutCase{"FullPipeNobodyReads", Stdout::kFullPipe},
                      StdoutCase{"PipeWhoseReaderHasGone",
                                 Stdout::kReaderGone}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
