#pragma once

// Waiting for a condition that another thread or process brings about.

#include <chrono>
#include <functional>

namespace tandrel_test {

/// Polls `done` every `interval` until it holds or `limit` has passed;
/// returns its last value.
bool WaitFor(
    const std::function<bool()>& done, std::chrono::milliseconds limit,
    std::chrono::milliseconds interval = std::chrono::milliseconds(20));

}  // namespace tandrel_test
