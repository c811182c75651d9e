// The executable's command line: its five options, and the answers that
// need no running server (the usage, where this executable keeps its files,
// the versions it was built with, the configuration check). Each answer
// only reads: it makes no folder, writes no file and starts no logger.
// Main thread, before anything else runs.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

namespace hs {

// The exit status of a command line the executable does not take
// (EX_USAGE of <sysexits.h>).
inline constexpr int USAGE_ERROR_STATUS = 64;

struct CommandLine {
  enum class Action { serve, help, version, check_config, usage_error };
  Action action = Action::serve;
  std::optional<std::filesystem::path> settings_file;  // --check-config's file, when given
  std::string error;                                   // usage_error: what is wrong
};

// No argument: serve. "--help"/"-h", "--version"/"-V", or "--check-config"
// with an optional file after it (also "--check-config=FILE"); anything
// else, a second option or an argument more, is a usage error.
CommandLine read_command_line(int argc, const char* const* argv);

// What the executable's files are called and where they are when it runs
// from `executable_dir` in `working_dir`.
std::string help_text(const std::filesystem::path& executable_dir, const std::filesystem::path& working_dir);
// SERVER_VERSION and the libraries, as built and (where they say) as
// running; `allocator` is a line more when not empty.
std::string version_text(const std::string& allocator);
std::string usage_line();

// Answers every action but `serve`: the text on `out` (a usage error's
// line on `err`), and the exit status. Nothing for `serve`.
std::optional<int> answer_command_line(const CommandLine& command, const std::string& allocator, std::ostream& out,
                                       std::ostream& err);

}  // namespace hs
