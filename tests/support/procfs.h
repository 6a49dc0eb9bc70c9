#pragma once

// What /proc shows of a process: its descriptors, threads, children and
// state, and the fields of its status file.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tandrel_test {

/// The descriptors this process holds open (without the one the listing
/// itself uses).
std::set<int> OpenDescriptors();

/// The number of threads of process `pid` (this process by default);
/// -1 when it is gone.
int ThreadCount(pid_t pid = 0);

/// The children of process `pid`, as /proc lists them for all its threads.
std::vector<pid_t> ChildrenOf(pid_t pid);

/// The state letter of process (or thread) `pid` ('R', 'S', 'Z', ...) as
/// /proc/<pid>/stat shows it, or 0 when it is gone.
char ProcessState(pid_t pid);

/// Whether every thread of process `pid` is asleep (state S).
bool AllThreadsAsleep(pid_t pid);

/// The text after "<key>:" on the line of a /proc/<pid>/status text that
/// starts with the key, blanks taken off its start; nothing when there is no
/// such line.
std::optional<std::string> StatusField(const std::string& status,
                                       const std::string& key);

/// The context switches of every thread of `pid` so far, voluntary or not:
/// each wake-up of a thread that slept counts one.
std::uint64_t ContextSwitches(pid_t pid);

}  // namespace tandrel_test
