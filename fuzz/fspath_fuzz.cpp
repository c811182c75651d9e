// The FSPath directory rule within a temporary folder. Input: path
// components separated by NUL (each may hold "/" itself). After join(),
// every folder on the way that does not look like a file exists, a last
// component that looks like a file was not made into a folder, and nothing
// appeared outside the root. Absolute components and ".." would leave the
// folder by design, so such inputs are skipped, and so are NUL bytes inside
// a component (the system would see a shorter path than the rule checks).
#include "core/fs_path.h"
#include "fuzz/fuzz_support.h"

#include <set>

namespace {

std::set<std::string> listing(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hs::fuzz::enter_scratch({{"server", {{"logging", {{"syslog", false}, {"level", "CRITICAL"}}}}}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 512) return 0;
  auto parts = hs::fuzz::split(data, size, '\0', 8);
  std::vector<std::string_view> components;
  for (std::string_view part : parts) {
    if (!part.empty() && part.front() == '/') return 0;
    if (part.find('\0') != std::string_view::npos) return 0;
    for (std::string_view piece : hs::fuzz::split(reinterpret_cast<const std::uint8_t*>(part.data()), part.size(), '/'))
      if (piece == "..") return 0;
    components.push_back(part);
  }
  namespace fs = std::filesystem;
  const fs::path root = hs::fuzz::scratch() / "root";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directory(root);
  const auto outside = listing(hs::fuzz::scratch());

  fs::path result;
  try {
    result = hs::FSPath(root).join(std::span<const std::string_view>(components.data(), components.size()));
  } catch (const fs::filesystem_error&) {
    // A folder that cannot be made (a file-like name on the way, a name too
    // long) is reported by throwing.
    if (listing(hs::fuzz::scratch()) != outside) hs::fuzz::fail("a failed join made something outside the root");
    return 0;
  }
  if (listing(hs::fuzz::scratch()) != outside) hs::fuzz::fail("join made something outside the root");
  const std::string text = result.string();
  if (hs::FSPath::looks_like_file(text)) {
    if (fs::is_directory(result, ec)) hs::fuzz::fail("a file-like last component became a folder: " + text);
    const fs::path parent = result.parent_path();
    if (!hs::FSPath::looks_like_file(parent.string()) && !fs::is_directory(parent, ec))
      hs::fuzz::fail("the folder of a file-like path is missing: " + text);
  } else if (!fs::is_directory(result, ec)) {
    hs::fuzz::fail("the folder was not made: " + text);
  }
  return 0;
}
