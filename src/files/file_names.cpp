#include "files/file_names.h"

#include "core/config.h"
#include "core/letter_case.h"

#include <cstdint>
#include <stdexcept>

namespace hs {
namespace {

bool refused_in_names(unsigned char c) {
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case '/': case '\\': case '<': case '>': case ':': case '"': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::filesystem::path data_folder(const json& settings) {
  json folder = value_or(settings, "server.sync-format.folder", std::string(DATA_FOLDER_DEFAULT));
  if (!folder.is_string()) throw std::runtime_error("Setting server.sync-format.folder must be a text");
  return folder.get<std::string>();
}

std::string name_text(const json* value) {
  if (!value || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  return compact_text(*value);
}

std::string safe_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '.' && i + 1 < text.size() && text[i + 1] == '.') {
      while (i + 1 < text.size() && text[i + 1] == '.') ++i;
      out += '_';
    } else {
      out += refused_in_names(c) ? '_' : static_cast<char>(c);
    }
  }
  // A lone "." names the folder itself.
  if (out == ".") out = "_";
  return out.empty() ? std::string(UNTITLED_FILE_NAME) : out;
}

std::string type_folder_name(std::string_view type) { return safe_file_name(capitalised(type)); }

}  // namespace hs
