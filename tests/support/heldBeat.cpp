#include "support/heldBeat.h"

namespace tandrel_test {

std::function<platform::Clock::ElapsedTime::duration()> HeldBeat::Beat() {
  return [this] {
    std::unique_lock lock(mu_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return gap_;
  };
}

bool HeldBeat::WaitEntered() {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::chrono::minutes(1),
                           [this] { return entered_; });
}

void HeldBeat::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  changed_.notify_all();
}

}  // namespace tandrel_test
