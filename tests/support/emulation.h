#pragma once

// The arm64 build's tests run on an x86-64 host under qemu-user, a user-mode
// emulator: the test programs, and the daemon the end-to-end cases start.
// What the emulator does not pass through to the kernel as the program asked
// cannot be tested there; the cases that need it skip themselves with one of
// the reasons below.

#include <string>
#include <vector>

namespace tandrel_test {

/// The emulator that runs the programs of this build, with its first
/// arguments (the words of TANDREL_EMULATOR, which CTest sets from CMake's
/// cross-compiling emulator), or none when they run natively.
std::vector<std::string> Emulator();
/// Whether the programs of this build run under an emulator.
bool UnderEmulation();

/// A seccomp filter is code for the host's kernel, which the emulator does
/// not install for the program it runs.
inline constexpr char kEmulatedSeccomp[] =
    "qemu-user installs no seccomp filter for the program it runs "
    "(PR_SET_SECCOMP answers EINVAL)";
/// The emulator runs vfork as fork, so a child's failed exec cannot reach
/// the parent through the memory they would share.
inline constexpr char kEmulatedVfork[] =
    "qemu-user runs vfork as fork: the C library's posix_spawn cannot report "
    "a failed exec, and the child ends with status 127";
/// A program of this build that executes itself again needs the emulator,
/// which the host's kernel does not know to start.
inline constexpr char kEmulatedReexec[] =
    "the case executes its own arm64 program again, which the host's kernel "
    "cannot run without the emulator";
/// The emulator keeps some real-time signals for itself and numbers the
/// others differently for the program it runs.
inline constexpr char kEmulatedRealTimeSignals[] =
    "qemu-user numbers real-time signals differently from the host";
/// The emulator installs a handler of its own for every signal, and keeps
/// the program's dispositions to itself: what the program was started with
/// ignored, and what it starts, do not get the ignored set the kernel would
/// give them.
inline constexpr char kEmulatedIgnoredSignals[] =
    "qemu-user does not keep ignored signals as the kernel does: the "
    "emulated daemon started with SIGINT ignored is ended by SIGINT, and the "
    "programs it starts do not inherit its ignored signals";
/// The emulator opens files of its own when it starts (its trace), on the
/// lowest free descriptors.
inline constexpr char kEmulatedClosedDescriptor[] =
    "the emulator opens its trace file at start, on the lowest free "
    "descriptor: a daemon started with standard output closed finds it open";
/// Thousands of forks from a program with many threads: the emulator's
/// fork is not safe there, and children hang in it.
inline constexpr char kEmulatedForkUnderLoad[] =
    "qemu-user's fork from a program with many threads can leave the child "
    "hung in the emulator";
// The same fork beside a thread the program starts at that moment: about
// once in a thousand times, the child hangs in the emulator before its exec
// (seen at the daemon's midnights, a check started at the same wake-up as
// the day's job). So under the emulator the cases with held clocks that
// reach many midnights (SixtyMidnights, SimulatedYear) move the clocks so
// that the check starts a second before the day's job; natively, both start
// at one wake-up.

}  // namespace tandrel_test
