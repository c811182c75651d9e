#include "exchange/data_exchange.h"

#include "core/base64.h"
#include "core/settings.h"
#include "core/fs_path.h"
#include "core/whole_file.h"
#include "core/config.h"
#include "core/log.h"
#include "exchange/commands.h"
#include "exchange/history.h"
#include "exchange/identification.h"
#include "exchange/local_copy.h"
#include "exchange/replies.h"
#include "exchange/shared_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <variant>
#include <string>
#include <vector>

namespace hs {
namespace {

// What the exchange keeps for a connection outside its session record.
struct UploadState {
  // The local copy's size, taken once per upload: every part is encoded
  // from the bytes it covers, so an upload holds one part's text, never
  // the whole copy's.
  std::optional<std::uint64_t> copy_bytes;
  // The text of each session member ("name": value) but "current", which
  // stays empty, written once per upload.
  std::vector<std::string> session_members;
  // The last orders out's outbox entry, for the management client at the
  // exchange's end (delivery decides which modes have one).
  fs::path for_manager;
  // This exchange's synchronisation has run, and its orders out have not
  // been reported to a management client yet.
  bool orders_fresh = false;
  // What retires from the delivery journal once the device has accepted
  // the cleaned copy.
  std::optional<SyncReport::Retirement> retirement;

