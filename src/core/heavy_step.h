// The handling of one message split where it would hold up the event loop:
// `work` runs on the worker pool, `finish` on the event loop once `work`
// has returned. The connection's next message waits for both, so each
// exchange keeps the order of its commands. `work` reads only what was
// handed to it (copies, or the message record, which the connection's loop
// keeps until `finish` has run) and shared state that guards itself; it
// never touches a session record or the registry. `finish` does what
// belongs to the loop: the session record, the sends.
#pragma once

#include <cstddef>
#include <functional>

namespace hs {

struct HeavyStep {
  std::size_t bytes = 0;  // the memory `work` may hold, for the pool's admission
  std::function<void()> work;
  std::function<void()> finish;
};

}  // namespace hs
