// Constants of the server: file names, defaults and fixed sizes shared by
// every subsystem. Read-only; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace hs {

inline constexpr std::string_view SERVER_VERSION = "1.4";

inline constexpr std::string_view SETTINGS_FILE_NAME = "settings.json";
inline constexpr std::string_view STATE_FILE_NAME = "state.json";
inline constexpr std::string_view SETTINGS_BACKUP_DIR = "backup";
inline constexpr std::string_view LOG_DIR = "log";

// Files on the handheld.
inline constexpr std::string_view HH_SETTINGS_FILE = "settings.json";
inline constexpr std::string_view HH_CONFIG_FILE = "Config/config.json";
inline constexpr std::string_view DATABASE_FILE = "DataBase.db";
inline constexpr std::string_view DATABASE_EXCHANGE_FILE = "db.db";

// The numbers of the status messages ({"action": "status", "message_id": N})
// as the peers know them; 2, 3 and 4 are not used.
namespace status_id {
inline constexpr int WELCOME = 1;          // to every new connection
inline constexpr int NOTHING_TO_SYNC = 5;  // a sync request selected no connected handheld
inline constexpr int EXCHANGES_ENDED = 6;  // no exchange a client started runs any more
inline constexpr int BLOCKED = 7;          // a handheld was blocked
inline constexpr int ALREADY_KNOWN = 8;    // an add named an address already in the table
inline constexpr int ADDED = 9;            // a handheld was added
}  // namespace status_id

inline constexpr int HH_DEFAULT_PORT = 4000;
inline constexpr int SERVER_DEFAULT_PORT = 4000;
inline constexpr std::string_view SERVER_DEFAULT_IP = "";
inline constexpr int SERVER_DEFAULT_TIMEOUT = 300;  // seconds without a pong
inline constexpr int HH_DEFAULT_PRECISION = 0;
inline constexpr std::array<int, 8> HH_AVAILABLE_PRECISION_LIST = {0, 1, 2, 3, 4, 5, 6, 7};

// Exchange-file defaults.
inline constexpr std::string_view DATA_FOLDER_DEFAULT = "goods";
inline constexpr std::string_view GOODS_DEF_FILE = "goods.json";
inline constexpr std::string_view USERS_DEF_FILE = "users.json";
inline constexpr std::string_view CELLS_DEF_FILE = "cells.json";
inline constexpr std::string_view ORDERS_IN_DEF_FILE = "orders_in.json";
inline constexpr std::string_view ORDERS_OUT_DEF_FILE = "orders_out.json";
inline constexpr std::string_view SYNC_TYPE_DEFAULT = "json";
// server.sync-format.type: every other value is refused.
inline constexpr std::array<std::string_view, 3> SYNC_TYPES_AVAILABLE = {"json", "txt", "api"};
inline constexpr std::string_view FILES_ENCODING_DEFAULT = "windows-1251";

inline constexpr std::array<std::string_view, 2> PACKAGE_REPRESENTATION_AVAILABLE = {"item", "package"};
inline constexpr std::string_view DEFAULT_PACKAGE_REPRESENTATION = "item";
inline constexpr bool DEFAULT_HANDLE_SN_WITHOUT_BARCODE = true;
inline constexpr char SN_GROUP_SEPARATOR = '\x1d';  // ASCII group separator, code 29

// Logger defaults.
inline constexpr std::string_view LOG_FILE_DEFAULT = "log.log";
inline constexpr std::string_view LOG_LEVEL_DEFAULT = "INFO";
inline constexpr bool LOG_ECHO_DEFAULT = true;
inline constexpr long LOG_MAX_BYTES = 1048576;
inline constexpr int LOG_BACKUP_COUNT = 5;

// Closed documents a writer gave up on are tried again this often (seconds,
// setting server.sync-format.retry_interval), and at once after the next
// successful write.
inline constexpr int OUTBOX_RETRY_INTERVAL_DEFAULT = 60;

