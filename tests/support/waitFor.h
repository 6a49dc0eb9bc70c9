#pragma once

// Waiting for a condition that another thread or process brings about.

#include <chrono>
#include <functional>

namespace tandrel_test {

/// How long a daemon under test may take, on a busy machine, for what needs
/// no move of its clocks: a reaction to a step of its wall clock, a check
/// that is due.
inline constexpr std::chrono::seconds kReact{60};

/// Polls `done` every `interval` until it holds or `limit` has passed;
/// returns its last value.
bool WaitFor(
    const std::function<bool()>& done, std::chrono::milliseconds limit,
    std::chrono::milliseconds interval = std::chrono::milliseconds(20));

}  // namespace tandrel_test
