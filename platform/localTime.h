#pragma once

#include <ctime>

namespace platform {

/// The broken-down local time of `t`. The zone comes from TZ, or from
/// /etc/localtime when TZ is unset; an empty TZ or a zone that cannot be
/// loaded means UTC. The zone is read once per process, at the first call.
/// Safe to call from any thread.
std::tm LocalTime(std::time_t t);

}  // namespace platform
