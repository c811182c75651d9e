#include "support/server_process.h"

#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace hs::test {

long vm_hwm_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmHWM:") {
      in >> value;
      return value;
    }
    std::getline(in, key);
  }
  return -1;
}

double cpu_seconds(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t end = text.rfind(')');  // the command name may hold spaces
  if (end == std::string::npos) return -1;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double process_cpu_seconds(int pid) {
  std::error_code ec;
  double total = 0;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) {
      total += static_cast<double>(ns) / 1e9;
      any = true;
    }
  }
  return any ? total : -1;
}

namespace {

// The first port of the system's ephemeral range (32768 when unknown).
unsigned short ephemeral_ports_start() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  if (in >> low && low > 1024 && low <= 65535) return static_cast<unsigned short>(low);
  return 32768;
}

bool can_bind(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

}  // namespace

unsigned short free_port() {
  // Ports from 10000 up to the ephemeral range, drawn at random so that
  // tests running at once rarely draw the same one.
  const unsigned short end = ephemeral_ports_start();
  constexpr unsigned short FIRST = 10000;
  if (end > FIRST + 1000) {
    static std::mt19937 draw(static_cast<unsigned>(::getpid()) * 2654435761u ^
                             static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<unsigned> pick(FIRST, end - 1u);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto port = static_cast<unsigned short>(pick(draw));
      if (can_bind(port)) return port;
    }
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int loopback_listener(unsigned short port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

json test_settings(unsigned short port, const json& extra) {
  json settings = {{"server", {{"connection", {{"ip", "127.0.0.1"}, {"port", port}}}}}};
  settings.merge_patch(extra);
  return settings;
}

void write_server_files(const std::filesystem::path& dir, const json& settings) {
  write_file(dir / "settings.json", settings_text(settings));
  write_file(dir / "state.json", settings_text({{"inited", true}}));
}

ServerProcess::ServerProcess(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::path exe = dir_ / "handheld-server";
  std::error_code ec;
  if (std::filesystem::exists(exe)) return;  // a second instance in the same folder
  std::filesystem::create_hard_link(HS_SERVER_EXE, exe, ec);
  if (ec) std::filesystem::copy_file(HS_SERVER_EXE, exe, std::filesystem::copy_options::overwrite_existing);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait_exit(5s);
  }
  if (in_fd_ >= 0) ::close(in_fd_);
  if (reader_.joinable()) reader_.join();
}

void ServerProcess::start(const std::string& input, bool keep_input_open) {
  std::string exe = (dir_ / "handheld-server").string();
  std::vector<char*> argv{exe.data()};
  for (std::string& argument : arguments_) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  ::fcntl(out_pipe[0], F_SETPIPE_SZ, 1 << 20);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(out_pipe[1], 2);
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    if (fd_limit_) {
      rlimit limit{static_cast<rlim_t>(fd_limit_->first), static_cast<rlim_t>(fd_limit_->second)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  status_.reset();
  reader_ = std::thread([this, fd = out_fd_] {
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      output_.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  if (!input.empty()) write_input(input);
  if (!keep_input_open) close_input();
}

void ServerProcess::write_input(const std::string& text) {
  if (in_fd_ < 0) return;
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(in_fd_, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

void ServerProcess::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

bool ServerProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout, std::size_t from) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (output().find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return output().find(text, from) != std::string::npos;
}

std::string ServerProcess::output() {
  std::lock_guard lock(mutex_);
  return output_;
}

void ServerProcess::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool ServerProcess::running() { return pid_ > 0 && !wait_exit(0ms); }

}  // namespace hs::test
