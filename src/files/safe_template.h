// SafeTemplate: a line template whose "$name" and "${name}" placeholders
// take an item record's members; "$$" gives "$" and any other "$" stays as
// written. Parsed once, substituted for many items. Pure; any thread.
#pragma once

#include "core/json_text.h"

#include <string>
#include <string_view>
#include <vector>

namespace hs {

class SafeTemplate {
 public:
  explicit SafeTemplate(std::string_view text);

  // The template with each placeholder replaced by the text form of the
  // item's member of that name (letter case counts), or by "" when the item
  // has none. Inserted values are not read again for placeholders.
  std::string safe_substitute(const json& item) const;

 private:
  struct Piece {
    std::string text;  // literal text, or the member name
    bool placeholder;
  };
  std::vector<Piece> pieces_;
};

// The text form of a value in an output line: a text as it is, a number as
// in JSON (2.5, 3, 2.0), anything else in its compact JSON form.
std::string value_text(const json& value);

}  // namespace hs
