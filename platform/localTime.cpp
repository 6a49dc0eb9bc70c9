#include "platform/localTime.h"

#include <mutex>

namespace platform {

std::tm LocalTime(std::time_t t) {
  // localtime_r reads the zone only once, but tzset makes that first read
  // happen here, on one thread, instead of racing in several.
  static std::once_flag zoneLoaded;
  std::call_once(zoneLoaded, [] { tzset(); });
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

}  // namespace platform
