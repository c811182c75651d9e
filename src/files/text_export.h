// Template-driven export of the orders out as text files: per document, one
// file for each of the export templates "main", "val", "cell" and "sn",
// with one line per document line (or per element of a list inside the
// lines), made by a SafeTemplate. Any one thread per call (a synchronisation's
// worker); deliveries to the files run one at a time (delivery/).
#pragma once

#include "core/json_text.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace hs {

// The text put between two output lines when server.sync-format.EOL is
// absent. Deliberately a line feed then a carriage return, the order the
// accounting side's import reads.
inline constexpr std::string_view TEXT_EOL_DEFAULT = "\n\r";

// The export templates server.templates.out may hold, in the order each
// document's files are written.
inline constexpr std::array<std::string_view, 4> EXPORT_TEMPLATE_NAMES = {"main", "val", "cell", "sn"};

// Writes the files for `orders_out` (a list of documents) as
// server.templates.out of `settings` says, each encoded in `encoding` (the
// text files encoding of the run). `length-fix` options change the item
// records in place: later templates of the same document, and whoever
// reads the orders out afterwards, see the fitted texts.
// Errors: a file whose text cannot be built is reported ("Error on line
// {n}", "Unable to parse template {line template} {error}") and a file
// that cannot be written is logged ("IO error while writing file {path}");
// the other files go on. Configuration faults met before a file's text is
// built throw: an export template that is not a record, a file_name that is
// not a text or holds braces other than one "{}" and doubled braces, a
// document without a type while typed folders are on.
// Returns true when every file the documents need was built and written.
bool write_txt(json& orders_out, const json& settings, std::string_view encoding);

// Checks server.templates.out.{name} without writing: false when there is
// none to use, true when write_txt would use it. Throws the configuration
// faults write_txt throws for it (see above), and for a template that is
// not a text or an options.length-fix width that is not a whole number of
// zero or more.
bool check_export_template(const json& settings, std::string_view name);

// "main" and "val" always; another template only when some line has a
// member of its name, whatever the value.
bool is_template_needed(std::string_view name, const json& lines);

// Applies options.length-fix ({member: width}) to the item in place and
// returns it. A width that is not a whole number of zero or more throws.
json& process_options(json& item, const json* options);

// The line fitted to `length` characters: cut to its first `length`, or
// padded with spaces on the left.
std::string set_fix_length(std::string_view line, std::int64_t length);

// Writes one whole file, encoded in `encoding`, replacing any earlier one
// at once (a failed write leaves the old file). Logs "Writing file {path}";
// on failure logs "IO error while writing file {path}" and returns false.
bool write_file(const std::filesystem::path& path, std::string_view text, std::string_view encoding);

}  // namespace hs
