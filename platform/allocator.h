#pragma once

#include <optional>

#include "platform/error.h"

namespace platform {

/// Sets the C library's allocator up for a process whose threads are many
/// short runs, one at a time, and whose large buffers are rare:
/// - one arena for every thread: the scheduler's thread and the run threads
///   allocate little, and every further arena keeps pages of its own mapped
///   for the life of the process;
/// - blocks of 128 KiB and more each mapped for itself and unmapped when
///   freed, always. By default the allocator raises that threshold to the
///   size of the largest such block freed, and from then on serves blocks
///   of that size from the heap and keeps their pages after they are freed:
///   the listing of a large log directory that the daily cleanup makes
///   would stay resident until the process ends.
/// Call first thing in main, before any thread is started. Error: which
/// setting the allocator refused, e.g. "mallopt M_ARENA_MAX 1: refused". In a
/// build under a sanitizer, whose allocator stands in for the C library's,
/// there is nothing to set and nothing fails.
std::optional<Error> ConfigureAllocator();

}  // namespace platform
