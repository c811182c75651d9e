// What the server shares for its run, made for one test in a data folder of
// its own, as the entry point makes it. Header only: the tests that use it
// link the server's libraries themselves.
#pragma once

#include "core/json_text.h"
#include "core/stoppable_threads.h"
#include "exchange/shared_state.h"

#include <filesystem>

namespace hs::test {

struct TestSharedState {
  // The orders file in the data folder unless named.
  explicit TestSharedState(const std::filesystem::path& data_folder, const json& settings = json::object(),
                           const std::filesystem::path& orders_file = {})
      : delivery(data_folder, settings, orders_file.empty() ? data_folder / "orders_out.json" : orders_file),
        history(data_folder / "history" / "exchanges.jsonl") {}

  Delivery delivery;
  History history;
  SyncInputs sync_inputs;
  StoppableThreads wakeups;
  SharedState shared{delivery, history, sync_inputs, wakeups};
};

}  // namespace hs::test
