#pragma once

// The signal state a test starts a program with, set exactly: the C
// library's posix_spawn would leave its own internal signals (32 and 33)
// ignored in the child, so programs whose start-up state matters are started
// with fork and exec, the state set between the two with raw system calls.

#include <map>
#include <string>
#include <vector>

namespace tandrel_test {

/// Signal numbers as a bit set in the form /proc/<pid>/status shows them:
/// bit sig-1 for each signal 1..64.
unsigned long long SignalBits(const std::vector<int>& signals);

/// Every signal a test may start a program with ignored: all of 1..64 but
/// SIGKILL and SIGSTOP, which cannot be, and the fault signals (SIGSEGV,
/// SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT), which a sanitizer's runtime
/// takes over before main in a sanitized build.
std::vector<int> IgnorableSignals();

/// Gives every signal 1..64 the default action, or SIG_IGN for those in
/// `ignored`, and sets the calling thread's mask to `blocked` (both bit sets
/// as SignalBits makes them). SIGKILL and SIGSTOP keep their default. Uses
/// raw system calls only, so it may run in a child between fork and exec.
/// Returns 0 or the first errno.
int ApplySignalStart(unsigned long long ignored, unsigned long long blocked);

/// The signal sets of a /proc/<pid>/status text ("SigPnd", "ShdPnd",
/// "SigBlk", "SigIgn", "SigCgt") as bit sets, wherever the line with the
/// key starts (after a log header, say).
std::map<std::string, unsigned long long> SignalSets(const std::string& text);

}  // namespace tandrel_test