  void end_upload() {
    copy_bytes.reset();
    session_members.clear();
  }
};

UploadState& upload_state(Connection& connection) {
  if (!connection.exchange_state.has_value() || connection.exchange_state.type() != typeid(UploadState))
    connection.exchange_state = UploadState{};
  return std::any_cast<UploadState&>(connection.exchange_state);
}

// Bytes of a device's failure reply kept in the history.
constexpr std::size_t FAILURE_TEXT_BYTES = 500;

// A step's heavy part, for the worker pool: `work` reads only what it
// captured, `finish` runs on the loop and returns the step's log text.
struct Deferred {
  std::size_t bytes = 0;
  std::function<void()> work;
  std::function<std::optional<std::string>()> finish;
};
// What a step handler gives back: its log text, or the heavy part still
// to run.
using StepResult = std::variant<std::optional<std::string>, Deferred>;
using Handler = std::function<StepResult(SharedState&, Connection&, const json&, json&)>;

std::string session_id(const json& session) {
  const json* id = member(session, "id");
  return id && id->is_string() ? id->get<std::string>() : "";
}

fs::path local_copy(const json& session) { return FSPath().join(session_id(session) + ".db"); }

// Moves the exchange to `step` and sends `command`; returns the log text
// "{what} Next step: {step}".
std::string advance(Connection& connection, json& session, std::string_view step, std::string_view command,
                    const json& members, const std::string& what) {
  session["current"]["step"] = std::string(step);
  send_command(connection, session, command, members);
  return what + " Next step: " + std::string(step);
}

long long json_length(const json* value) {
  if (!value || !value->is_number()) return 0;
  return value->is_number_float() ? static_cast<long long>(value->get<double>()) : value->get<long long>();
}

std::optional<std::string> begin_exchange(SharedState&, Connection& c, const json& reply, json& session) {
  std::optional<bool> done = update_handhelds(c, reply, session);
  if (!done || !*done) return std::nullopt;
  return advance(c, session, step::COPY_READING_FILE, command::COPY_FILE,
                 copy_file_members(DATABASE_FILE, DATABASE_EXCHANGE_FILE), "Making db copy on " + c.remote_ip() + ".");
}

std::optional<std::string> copy_reading_file(SharedState&, Connection& c, const json&, json& session) {
  return advance(c, session, step::OPEN_FILE, command::OPEN_FILE, open_file_members(DATABASE_EXCHANGE_FILE),
                 "Reading db copy on " + c.remote_ip() + ".");
}

// The device as its exchange's log lines name it: its id and address.
std::string device_text(const Connection& c, const json& session) {
  json device = value_or(session, "deviceId", nullptr);
  if (!truthy(device)) device = value_or(session, "handheld.deviceId", nullptr);
  return log_text(device) + " (" + c.remote_ip() + ")";
}

// Ends the exchange before anything was taken out of the device: its
// database stays as it is, and no copy of it is used.
void refuse_pulled_copy(SharedState& shared, Connection& c, json& session, const std::string& line) {
  std::error_code ec;
  fs::remove(local_copy(session), ec);
  log_as(LogKind::error, line);
  end_exchange(shared, c, session, exchange_result::FAILED, line);
}

// A device's length goes into readFile, and its reply's data is held to
// it: a lying or broken device ends the exchange here.
std::optional<std::string> open_file(SharedState& shared, Connection& c, const json& reply, json& session) {
  const json length = value_or(reply, "length", nullptr);
  const std::uint64_t largest = largest_pulled_copy(*SETTINGS);
  const std::optional<std::uint64_t> bytes = announced_length(length, largest);
  if (!bytes) {
    refuse_pulled_copy(shared, c, session,
                       "The openFile reply of device " + device_text(c, session) + " gives " +
                           (length.is_null() ? std::string("no length") : "the length " + message_text(length)) +
                           ", not a whole number of bytes from 0 to " + std::to_string(largest) +
                           "; the exchange ends and the device keeps its database");
    return std::nullopt;
  }
  session["current"]["length"] = *bytes;
  return advance(c, session, step::READ_FILE, command::READ_FILE, read_file_members(0, *bytes),
                 "Receiving db copy of " + c.remote_ip() + ".");
}

// The decoding and the write go to the pool. They read the reply's data
// where it is: the connection's loop keeps the reply until the step is over.
StepResult read_file(SharedState& shared, Connection& c, const json& reply, json& session) {
  session["current"]["step"] = step::CLOSE_READED_FILE;
  const json* data = member(reply, "data");
  if (data && !data->is_string() && !data->is_null()) throw std::runtime_error("readFile data is not a base64 text");
  fs::path path = local_copy(session);
  std::string_view base64 = data && data->is_string() ? std::string_view(data->get_ref<const std::string&>()) : "";
  const json announced = value_or(session, "current.length", nullptr);
  return Deferred{base64.size(), [path, base64] { write_local_copy(path, base64); },
                  [&shared, &c, &session, path, announced]() -> std::optional<std::string> {
                    // A copy cut short (or grown) is no database to merge.
                    std::error_code ec;
                    const std::uintmax_t got = fs::file_size(path, ec);
                    if (ec || json(got) != announced) {
                      refuse_pulled_copy(shared, c, session,
                                         "The readFile reply of device " + device_text(c, session) + " holds " +
                                             std::to_string(ec ? 0 : got) + " bytes where openFile gave " +
                                             log_text(announced) +
                                             "; the exchange ends and the device keeps its database");
                      return std::nullopt;
                    }
                    send_command(c, session, command::CLOSE_FILE);
                    return "Local db copy file " + path.string() + " is here! Next step: closeReadedFile";
                  }};
}

std::optional<std::string> close_readed_file(SharedState&, Connection& c, const json&, json& session) {
  return advance(c, session, step::REMOVE_READED_FILE, command::REMOVE_FILE, remove_file_members(DATABASE_EXCHANGE_FILE),
                 "Deleting remote db copy on " + c.remote_ip() + ".");
}

// Memory a synchronisation holds for each byte of its local copy and input
// files: the parsed exchange files, the merge's maps, SQLite's pages.
constexpr std::size_t SYNC_BYTES_PER_INPUT_BYTE = 4;

// The synchronisation runs on the pool with what prepare_sync() took from
// the session and the settings here; its result goes into the session
// record back on the loop.
StepResult remove_readed_file(SharedState& shared, Connection& c, const json&, json& session) {
  UploadState& state = upload_state(c);
  state.end_upload();
  state.for_manager.clear();
  struct Outcome {
    std::optional<SyncJob> job;
    SyncReport report;
    Delivered delivered;
    long long size = 0;
  };
  auto outcome = std::make_shared<Outcome>();
  outcome->job = prepare_sync(session, *SETTINGS, &outcome->report);
  const fs::path path = local_copy(session);
  const std::size_t bytes = outcome->job ? outcome->job->input_bytes() * SYNC_BYTES_PER_INPUT_BYTE : 0;
  return Deferred{bytes,
                  [&shared, outcome, path] {
                    if (outcome->job) {
                      SyncResult result = run_sync(*outcome->job, shared.delivery, shared.sync_inputs);
                      outcome->report = std::move(result.report);
                      outcome->delivered = shared.delivery.deliver(std::move(result.handover), outcome->job->settings);
                    } else {
                      outcome->delivered.orders_out = nullptr;  // refused: the copy goes back untouched
                    }
                    outcome->job.reset();
                    outcome->size = static_cast<long long>(fs::file_size(path));
                  },
                  [&c, &session, outcome]() -> std::optional<std::string> {
                    UploadState& state = upload_state(c);
                    state.for_manager = outcome->delivered.for_manager;
                    state.orders_fresh = true;
                    state.retirement = outcome->report.retirement;
                    json& orders = outcome->delivered.orders_out;
                    watch_exchange_sync(c, outcome->delivered, outcome->report);
                    session["orders_out"] = std::move(orders);
                    session["current"]["step"] = step::CREATE_FILE;
                    session["current"]["length"] = outcome->size;
                    send_command(c, session, command::CREATE_FILE,
                                 create_file_members(DATABASE_EXCHANGE_FILE, outcome->size));
                    return "Local db copy updated for connection " + c.remote_ip() + ". Next step: createFile";
                  }};
}

// Characters of the local copy's base64 text.
std::uint64_t text_chars(std::uint64_t bytes) { return (bytes + 2) / 3 * 4; }

// Characters [from, from + chars) of the local copy's base64 text, made
// from the bytes they stand for: each whole group of four characters is
// three bytes, so the part is cut out of the text of the groups around it.
struct CopyTextPart {
  std::uint64_t begin = 0, end = 0;  // the groups' bytes in the copy
  std::size_t skip = 0;              // their characters before `from`
  std::size_t chars = 0;

