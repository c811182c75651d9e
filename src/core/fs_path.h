// The data-folder path rule: FSPath builds paths under the data folder
// and makes the folders they need, announcing each on the console. Any
// thread (a default-constructed builder reads SETTINGS: event-loop thread).
#pragma once

#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace hs {

namespace fs = std::filesystem;

// Path builder rooted at the data folder (setting server.sync-format.folder,
// default "goods", taken from SETTINGS when the builder is made). join()
// creates the directories the path needs: a last component that looks like a
// file name (a dot and two to four letters or digits at its end) is not made
// into a folder, at any level. Each folder made is announced on the console
// as "{p} created". Throws when a folder cannot be created.
class FSPath {
 public:
  FSPath();
  explicit FSPath(fs::path root) : root_(std::move(root)) {}

  fs::path join(std::span<const std::string_view> components) const;
  fs::path join(std::initializer_list<std::string_view> components = {}) const {
    return join(std::span<const std::string_view>(components.begin(), components.size()));
  }
  template <class... C>
  fs::path join(const C&... components) const {
    return join({std::string_view(components)...});
  }
  const fs::path& root() const { return root_; }

  // The path join() gives, without making anything.
  fs::path path_of(std::span<const std::string_view> components) const;
  fs::path path_of(std::initializer_list<std::string_view> components = {}) const {
    return path_of(std::span<const std::string_view>(components.begin(), components.size()));
  }

  // The directory rule on its own.
  static void ensure_dirs(const fs::path& p);
  static bool looks_like_file(std::string_view path_text);

 private:
  fs::path root_;
};

}  // namespace hs
