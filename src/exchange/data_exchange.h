// The exchange with a handheld: the step machine that identifies the
// device, pushes its configuration, pulls its database, has it synchronised
// and pushes it back. Event-loop thread only.
#pragma once

#include "core/users.h"

namespace hs {

// Handles one exchange message (reply or start request) of a handheld
// connection. Throws on failures, which end that connection.
void update_data(const ConnectionPtr& connection, json& record);

}  // namespace hs
