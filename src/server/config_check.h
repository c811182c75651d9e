// The configuration check (--check-config): everything in a settings file
// that can be checked without starting the server, each key through the
// reader the start or the exchanges use, so that the check and the server
// never disagree. It only reads: no folder is made, no file written,
// nothing logged (the port is probed with a bind that is let go at once).
// Main thread.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace hs {

struct ConfigFinding {
  enum class Level { ok, warning, error };
  Level level = Level::ok;
  std::string key;  // the setting ("server.connection.port"); "settings" for the file itself
  std::string text;
};

// The findings for the settings file `file`, in the order checked. `given`:
// named on the command line, so a missing file is an error; otherwise a
// missing one is a warning and the defaults are checked, as the start
// would run on them. Folders named relative are taken in `working_dir`,
// where the server makes them.
std::vector<ConfigFinding> check_config(const std::filesystem::path& file, bool given,
                                        const std::filesystem::path& working_dir);

// One line a finding, "{level} {key}: {text}", and the exit status: 0
// without an error, 1 with one.
int print_config_check(const std::vector<ConfigFinding>& findings, std::ostream& out);

}  // namespace hs
