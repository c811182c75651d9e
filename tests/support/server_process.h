// Runs the real server executable for a test: a copy of it in a temporary
// folder (the folder then holds its settings.json and state.json), its
// console output collected, signals sent to it, its exit status awaited.
#pragma once

#include "core/json_text.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hs::test {

using namespace std::chrono_literals;

// The peak resident memory (VmHWM) of a process in kB; -1 when unknown.
long vm_hwm_kb(int pid);

// CPU seconds (user + system) from a /proc stat file: the whole process
// ("/proc/{pid}/stat") or one of its threads ("/proc/{pid}/task/{tid}/stat";
// the main thread's id is the process id). -1 when unknown.
double cpu_seconds(const std::string& stat_path);
// CPU seconds of every thread of a process, to the nanosecond (the
// scheduler's run time of each task); -1 when unknown.
double process_cpu_seconds(int pid);

// A TCP port on 127.0.0.1 that was free a moment ago, below the system's
// range of ephemeral ports: a port the system handed out would be handed
// again, as the local port of any connection another test makes, before
// the server under test binds it.
unsigned short free_port();
// A socket listening on 127.0.0.1:{port} (address reuse on; port 0: any
// free one), or -1 with errno saying why.
int loopback_listener(unsigned short port, int backlog = 8);

// settings.json content for a server on 127.0.0.1:{port}, with extra
// members merged in.
json test_settings(unsigned short port, const json& extra = json::object());

// A folder ready for a server that was set up before: settings.json with
// `settings`, and state.json saying the first-run dialogue is done.
void write_server_files(const std::filesystem::path& dir, const json& settings);

class ServerProcess {
 public:
  // Places the executable in `dir` (hard link, or copy).
  explicit ServerProcess(std::filesystem::path dir);
  ~ServerProcess();  // kills the process if it still runs

  // The next start() runs the process with this descriptor limit
  // (RLIMIT_NOFILE, soft and hard), set in the child before it executes.
  void limit_descriptors(unsigned long soft, unsigned long hard) { fd_limit_ = {soft, hard}; }
  // The next start() passes these arguments (none by default).
  void set_arguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }

  // Starts it with the folder as working directory. `input` is written to
  // its standard input (then closed) unless `keep_input_open`.
  void start(const std::string& input = "", bool keep_input_open = false);
  void write_input(const std::string& text);
  void close_input();

  // Waits until the console output holds `text`; false on timeout.
  // Only output from byte `from` on counts.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = 20s, std::size_t from = 0);
  std::string output();

  void signal(int sig);
  // Exit status (or 128 + signal for a death by signal); empty on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s);
  bool running();
  int pid() const { return pid_; }

  const std::filesystem::path& dir() const { return dir_; }
  // The executable's place in the folder.
  std::filesystem::path executable() const { return dir_ / "handheld-server"; }

 private:
  std::filesystem::path dir_;
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::optional<int> status_;
  std::optional<std::pair<unsigned long, unsigned long>> fd_limit_;
  std::vector<std::string> arguments_;
  std::mutex mutex_;
  std::string output_;
  std::thread reader_;
};

}  // namespace hs::test
