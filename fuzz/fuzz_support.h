// What every fuzz target needs around the code under test: a private
// temporary folder that becomes the working directory and the base
// directory (settings.json and state.json live there, the data folder
// under it), removed when the process ends. Used from LLVMFuzzerInitialize,
// before any input runs; one thread.
#pragma once

#include "core/json_text.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hs::fuzz {

// Makes the folder, enters it, points the base directory at it, writes
// `settings` as settings.json and {"inited": true} as state.json, loads
// both and builds the logger (which writes to the folder's log only).
const std::filesystem::path& enter_scratch(const json& settings);

// The scratch folder made by enter_scratch().
const std::filesystem::path& scratch();

// Splits `data` at each `separator` byte; at most `max_parts` parts, the
// last taking the rest.
std::vector<std::string_view> split(const std::uint8_t* data, std::size_t size, char separator,
                                    std::size_t max_parts = SIZE_MAX);

// Stops the process with a message libFuzzer records as a crash: a broken
// property is a finding like any memory error.
[[noreturn]] void fail(const std::string& what);

}  // namespace hs::fuzz
