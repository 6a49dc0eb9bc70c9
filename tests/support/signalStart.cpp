#include "support/signalStart.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace tandrel_test {

namespace {

// The kernel's struct sigaction (x86-64 and the generic layout).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

}  // namespace

unsigned long long SignalBits(const std::vector<int>& signals) {
  unsigned long long bits = 0;
  for (int sig : signals) bits |= 1ULL << (sig - 1);
  return bits;
}

std::vector<int> IgnorableSignals() {
  std::vector<int> signals;
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || sig == SIGSEGV || sig == SIGBUS ||
        sig == SIGFPE || sig == SIGILL || sig == SIGTRAP || sig == SIGABRT) {
      continue;
    }
    signals.push_back(sig);
  }
  return signals;
}

int ApplySignalStart(unsigned long long ignored, unsigned long long blocked) {
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction action{};
    action.handler = ((ignored >> (sig - 1)) & 1) ? SIG_IGN : SIG_DFL;
    if (::syscall(SYS_rt_sigaction, sig, &action, nullptr,
                  sizeof action.mask) != 0) {
      return errno;
    }
  }
  unsigned long mask = blocked;
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, sizeof mask) !=
      0) {
    return errno;
  }
  return 0;
}

std::map<std::string, unsigned long long> SignalSets(const std::string& text) {
  std::map<std::string, unsigned long long> sets;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    for (const char* key : {"SigPnd", "ShdPnd", "SigBlk", "SigIgn", "SigCgt"}) {
      const size_t at = line.find(std::string(key) + ":");
      if (at == std::string::npos) continue;
      sets[key] =
          std::stoull(line.substr(at + std::strlen(key) + 1), nullptr, 16);
    }
  }
  return sets;
}

}  // namespace tandrel_test