  CopyTextPart(std::uint64_t size, std::uint64_t from, std::uint64_t count) : chars(static_cast<std::size_t>(count)) {
    if (count == 0) return;
    const std::uint64_t first_group = from / 4, end_group = (from + count + 3) / 4;
    begin = first_group * 3;
    end = std::min(end_group * 3, size);
    skip = static_cast<std::size_t>(from - first_group * 4);
  }
  std::size_t group_chars() const { return static_cast<std::size_t>(text_chars(end - begin)); }
  std::string_view of(const char* groups) const { return std::string_view(groups + skip, chars); }
};

// The groups' text into `out` (group_chars() characters). A copy that
// cannot be read, or is shorter than at the start of the upload, fails
// with the system's reason.
void encode_copy_part(const fs::path& path, const CopyTextPart& part, char* out) {
  if (part.end == part.begin) return;
  std::string bytes(static_cast<std::size_t>(part.end - part.begin), '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError(errno, path);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(part.begin + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      throw FileError(err, path);
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  base64_encode_to(bytes, out);
}

// The session record's text for one part of the upload. Only "current"
// changes from part to part; the other members, the orders out among them
// (often larger than the part's data), are written once per upload.
std::string upload_session_text(const json& session, UploadState& state) {
  const auto& members = session.get_ref<const json::object_t&>();
  auto member_text = [](const std::string& name, const json& value) {
    return message_text(json(name)) + ": " + message_text(value);
  };
  if (state.session_members.size() != members.size()) {
    state.session_members.clear();
    for (const auto& [name, value] : members)
      state.session_members.push_back(name == "current" ? std::string() : member_text(name, value));
  }
  std::string text = "{";
  std::size_t i = 0;
  for (const auto& [name, value] : members) {
    if (i) text += ", ";
    text += name == "current" ? member_text(name, value) : state.session_members[i];
    ++i;
  }
  return text + "}";
}

// A part of at least this many characters is encoded on the pool, into
// room made on the loop: the loop lets the text go once the message is
// made, and memory a worker allocated and the loop freed would stay with
// that worker until its next step. Smaller parts (a small copy's) are
// encoded on the loop.
constexpr std::size_t POOLED_PART_CHARS = 64 * 1024;

// Sends the next part of the encoded copy.
StepResult send_next_part(Connection& c, json& session) {
  json& current = session["current"];
  const long long length = json_length(member(current, "length"));
  // "sended_length" is the member the handheld application reads back in
  // the session record: misspelt there, so spelt so here.
  const long long sent = json_length(member(current, "sended_length"));
  const long long part = static_cast<long long>(PART_SIZE);
  UploadState& state = upload_state(c);
  const std::uint64_t size = *state.copy_bytes;
  const std::uint64_t total = text_chars(size);
  const std::uint64_t from = std::min<std::uint64_t>(static_cast<std::uint64_t>(sent), total);
  const bool last = sent + part >= length;
  if (last) {
    current["step"] = step::WRITE_FILE;
  } else {
    current["step"] = step::CREATE_FILE;
    current["sended_length"] = sent + part;
  }
  const std::uint64_t chars = last ? total - from : std::min<std::uint64_t>(PART_SIZE, total - from);
  auto done = [&c, last]() -> std::optional<std::string> {
    if (!last) return std::nullopt;
    upload_state(c).end_upload();
    return "Sending db copy file to " + c.remote_ip() + " Next step: writeFile";
  };
  auto session_text = std::make_shared<std::string>(upload_session_text(session, state));
  const fs::path path = local_copy(session);
  const CopyTextPart text_part(size, from, chars);
  // Left unset: the encoding writes every character, and setting them on
  // the loop first would hold up every other exchange's part.
  std::shared_ptr<char[]> groups = std::make_shared_for_overwrite<char[]>(text_part.group_chars());
  auto send = [&c, session_text, groups, text_part, sent, done]() -> std::optional<std::string> {
    user_send_text(c, handheld_exchange_text(command::WRITE_FILE, SessionText{*session_text}, {{"offset", sent}},
                                             TextMember{"data", text_part.of(groups.get()), true}));
    return done();
  };
  if (chars < POOLED_PART_CHARS) {
    encode_copy_part(path, text_part, groups.get());
    return send();
  }
  // The copy's bytes and their text.
  return Deferred{2 * text_part.group_chars() + session_text->size(),
                  [path, text_part, groups] { encode_copy_part(path, text_part, groups.get()); }, send};
}

// The upload in parts of PART_SIZE base64 characters of the local copy.
StepResult create_file(SharedState&, Connection& c, const json&, json& session) {
  UploadState& state = upload_state(c);
  if (!state.copy_bytes) {
    const fs::path path = local_copy(session);
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) throw FileError(ec.value(), path);
    state.copy_bytes = size;
  }
  return send_next_part(c, session);
}

// The copy's removal runs on the pool: a database-sized file's pages go
// with it, which would hold up every other exchange on the loop.
StepResult write_file(SharedState&, Connection& c, const json&, json& session) {
  fs::path path = local_copy(session);
  auto finish = [&c, &session, path]() -> std::optional<std::string> {
    session["current"]["step"] = step::CLOSE_FILE;
    send_command(c, session, command::CLOSE_FILE);
    return "Local db file " + path.string() + " removed. Next step: closeFile";
  };
  return Deferred{0, [path] {
                    if (!fs::remove(path)) throw std::runtime_error("Local db copy " + path.string() + " is missing");
                  },
                  finish};
}

std::optional<std::string> close_file(SharedState&, Connection& c, const json&, json& session) {
  return advance(c, session, step::COPY_FILE, command::COPY_FILE, copy_file_members(DATABASE_EXCHANGE_FILE, DATABASE_FILE),
                 "Moving file " + std::string(DATABASE_EXCHANGE_FILE) + " > " + std::string(DATABASE_FILE) +
                     " on connection " + c.remote_ip() + ".");
}

std::optional<std::string> copy_file(SharedState&, Connection& c, const json&, json& session) {
  return advance(c, session, step::REMOVE_FILE, command::REMOVE_FILE, remove_file_members(DATABASE_EXCHANGE_FILE),
                 "Copying file " + std::string(DATABASE_EXCHANGE_FILE) + " on connection " + c.remote_ip() + ".");
}

std::optional<std::string> remove_file(SharedState&, Connection& c, const json&, json& session) {
  return advance(c, session, step::STOP_EXCHANGE, command::STOP_EXCHANGE, stop_exchange_members(DATABASE_EXCHANGE_FILE),
                 "Deleting file " + std::string(DATABASE_EXCHANGE_FILE) + " on connection " + c.remote_ip() + ".");
}

std::optional<std::string> stop_handler(SharedState& shared, Connection& c, const json&, json& session) {
  end_exchange(shared, c, session, exchange_result::DONE);
  return std::nullopt;
}

const std::map<std::string, Handler, std::less<>>& step_handlers() {
  static const std::map<std::string, Handler, std::less<>> handlers = {
      {std::string(step::BEGIN_EXCHANGE), begin_exchange},
      {std::string(step::COPY_READING_FILE), copy_reading_file},
      {std::string(step::OPEN_FILE), open_file},
      {std::string(step::READ_FILE), read_file},
      {std::string(step::CLOSE_READED_FILE), close_readed_file},
      {std::string(step::REMOVE_READED_FILE), remove_readed_file},
      {std::string(step::CREATE_FILE), create_file},
      {std::string(step::WRITE_FILE), write_file},
      {std::string(step::CLOSE_FILE), close_file},
      {std::string(step::COPY_FILE), copy_file},
      {std::string(step::REMOVE_FILE), remove_file},
      {std::string(step::STOP_EXCHANGE), stop_handler},
  };
  return handlers;
}

// What a reply without success says, for the history: its error text, or
// the head of the reply.
std::string failure_text(const json& reply) {
  for (const char* name : {"error", "message"}) {
    const json* text = member(reply, name);
    if (text && text->is_string() && !text->get_ref<const std::string&>().empty())
      return printable_line(text->get_ref<const std::string&>(), FAILURE_TEXT_BYTES);
  }
  return printable_line(to_text(reply, {.ascii = false, .limit = FAILURE_TEXT_BYTES}), FAILURE_TEXT_BYTES);
}

// What an ending exchange leaves behind. The pulled copy of one that did
// not get through goes: the device keeps its own database, the closed
// documents taken from the copy wait in the outbox, and nothing reads the
// copy again (a done exchange removed it at writeFile). Where the
// documents out went is settled for the history: a management client only
// when `to_manager` (it is sent them now), the files when delivery has
// them there, the outbox otherwise.
void settle_exchange(SharedState& shared, Connection& connection, const json& session, bool to_manager) {
  const fs::path copy = local_copy(session);
  std::error_code ec;
  if (!session_id(session).empty() && fs::remove(copy, ec))
    log("Local db copy " + copy.string() + " of an exchange that did not finish removed");
  else if (ec)
    log_as(LogKind::warning, "Unable to remove local db copy " + copy.string() + ":", ec.message());
  ExchangeWatch& watch = connection.watch;
  if (!watch.running || !watch.synced) return;
  if (watch.went == went::MANAGER) {
    if (!to_manager) watch.went = went::OUTBOX;
  } else if (!shared.delivery.settle(watch.entry, session_device(session))) {
    watch.went = went::OUTBOX;
  }
}

bool any_exchange_running() {
  for (const User& user : USERS) {
    const json* current = member(*user.session, "current");
    if (current && truthy(*current)) return true;
  }
  return false;
}

}  // namespace

void end_exchange(SharedState& shared, Connection& connection, json& session, std::string_view result,
                  const std::string& message) {
  ConnectionPtr manager;
  const json ws_id = value_or(session, "server_ws_id", nullptr);
  if (ws_id.is_string()) manager = find_connection_by_session_id(ws_id.get_ref<const std::string&>());
  const bool blocked = truthy(value_or(session, "current.blocked", false));
  settle_exchange(shared, connection, session, manager && !blocked);
  shared.history.exchange_end(connection, session, blocked ? exchange_result::BLOCKED : result, message);
  session.erase("current");
  UploadState& state = upload_state(connection);
  // The device holds the cleaned copy now: the documents taken out of it
  // will not come back.
  if (result == exchange_result::DONE && !blocked && state.retirement)
    shared.delivery.journal().retire(state.retirement->device, state.retirement->through);
  state.retirement.reset();
  // Orders out of an earlier exchange on this connection were reported
  // then, or wait in the outbox for the next client: never sent twice.
  json orders = state.orders_fresh ? value_or(session, "orders_out", nullptr) : json(nullptr);
  const fs::path entry = std::move(state.for_manager);
  state.for_manager.clear();
  state.orders_fresh = false;
  if (manager) {
    if (!blocked) {
      log("Sending on server WEBSOCKET " + ws_id.get<std::string>());
      log("DATA:", orders);
      shared.delivery.deliver_to_manager(manager, std::move(orders), entry);
    }
    if (!any_exchange_running()) {
      json status = json::object();
      status["action"] = "status";
      status["message_id"] = status_id::EXCHANGES_ENDED;
      user_send_messsage(*manager, status, false);
    }
    return;
  }
  log("External server websocket is absent");
}

void exchange_connection_end(SharedState& shared, Connection& connection, const json& session,
                             const std::string& reason) {
  settle_exchange(shared, connection, session, false);
  shared.history.connection_end(connection, session, reason);
}

void start_exchange(SharedState& shared, Connection& handheld, json& session) {
  json fresh = json::object();
  fresh["action"] = "download";
  fresh["step"] = std::string(step::BEGIN_EXCHANGE);
  session["current"] = std::move(fresh);
  // One under way is replaced: it ends as failed.
  if (handheld.watch.running) settle_exchange(shared, handheld, session, false);
  shared.history.exchange_start(handheld, session);
  send_command(handheld, session, command::BEGIN_EXCHANGE, begin_exchange_members());
}

std::optional<HeavyStep> update_data(SharedState& shared, const ConnectionPtr& connection, json& record) {
  Session session = find_session(*connection);
  if (!session) throw std::runtime_error("Connection is not registered");
  json& s = *session;
  const json* step = member_path(s, "current.step");
  const json* success = member(record, "success");
  const auto& handlers = step_handlers();
  if (success && success->is_boolean() && success->get<bool>() && step && step->is_string()) {
    if (auto it = handlers.find(step->get_ref<const std::string&>()); it != handlers.end()) {
      log(step->get<std::string>() + " for connection id " + session_id(s) + " (" + connection->remote_ip() + ")");
      auto log_text = [](const std::optional<std::string>& text) {
        if (text && !text->empty()) log_as(LogKind::debug, *text);
      };
      StepResult result = it->second(shared, *connection, record, s);
      if (auto* text = std::get_if<std::optional<std::string>>(&result)) {
        watch_exchange_step(*connection, s);
        log_text(*text);
        return std::nullopt;
      }
      // The step moved on before its heavy part runs: the status page sees
      // where the exchange is while it works.
      watch_exchange_step(*connection, s);
      Deferred& deferred = std::get<Deferred>(result);
      // The finish holds the connection and its record: both must outlive it.
      return HeavyStep{deferred.bytes, std::move(deferred.work),
                       [finish = std::move(deferred.finish), log_text, connection, session] {
                         std::optional<std::string> text = finish();
                         watch_exchange_step(*connection, *session);
                         log_text(text);
                       }};
    }
  }
  const json* event = member(record, "event");
  const json* action = member(record, "action");
  const json* current = member(record, "current");
  if (event && *event == "clientData" && action && *action == "download" && !(current && truthy(*current))) {
    log("Starting exchange for user " + session_id(s));
    start_exchange(shared, *connection, s);
    return std::nullopt;
  }
  end_exchange(shared, *connection, s, exchange_result::FAILED, failure_text(record));
  // A failed reply can carry a whole database: the line shows its head.
  log_as(LogKind::error, "Ошибка", record_preview(record));
  return std::nullopt;
}

}  // namespace hs
