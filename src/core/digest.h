// Content digests: SHA-256 of some bytes as 64 lower-case hex digits, the
// form in which the delivery journal and the orders writer's markers tell
// a document or a file they have seen before. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hs {

std::string sha256_hex(std::string_view bytes);

// The same of a file's bytes as they are now, read in pieces (a file of
// any size costs no copy of it); nothing when it cannot be read.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);

}  // namespace hs
