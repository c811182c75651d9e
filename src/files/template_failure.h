// How the text templates report a file they cannot read or build: the
// console line "Error on line {n}", {n} being the line of the server's code
// where the failure was found, and the log line "Unable to parse template
// {template} {error}". Any thread (each report is its own two lines).
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hs {

// A failure that knows where in the code it was found.
struct TemplateFailure : std::runtime_error {
  explicit TemplateFailure(const std::string& what, std::source_location where = std::source_location::current())
      : std::runtime_error(what), line(where.line()) {}
  unsigned line;
};

// Reports `e` for the template text `template_text`; a failure that is not
// a TemplateFailure is placed at `caught`.
void report_template_failure(std::string_view template_text, const std::exception& e,
                             std::source_location caught = std::source_location::current());

}  // namespace hs
