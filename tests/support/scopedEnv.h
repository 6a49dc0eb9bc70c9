#pragma once

// Changes to this process's environment that are undone at the end of a
// scope: any variable, and the time zone.

#include <optional>
#include <string>

namespace tandrel_test {

/// Sets the environment variable `name` to `value`, or unsets it for
/// std::nullopt, until destroyed; then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// Makes `tz` (a TZ value such as "Asia/Shanghai") this process's time zone
/// until destroyed, then puts the old one back; the C library reads it again
/// (tzset) both times. The zone is the whole process's: set it before any
/// other thread reads local time.
class ScopedZone {
 public:
  explicit ScopedZone(const std::string& tz);
  ~ScopedZone();
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace tandrel_test
