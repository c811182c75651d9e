// The executable's command line through the real executable: --help,
// --version, --check-config and an unknown option, each leaving its folder
// as it was; the start's line saying what it runs; and an unknown sync type
// refused at the start and at a synchronisation.
#include "server/command_line.h"

#include "core/config.h"
#include "core/json_text.h"
#include "support/fixtures.h"
#include "support/handheld_sim.h"
#include "support/live_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <sstream>

extern char** environ;

namespace hs {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Everything in a folder: each path with its bytes ("<dir>" for a folder).
// The executable (hundreds of MB in an instrumented build) by its size and
// time of change: read whole for every case it would hold that much memory
// for nothing, and nothing the server does writes it.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  constexpr std::uintmax_t WHOLE_BYTES = 1 << 20;
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    if (entry.is_directory()) {
      out[name] = "<dir>";
    } else if (entry.file_size() > WHOLE_BYTES) {
      out[name] = "<" + std::to_string(entry.file_size()) + " bytes, changed " +
                  std::to_string(entry.last_write_time().time_since_epoch().count()) + ">";
    } else {
      out[name] = read_file(entry.path());
    }
  }
  return out;
}

struct Ran {
  int status = -1;
  std::string out, err;
};

// The executable in `dir`, run there with `args`; its standard output and
// error kept apart, in files outside `dir`.
Ran run_in(const fs::path& dir, const std::vector<std::string>& args) {
  TempDir outputs;
  const std::string exe = (dir / "handheld-server").string();
  std::vector<std::string> words{exe};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (outputs / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (outputs / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Ran run;
  if (spawned != 0) return run;
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_file(outputs / "out");
  run.err = read_file(outputs / "err");
  return run;
}

// A folder holding only the executable.
struct FreshFolder {
  TempDir dir;
  test::ServerProcess place{dir.path()};
};

bool has_line(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

TEST(CommandLine, HelpAndVersionPrintAndTouchNothing) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // "{dir}" stands for the folder
  } cases[] = {
      {{"--help"},
       {"  settings     {dir}/settings.json", "  state        {dir}/state.json",
        "  log          {dir}/log/log.log (the folder \"log\" in the working directory; server.logging.file)",
        "  data folder  {dir}/goods (server.sync-format.folder, relative to the working directory)"}},
      {{"-h"}, {"  settings     {dir}/settings.json"}},
      {{"--version"}, {"handheld-server " + std::string(SERVER_VERSION),
        "  SQLite " SQLITE_VERSION " (running " + std::string(sqlite3_libversion()) + ")"}},
      {{"-V"}, {"handheld-server " + std::string(SERVER_VERSION)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    FreshFolder fresh;
    const auto before = snapshot(fresh.dir.path());
    Ran run = run_in(fresh.dir.path(), c.args);
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", run.err);
    for (std::string line : c.lines) {
      for (std::size_t at; (at = line.find("{dir}")) != std::string::npos;) line.replace(at, 5, fresh.dir.path().string());
      EXPECT_TRUE(has_line(run.out, line)) << line << "\n" << run.out;
    }
    EXPECT_EQ(before, snapshot(fresh.dir.path())) << "nothing made, nothing written";
  }
}

TEST(CommandLine, HelpShowsTheFoldersTheSettingsName) {
  FreshFolder fresh;
  write_file(fresh.dir / "settings.json",
             message_text({{"server", {{"logging", {{"file", "hs.log"}}}, {"sync-format", {{"folder", "/srv/exchange"}}}}}}));
  const auto before = snapshot(fresh.dir.path());
  Ran run = run_in(fresh.dir.path(), {"--help"});
  EXPECT_EQ(0, run.status);
  const std::string dir = fresh.dir.path().string();
  EXPECT_TRUE(has_line(run.out, "  log          " + dir +
                                    "/log/hs.log (the folder \"log\" in the working directory; server.logging.file)"))
      << run.out;
  EXPECT_TRUE(
      has_line(run.out, "  data folder  /srv/exchange (server.sync-format.folder, relative to the working directory)"))
      << run.out;
  EXPECT_EQ(before, snapshot(fresh.dir.path()));
}

TEST(CommandLine, UnknownOptionGivesAUsageLineAndStatus64) {
  const std::vector<std::string> cases[] = {
      {"--bogus"}, {"-x"}, {"help"}, {"--help", "--version"}, {"--check-config", "a.json", "b.json"}, {"--check-config="}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    FreshFolder fresh;
    const auto before = snapshot(fresh.dir.path());
    Ran run = run_in(fresh.dir.path(), args);
    EXPECT_EQ(64, run.status) << "EX_USAGE";
    EXPECT_EQ("", run.out);
    EXPECT_TRUE(has_line(run.err, usage_line())) << run.err;
    EXPECT_EQ(before, snapshot(fresh.dir.path()));
  }
}

// Each case: the settings file (absent when null), the arguments after
// --check-config, the status, lines that must be there and texts that must
// not. "{dir}" stands for the folder.
struct CheckCase {
  const char* name;
  json settings;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> lines;
  std::vector<std::string> absent = {};
};

// Settings every part of which is sound, on a port nobody uses.
json sound_settings(unsigned short port) {
  return json::parse(R"({
    "server": {
      "connection": {"ip": "127.0.0.1", "port": )" + std::to_string(port) + R"(},
      "workers": {"threads": 3},
      "logging": {"level": "DEBUG", "syslog": false},
      "api": {"allow": ["127.0.0.1"], "token": "s3cret-token-42"},
      "sync-format": {"type": "txt", "encoding": "utf-8", "design": "beautify", "retry_interval": 30,
                      "packages": {"representation": "package"},
                      "paths": {"goods_folder": "in", "orders_folder": "out"}},
      "templates": {"in": {"goods": ["^(\\d+);(.*)$", "barcode, title"]},
                    "out": {"main": {"template": "$barcode;$quantity", "file_name": "{}.txt",
                                     "options": {"length-fix": {"barcode": 13}}}}}
    },
    "equipment": {"handhelds": {"dev-1": {"ip": "10.0.0.5", "port": 4000}, "dev-2": {"ip": "10.0.0.6", "blocked": true}}}
  })");
}

std::vector<CheckCase> check_cases(unsigned short port) {
  auto with = [port](const char* patch) {
    json settings = sound_settings(port);
    settings.merge_patch(json::parse(patch));
    return settings;
  };
  return {
      {"sound",
       sound_settings(port),
       {},
       0,
       {"ok settings: {dir}/settings.json is valid JSON", "ok server.connection.port: " + std::to_string(port),
        "ok server.sync-format.type: \"txt\"", "ok server.sync-format.encoding: \"utf-8\"",
        "ok server.sync-format.packages.representation: \"package\"", "ok server.api.token: set",
        "ok server.templates.in.goods: compiles", "ok server.templates.out.main: usable",
        "ok equipment.handhelds.dev-1: 10.0.0.5:4000", "ok equipment.handhelds.dev-2: 10.0.0.6:4000 (blocked)",
        "ok server.logging.file: {dir}/log does not exist yet: the server makes it",
        "ok server.sync-format.folder: {dir}/goods does not exist yet: the server makes it",
        "ok server.sync-format.paths.goods_folder: {dir}/goods/in does not exist yet: the server makes it",
        "ok server.sync-format.paths.orders_in_file: {dir}/goods/out does not exist yet: the server makes it",
        "ok server.connection.port: 127.0.0.1, port " + std::to_string(port) + " is free now"},
       {"error ", "warning ", "s3cret"}},
      {"missing file: the defaults", nullptr, {}, 0,
       {"warning settings: {dir}/settings.json does not exist: the server starts on the defaults and its first start "
        "asks for the address"}},
      {"missing file named", nullptr, {"other.json"}, 1, {"error settings: other.json does not exist"}},
      {"file named", sound_settings(port), {"{dir}/settings.json"}, 0, {"ok settings: {dir}/settings.json is valid JSON"},
       {"error "}},
      {"not JSON", "{\"server\": {", {}, 1, {}, {"ok "}},
      {"unknown sync type", with(R"({"server": {"sync-format": {"type": "jsn"}}})"), {}, 1,
       {"error server.sync-format.type: must be one of json, txt, api, not \"jsn\""}},
      {"sync type not a text", with(R"({"server": {"sync-format": {"type": 1}}})"), {}, 1,
       {"error server.sync-format.type: must be one of json, txt, api, not 1"}},
      {"port out of range", with(R"({"server": {"connection": {"port": 70000}}})"), {}, 1,
       {"error server.connection.port: must be a whole number from 0 to 65535, not 70000"}},
      {"no worker threads", with(R"({"server": {"workers": {"threads": 0}}})"), {}, 1,
       {"error server.workers.threads: must be a whole number above 0, not 0"}},
      {"retry interval zero", with(R"({"server": {"sync-format": {"retry_interval": 0}}})"), {}, 1,
       {"error server.sync-format.retry_interval: must be a whole number of seconds from 1, not 0"}},
      {"representation in capitals", with(R"({"server": {"sync-format": {"packages": {"representation": "Package"}}}})"),
       {}, 1, {"error server.sync-format.packages.representation: must be \"item\" or \"package\", not \"Package\""}},
      {"unknown encoding", with(R"({"server": {"sync-format": {"encoding": "klingon-8"}}})"), {}, 1,
       {"error server.sync-format.encoding: must name an encoding this system's iconv knows (iconv -l), not "
        "\"klingon-8\""}},
      {"path not a text", with(R"({"server": {"sync-format": {"paths": {"users_file": 5}}}})"), {}, 1,
       {"error server.sync-format.paths.users_file: must be a text, not 5"}},
      {"import pattern that does not compile", with(R"({"server": {"templates": {"in": {"users": ["(\\d+", "id"]}}}})"),
       {}, 1, {"error server.templates.in.users: the pattern does not compile: missing closing parenthesis at position 4"}},
      {"export file name with stray braces",
       with(R"({"server": {"templates": {"out": {"val": {"template": "$x", "file_name": "{x}.txt"}}}}})"), {}, 1,
       {"error server.templates.out.val: Export file name {x}.txt may hold \"{}\" once and doubled braces, nothing "
        "else"}},
      {"address range with host bits", with(R"({"server": {"api": {"allow": ["10.0.0.1/8"]}}})"), {}, 1,
       {"error server.api.allow: \"10.0.0.1/8\" has bits set past its prefix length; the range starts at 10.0.0.0/8"}},
      {"empty token", with(R"({"server": {"api": {"token": ""}}})"), {}, 1,
       {"error server.api.token: must not be empty (leave it out for no token)"}},
      {"handheld address", with(R"({"equipment": {"handhelds": {"dev-1": {"ip": "10.0.0.5 x"}}}})"), {}, 1,
       {"error equipment.handhelds.dev-1: ip must be an IP address or a host name, not \"10.0.0.5 x\""}},
      {"handheld port as a text", with(R"({"equipment": {"handhelds": {"dev-1": {"port": "4000"}}}})"), {}, 1,
       {"error equipment.handhelds.dev-1: port must be a whole number from 0 to 65535, not \"4000\""}},
      {"data folder is a file", with(R"({"server": {"sync-format": {"folder": "settings.json"}}})"), {}, 1,
       {"error server.sync-format.folder: {dir}/settings.json is not a folder"}},
      {"data folder under a file", with(R"({"server": {"sync-format": {"folder": "state.json/data"}}})"), {}, 1,
       {"error server.sync-format.folder: {dir}/state.json/data cannot be made: {dir}/state.json is not a folder"}},
      {"warnings only", with(R"({"server": {"sync-format": {"design": "Beautify", "tpye": "json", "incremental": "no"},
                                             "logging": {"level": "debug"}}})"),
       {}, 0,
       {"warning server.sync-format.design: \"Beautify\" is not \"beautify\" (exactly): the per-document files are "
        "written on one line",
        "warning server.sync-format.tpye: not a setting the server reads (a misspelt key?)",
        "warning server.sync-format.incremental: \"no\" is not true or false: it counts as true",
        "warning server.logging.level: \"debug\" is not one of CRITICAL, ERROR, WARNING, INFO, DEBUG: the server uses "
        "INFO"},
       {"error "}},
  };
}

TEST(CommandLine, CheckConfigReportsEachFindingAndWritesNothing) {
  const unsigned short port = test::free_port();
  for (const CheckCase& c : check_cases(port)) {
    SCOPED_TRACE(c.name);
    FreshFolder fresh;
    const std::string dir = fresh.dir.path().string();
    auto placed = [&dir](std::string text) {
      for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
      return text;
    };
    if (c.settings.is_string()) write_file(fresh.dir / "settings.json", c.settings.get<std::string>());
    else if (!c.settings.is_null()) write_file(fresh.dir / "settings.json", settings_text(c.settings));
    write_file(fresh.dir / "state.json", settings_text({{"inited", true}}));
    std::vector<std::string> args{"--check-config"};
    for (const std::string& arg : c.args) args.push_back(placed(arg));
    const auto before = snapshot(fresh.dir.path());
    Ran run = run_in(fresh.dir.path(), args);
    EXPECT_EQ(c.status, run.status) << run.out << run.err;
    for (const std::string& line : c.lines) EXPECT_TRUE(has_line(run.out, placed(line))) << placed(line) << "\n" << run.out;
    for (const std::string& text : c.absent) EXPECT_EQ(std::string::npos, run.out.find(text)) << text << "\n" << run.out;
    // Every line is a finding.
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
      EXPECT_TRUE(line.starts_with("ok ") || line.starts_with("warning ") || line.starts_with("error ")) << line;
    EXPECT_EQ(before, snapshot(fresh.dir.path())) << "nothing made, nothing written";
  }
}

TEST(CommandLine, CheckConfigOnAPortInUseIsAWarning) {
  const unsigned short port = test::free_port();
  const int listener = test::loopback_listener(port);
  ASSERT_GE(listener, 0);
  FreshFolder fresh;
  write_file(fresh.dir / "settings.json", settings_text(test::test_settings(port)));
  Ran run = run_in(fresh.dir.path(), {"--check-config"});
  ::close(listener);
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_TRUE(has_line(run.out, "warning server.connection.port: 127.0.0.1, port " + std::to_string(port) +
                                    " cannot be listened at now: [Errno 98] Address already in use (is another "
                                    "instance running?)"))
      << run.out;
}

TEST(CommandLine, TheStartSaysWhatItRuns) {
  TempDir dir;
  const unsigned short port = test::free_port();
  test::write_server_files(dir.path(), test::test_settings(port, {{"server", {{"workers", {{"threads", 3}}},
                                                                             {"sync-format", {{"type", "api"}}}}}}));
  test::ServerProcess server(dir.path());
  server.start();
  ASSERT_TRUE(server.wait_for_output("Listening on")) << server.output();
  const std::string line = "Version " + std::string(SERVER_VERSION) + "; settings " + (dir / "settings.json").string() +
                           "; data folder " + (dir / "goods").string() + "; sync type api; 3 worker threads";
  const std::string out = server.output();
  const std::size_t starting = out.find("Starting server.");
  ASSERT_NE(std::string::npos, starting) << out;
  // The line right after it.
  const std::size_t next = out.find('\n', starting);
  EXPECT_NE(std::string::npos, out.find(line, next)) << out;
  EXPECT_EQ(out.find('\n', next + 1), out.find(line, next) + line.size()) << out;
  EXPECT_NE(std::string::npos, read_file(dir / "log" / "log.log").find(line));
  server.signal(SIGTERM);
  EXPECT_EQ(15, server.wait_exit());
}

TEST(CommandLine, UnknownSyncTypeStopsTheStart) {
  TempDir dir;
  test::write_server_files(dir.path(),
                           test::test_settings(test::free_port(), {{"server", {{"sync-format", {{"type", "jsn"}}}}}}));
  const std::string state = read_file(dir / "state.json");
  test::ServerProcess server(dir.path());
  server.start();
  EXPECT_EQ(1, server.wait_exit());
  const std::string out = server.output();
  EXPECT_NE(std::string::npos,
            out.find("Start-up failed: server.sync-format.type must be one of json, txt, api, not \"jsn\""))
      << out;
  EXPECT_EQ(std::string::npos, out.find("Starting server.")) << out;
  EXPECT_EQ(state, read_file(dir / "state.json"));
}

// Settings are read again for every exchange: a type changed to one the
// server does not know fails the synchronisation before the copy is
// opened, and the device keeps its closed documents.
class SyncTypeChanged : public test::LiveServer {};

TEST_F(SyncTypeChanged, AnExchangeFailsAndTheDeviceKeepsItsDocuments) {
  start_server({{"server", {{"sync-format", {{"type", "json"}}}}}});
  TempDir scratch;
  const std::string db = test::handheld_db_bytes(scratch.path(), "--goods 10 --closed-docs 2 --lines 2 --seed 5");
  ASSERT_EQ(json::parse("[[2]]"), test::query_rows_of_bytes(scratch.path(), db, "SELECT count(*) FROM DOCUMENTS WHERE closed = 1"));
  write_file(dir_ / "settings.json",
             settings_text(test::test_settings(port_, {{"server", {{"sync-format", {{"type", "jsn"}}}}}})));

  test::HandheldSim sim(port_, "dev-1");
  sim.files["DataBase.db"] = db;
  EXPECT_FALSE(sim.run_exchange(3s));
  EXPECT_EQ(db, sim.files.at("DataBase.db"));
  const std::vector<std::string> commands = sim.command_names();
  EXPECT_NE(commands.end(), std::find(commands.begin(), commands.end(), "removeFile")) << "the copy was pulled";
  EXPECT_EQ(commands.end(), std::find(commands.begin(), commands.end(), "createFile")) << "no copy was pushed back";

  const std::string refusal = "server.sync-format.type must be one of json, txt, api, not \"jsn\"; nothing was "
                              "synchronised and the device keeps its database";
  std::string log;
  ASSERT_TRUE(test::wait_until([&] { return (log = read_file(dir_ / "log" / "log.log")).find(refusal) != std::string::npos; }))
      << log;
  EXPECT_EQ(log.find(refusal), log.rfind(refusal)) << "one line";
  EXPECT_EQ(std::string::npos, log.find("Starting handheld FILE sync.")) << log;
  EXPECT_FALSE(fs::exists(dir_ / "goods" / "orders_out.json"));
  const fs::path outbox = dir_ / "goods" / "outbox";
  EXPECT_TRUE(!fs::exists(outbox) || fs::is_empty(outbox)) << "nothing in the outbox";
  std::istringstream history(read_file(dir_ / "goods" / "history" / "exchanges.jsonl"));
  std::string last;
  for (std::string line; std::getline(history, line);) last = line;
  ASSERT_FALSE(last.empty());
  EXPECT_EQ("failed", parse_json(last)["result"]) << last;
}

}  // namespace
}  // namespace hs
