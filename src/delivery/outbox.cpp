#include "delivery/outbox.h"

#include "core/clock.h"
#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace hs {
namespace {

std::atomic<unsigned> g_sequence{0};

void write_durably(const fs::path& path, const std::string& text) {
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("Unable to write outbox entry " + tmp.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  int err = done == text.size() ? 0 : errno ? errno : EIO;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("Unable to write outbox entry " + path.string() + ": " + std::strerror(err));
  }
  // The rename itself must survive a power loss too.
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

std::string stamp() {
  std::string t = state_time_text();
  t.resize(19);
  for (char& c : t)
    if (c == ' ' || c == ':') c = c == ' ' ? 'T' : '-';
  return t;
}

}  // namespace

fs::path outbox_put(std::string_view mode, std::string_view session_id, const json& orders) {
  fs::path folder = FSPath().join(OUTBOX_DIR);
  char seq[16];
  std::snprintf(seq, sizeof seq, "%06u", g_sequence++ % 1000000);
  fs::path path = folder / (stamp() + "-" + std::string(session_id) + "-" + seq + ".json");
  json entry = json::object();
  entry["mode"] = std::string(mode);
  entry["orders"] = orders;
  write_durably(path, compact_text(entry));
  return path;
}

void outbox_remove(const fs::path& entry) {
  std::error_code ec;
  fs::remove(entry, ec);
  if (ec) log_as(LogKind::error, "Unable to remove outbox entry " + entry.string() + ":", ec.message());
}

std::vector<OutboxEntry> outbox_pending() {
  std::vector<OutboxEntry> out;
  fs::path folder = FSPath().join(OUTBOX_DIR);
  std::vector<fs::path> files;
  for (const auto& item : fs::directory_iterator(folder))
    if (item.path().extension() == ".json" && item.is_regular_file()) files.push_back(item.path());
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    try {
      json entry = parse_json(read_whole_file(path));
      out.push_back({path, entry.value("mode", ""), entry.value("orders", json::array())});
    } catch (const std::exception& e) {
      log_as(LogKind::error, "Unreadable outbox entry " + path.string() + " kept:", std::string(e.what()));
    }
  }
  return out;
}

}  // namespace hs
