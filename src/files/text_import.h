// Template-driven import of the accounting side's text files: every line
// that an import template's pattern (PCRE2, UTF mode, Unicode classes)
// matches becomes one record of texts under the template's field names.
// Also settles the text files encoding kept for the run (at start-up, on
// the main thread). The reads: any thread, several at once (synchronisations
// on workers), each on its own arguments; a large file's lines are matched and built by a few helper threads that
// live only for the call and share nothing but the read-only text, pattern
// and field list.
#pragma once

#include "core/json_text.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hs {

// The text files encoding for a run: server.sync-format.encoding when it is
// a text naming an encoding the server knows, else "windows-1251", without
// a message.
std::string settle_text_files_encoding(const json& settings);

// The records read from the text file at `path`, decoded in `encoding`,
// through the import template server.templates.in.{kind} of `settings`
// ([pattern, field list]). Reader-style errors: a file that cannot be read
// or decoded, an invalid pattern or a line that cannot fill the fields is
// reported ("Error on line {n}" on the console, "Unable to parse template
// {pattern} {error}" in the log) and the records of the lines before it are
// returned. A template of the wrong shape (not a list of two texts, or a
// field nesting more keys than any JSON text may nest records) throws: it
// is a configuration fault.
json load_txt_binary(const std::filesystem::path& path, std::string_view kind, const json& settings,
                     std::string_view encoding);

// Checks server.templates.in.{kind} without reading a file: false when
// there is none to use, true when it would be used as it is. Throws
// std::runtime_error for a template of the wrong shape, a field list that
// nests too deep, or a pattern that does not compile (PCRE2's message and
// position).
bool check_import_template(const json& settings, std::string_view kind);

// {k1: {k2: ... {kn: value}}}; with no keys, the value itself.
json nest_dict(const std::vector<std::string>& keys, json value);

}  // namespace hs
