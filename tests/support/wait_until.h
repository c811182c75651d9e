// The one way the tests wait for something another process or thread does:
// poll a condition until it holds or a time limit passes. Any thread.
#pragma once

#include <chrono>
#include <functional>

namespace hs::test {

// Asks `done` every `step` until it says true or `limit` has passed; true
// when it held (asked once more at the limit).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

}  // namespace hs::test
