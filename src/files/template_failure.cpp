#include "files/template_failure.h"

#include "core/log.h"

#include <string>

namespace hs {

void report_template_failure(std::string_view template_text, const std::exception& e, std::source_location caught) {
  auto* failure = dynamic_cast<const TemplateFailure*>(&e);
  console_line("Error on line " + std::to_string(failure ? failure->line : caught.line()));
  log("Unable to parse template", std::string(template_text), e);
}

}  // namespace hs
