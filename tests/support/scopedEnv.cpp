#include "support/scopedEnv.h"

#include <cstdlib>
#include <ctime>

namespace tandrel_test {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedZone::ScopedZone(const std::string& tz) {
  env_.emplace("TZ", tz);
  ::tzset();
}

ScopedZone::~ScopedZone() {
  env_.reset();
  ::tzset();
}

}  // namespace tandrel_test