// server.status_page: the read-only status page, status.json and
// history.json on the server's own port.
inline constexpr bool STATUS_PAGE_DEFAULT = true;
// When the status page calls for attention: an exchange step running longer
// than server.status.stuck_after seconds, closed documents waiting in the
// outbox longer than server.status.outbox_after seconds. Whole seconds from
// 1; any other value counts as absent.
inline constexpr std::string_view STATUS_STUCK_AFTER_KEY = "server.status.stuck_after";
inline constexpr std::string_view STATUS_OUTBOX_AFTER_KEY = "server.status.outbox_after";
inline constexpr int STATUS_STUCK_AFTER_DEFAULT = 120;
inline constexpr int STATUS_OUTBOX_AFTER_DEFAULT = 600;
// Documents of the outbox listed one by one on the status page (the count
// covers all).
inline constexpr std::size_t STATUS_OUTBOX_LISTED = 100;

// WebSocket endpoint.
inline constexpr std::size_t PART_SIZE = 1048576;  // base64 characters per upload part
inline constexpr std::size_t WS_MAX_MESSAGE = 1024000000;
inline constexpr int WS_PING_INTERVAL = 120;  // seconds
// server.connection.max_queued_bytes: bytes waiting to be sent to one peer
// before it is dropped. An upload to a handheld queues one part at a time,
// so a peer that reads is far below it.
inline constexpr std::size_t WS_MAX_QUEUED_BYTES_DEFAULT = 268435456;  // 256 MiB
// server.connection.max_incoming_bytes: bytes of incoming messages held at
// once across every connection; one message of the largest size fits.
inline constexpr std::size_t WS_MAX_INCOMING_BYTES_DEFAULT = WS_MAX_MESSAGE;
// How long a count broadcast may wait for a newer one to replace it: at
// least WS_COUNT_HOLD_MS, and WS_COUNT_HOLD_PER_PEER_US for each registered
// peer, up to WS_COUNT_HOLD_MAX_MS. Each peer gets at most one count per
// hold, so with a hold that grows with the peers a burst of connects costs
// the server about the same number of counts a second however many peers
// there are, rather than a number that grows with their square.
inline constexpr int WS_COUNT_HOLD_MS = 50;
inline constexpr int WS_COUNT_HOLD_PER_PEER_US = 250;
inline constexpr int WS_COUNT_HOLD_MAX_MS = 1000;
// How long accepting pauses when the process is out of descriptors.
inline constexpr int WS_ACCEPT_PAUSE_MS = 250;
inline constexpr std::size_t LOG_RECORD_PREVIEW = 500;  // characters of a record in debug lines
inline constexpr std::size_t LOG_REGISTRY_PREVIEW = 500;  // characters of the registry in a connection's line

// Access to the management path "/api" and the HTTP pages, and the
// addresses handhelds may be added (and woken) at. Each is absent by
// default (API_ALLOW_DEFAULT and the others): no list means every address,
// no token means none is asked for.
inline constexpr std::string_view API_ALLOW_KEY = "server.api.allow";
inline constexpr std::string_view API_TOKEN_KEY = "server.api.token";
inline constexpr std::string_view HANDHELDS_ALLOW_KEY = "server.handhelds.allow";
inline constexpr std::nullptr_t API_ALLOW_DEFAULT = nullptr;
inline constexpr std::nullptr_t API_TOKEN_DEFAULT = nullptr;
inline constexpr std::nullptr_t HANDHELDS_ALLOW_DEFAULT = nullptr;
// The query parameter that may carry the token: /api?token=...
inline constexpr std::string_view API_TOKEN_PARAMETER = "token";
// Refusals take at most ACCESS_REFUSAL_LINES lines in this many seconds,
// one per address; the rest are summed up in one line when it is over,
// their distinct addresses counted up to ACCESS_REFUSAL_ADDRESSES_COUNTED.
inline constexpr int ACCESS_REFUSAL_LOG_INTERVAL = 60;
inline constexpr std::size_t ACCESS_REFUSAL_LINES = 5;
inline constexpr std::size_t ACCESS_REFUSAL_ADDRESSES_COUNTED = 100000;
// How often the listener looks whether a refusal summary is due.
inline constexpr int ACCESS_REFUSAL_SUMMARY_CHECK = 5;  // seconds

// Lists and records nested deeper than this are refused in every JSON text
// read (messages, exchange files, settings, state): the fast parser's own
// default, so nothing it took before is refused now.
inline constexpr std::size_t JSON_MAX_DEPTH = 1024;

}  // namespace hs
