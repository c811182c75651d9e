// The management API on "/api": routes each request by its `action` and
// keeps the handheld table for it: list, add by address, block, and start
// exchanges on the connected handhelds with the client's own data. Every
// change to the table is saved at once. Errors throw (a request that is not
// a record, an add whose port is not a whole number from 0 to 65535, whose
// ip is not an address, or whose address server.handhelds.allow does not
// allow) and end the client's connection. Event-loop thread
// only.
#pragma once

#include "core/users.h"
#include "exchange/shared_state.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hs {

using ApiHandler = std::function<void(SharedState& shared, json& data, const ConnectionPtr& connection)>;

// Action name -> handler: "add_handheld", "get_handhelds", "del_handheld",
// "sync_handhelds".
const std::map<std::string, ApiHandler, std::less<>>& API_REQUESTS_ROUTES();

// Calls the handler of the request's `action`, or replies
// {"action": "status", "message": "неизвестное событие"} (keep_conn true).
void route_request(SharedState& shared, const ConnectionPtr& connection, json& data);

// Adds the address {ip, port} as an entry under a new unbound id, or
// unblocks the blocked entry that has it; both are saved and woken. True
// when the address is now an unblocked entry that was added or unblocked,
// false when it already was one. `user` may be null (first-run setup): then
// nothing is sent. The wake-up runs in `wakeups`.
bool add_equipment_handheld(StoppableThreads& wakeups, const json& data, const ConnectionPtr& user);

// Replaces the entry under data.id by {deviceId, ip, port, blocked: true},
// saves and replies message 7. False (and nothing sent) for an unknown id.
bool del_equipment_handheld(const json& data, const ConnectionPtr& websocket);

// Replies the list of handheld items, or {"error": "server returned nothing"}.
void get_equipment_handhelds(const json& data, const ConnectionPtr& websocket);

// Starts an exchange on every connected handheld the request selects, for
// this client; replies message 5 when there is none.
void sync_handhelds(SharedState& shared, const json& data, const ConnectionPtr& websocket);

// The handheld connections whose exchanges the request would restart (a
// sync request's selection; none for other requests, or for a selection
// the request refuses).
std::vector<ConnectionPtr> sync_request_targets(const json& data);

// The port of a request or an entry as a whole number: a number cut to its
// whole part, a text spelling a decimal whole number (white space around it
// allowed). Empty for anything else.
std::optional<long long> handheld_port_number(const json& port);

// Whether an add may store `ip`: a text holding an IPv4 or IPv6 address, or
// a host name (the wake-up resolves it), nothing else.
bool is_handheld_address(const json& ip);

// "unbound-" and the last group of a fresh random UUID.
std::string new_unbound_id();

}  // namespace hs
