#include "files/text_export.h"

#include "core/fs_path.h"
#include "core/log.h"
#include "files/encoding.h"
#include "files/file_names.h"
#include "files/safe_template.h"
#include "files/template_failure.h"
#include "core/whole_file.h"

#include <array>
#include <stdexcept>
#include <vector>

namespace hs {
namespace {

// file_name with "{}" standing for the title and doubled braces for one.
std::string format_file_name(const std::string& pattern, const std::string& title) {
  std::string out;
  bool title_used = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
    if (c == '{' && next == '}' && !title_used) {
      out += title;
      title_used = true;
      ++i;
    } else if ((c == '{' && next == '{') || (c == '}' && next == '}')) {
      out += c;
      ++i;
    } else if (c == '{' || c == '}') {
      throw std::runtime_error("Export file name " + pattern + " may hold \"{}\" once and doubled braces, nothing else");
    } else {
      out += c;
    }
  }
  return out;
}

// The items a template runs over, and its line template once any "*key*"
// prefix is taken off.
std::vector<json*> template_items(const std::string& template_text, json* lines, std::string& line_template) {
  std::vector<json*> items;
  if (lines && !lines->is_array()) throw TemplateFailure("the document lines are not a list");
  if (template_text.empty() || template_text[0] != '*') {
    line_template = template_text;
    if (lines)
      for (json& line : *lines) items.push_back(&line);
    return items;
  }
  std::size_t last = template_text.rfind('*');
  std::string key = last == 0 ? "" : template_text.substr(1, last - 1);
  line_template = template_text.substr(last + 1);
  if (!lines) return items;
  for (json& line : *lines) {
    if (!line.is_object() || !line.contains(key)) throw TemplateFailure("a document line has no member " + key);
    json& list = line[key];
    if (!list.is_array()) throw TemplateFailure("the member " + key + " of a document line is not a list");
    for (json& element : list) {
      if (!element.is_object()) throw TemplateFailure("the list " + key + " holds something other than records");
      items.push_back(&element);
    }
  }
  return items;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

bool is_template_needed(std::string_view name, const json& lines) {
  if (name == "main" || name == "val") return true;
  if (!lines.is_array()) return false;
  for (const json& line : lines)
    if (member(line, name)) return true;
  return false;
}

std::string set_fix_length(std::string_view line, std::int64_t length) {
  const auto want = static_cast<std::size_t>(std::max<std::int64_t>(length, 0));
  std::size_t have = utf8_length(line);
  if (have == want) return std::string(line);
  if (have < want) return std::string(want - have, ' ') + std::string(line);
  // Cut after the want-th character.
  std::size_t chars = 0, at = 0;
  for (; at < line.size(); ++at) {
    if ((static_cast<unsigned char>(line[at]) & 0xC0) != 0x80) {
      if (chars == want) break;
      ++chars;
    }
  }
  return std::string(line.substr(0, at));
}

json& process_options(json& item, const json* options) {
  if (!options || !truthy(*options)) return item;
  if (!options->is_object()) throw TemplateFailure("options must be a record");
  const json* length_fix = member(*options, "length-fix");
  if (!length_fix || length_fix->is_null()) return item;
  if (!length_fix->is_object()) throw TemplateFailure("length-fix must be a record");
  for (const auto& [name, width] : length_fix->items()) {
    if (!width.is_number_integer() || width.get<std::int64_t>() < 0)
      throw TemplateFailure("the width of " + name + " must be a whole number, not " + compact_text(width));
    if (!item.is_object()) continue;
    auto found = item.find(name);
    if (found == item.end() || !truthy(*found)) continue;
    *found = set_fix_length(value_text(*found), width.get<std::int64_t>());
  }
  return item;
}

bool write_file(const std::filesystem::path& path, std::string_view text, std::string_view encoding) {
  log("Writing file", path);
  try {
    replace_file(path, Encoding::named(encoding).encode(text));
    return true;
  } catch (const std::exception&) {
    log("IO error while writing file", path);
    return false;
  }
}

bool check_export_template(const json& settings, std::string_view name) {
  const json* templates = member_path(settings, "server.templates.out");
  if (!templates || templates->is_null()) return false;
  if (!templates->is_object()) throw std::runtime_error("Setting server.templates.out must be a record");
  const json* export_template = member(*templates, name);
  if (!export_template) return false;
  if (!export_template->is_object())
    throw std::runtime_error("Export template server.templates.out." + std::string(name) + " must be a record");
  const json* template_text = member(*export_template, "template");
  const json* file_name = member(*export_template, "file_name");
  if (!template_text || !truthy(*template_text) || !file_name || !truthy(*file_name)) return false;
  if (!file_name->is_string())
    throw std::runtime_error("Export template file_name of " + std::string(name) + " must be a text");
  format_file_name(file_name->get<std::string>(), "title");
  if (!template_text->is_string()) throw std::runtime_error("the template must be a text");
  // The widths are checked before any member is looked at.
  json item = json::object();
  process_options(item, member(*export_template, "options"));
  return true;
}

bool write_txt(json& orders_out, const json& settings, std::string_view encoding) {
  const json* templates = member_path(settings, "server.templates.out");
  if (!templates || templates->is_null()) return true;
  if (!templates->is_object()) throw std::runtime_error("Setting server.templates.out must be a record");
  if (!orders_out.is_array()) throw std::runtime_error("The orders out must be a list, not " + compact_text(orders_out));
  bool typed_folders = truthy(value_or(settings, "server.sync-format.paths.doc_typed_folders", true));
  json orders_folder = value_or(settings, "server.sync-format.paths.orders_folder", "");
  if (!orders_folder.is_string()) throw std::runtime_error("Setting server.sync-format.paths.orders_folder must be a text");
  json eol = value_or(settings, "server.sync-format.EOL", std::string(TEXT_EOL_DEFAULT));
  FSPath fs_path(data_folder(settings));
  bool all_written = true;

  for (json& document : orders_out) {
    json* lines = document.is_object() && document.contains("list") ? &document["list"] : nullptr;
    for (std::string_view name : EXPORT_TEMPLATE_NAMES) {
      const json* export_template = member(*templates, name);
      if (!export_template) continue;
      if (!export_template->is_object())
        throw std::runtime_error("Export template server.templates.out." + std::string(name) + " must be a record");
      const json* template_text = member(*export_template, "template");
      const json* file_name = member(*export_template, "file_name");
      if (!template_text || !truthy(*template_text) || !file_name || !truthy(*file_name)) continue;
      if (!is_template_needed(name, lines ? *lines : json::array())) continue;
      if (!file_name->is_string())
        throw std::runtime_error("Export template file_name of " + std::string(name) + " must be a text");

      // Whatever the title holds, the file stays in the folder named here.
      std::string title = safe_file_name(name_text(member(document, "title")));
      std::string file = format_file_name(file_name->get<std::string>(), title);
      std::filesystem::path path;
      if (typed_folders) {
        std::string type = name_text(member(document, "type"));
        if (type.empty()) throw std::runtime_error("A document without a type cannot go to a typed folder");
        path = fs_path.join(type_folder_name(type), "out", file);
      } else {
        path = fs_path.join(orders_folder.get<std::string>(), file);
      }

      std::string line_template = template_text->is_string() ? template_text->get<std::string>() : compact_text(*template_text);
      std::string text;
      try {
        if (!template_text->is_string()) throw TemplateFailure("the template must be a text");
        std::vector<json*> items = template_items(template_text->get<std::string>(), lines, line_template);
        if (!eol.is_string()) throw TemplateFailure("server.sync-format.EOL must be a text");
        const std::string& separator = eol.get_ref<const std::string&>();
        const json* options = member(*export_template, "options");
        SafeTemplate line(line_template);
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (i) text += separator;
          text += line.safe_substitute(process_options(*items[i], options));
        }
      } catch (const std::exception& e) {
        report_template_failure(line_template, e);
        all_written = false;
        continue;
      }
      if (!write_file(path, text, encoding)) all_written = false;
    }
  }
  return all_written;
}


}  // namespace hs
