#include "core/fs_path.h"

#include "core/config.h"
#include "core/log.h"
#include "core/settings.h"

#include <cctype>

namespace hs {
namespace {

fs::path parent_of(const fs::path& p) {
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::size_t slash = text.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return text.substr(0, slash);
}

}  // namespace

FSPath::FSPath() {
  json folder = value_or(*SETTINGS, "server.sync-format.folder", std::string(DATA_FOLDER_DEFAULT));
  if (!folder.is_string()) throw std::runtime_error("Setting server.sync-format.folder must be a text");
  root_ = folder.get<std::string>();
}

fs::path FSPath::path_of(std::span<const std::string_view> components) const {
  fs::path p = root_;
  for (std::string_view c : components) {
    if (c.empty()) continue;
    fs::path part(c);
    p = part.is_absolute() || p.empty() ? part : p / part;
  }
  return p;
}

fs::path FSPath::join(std::span<const std::string_view> components) const {
  fs::path p = path_of(components);
  ensure_dirs(p);
  return p;
}

bool FSPath::looks_like_file(std::string_view text) {
  // ^.*\.[a-zA-Z0-9]{2,4}$ : ".*" stops at a line feed, "$" may stand
  // before a final one.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = text.substr(dot + 1);
  if (ext.size() < 2 || ext.size() > 4) return false;
  for (char c : ext)
    if (!std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) return false;
  return text.substr(0, dot).find('\n') == std::string_view::npos;
}

void FSPath::ensure_dirs(const fs::path& p) {
  std::string text = p.string();
  if (text.empty()) return;
  fs::path parent = parent_of(p);
  if (looks_like_file(text)) {
    if (!parent.empty()) ensure_dirs(parent);
    return;
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(p, ec))) return;
  if (!parent.empty() && parent != p) ensure_dirs(parent);
  fs::create_directory(p);  // throws filesystem_error
  console_line(printable(text + " created"));
}

}  // namespace hs
