// Where output files go: the data folder a settings record names, and the
// file and folder names made from document titles and types, which come
// from handhelds and the accounting side: whatever they hold, such a name
// stays one plain component inside the folder it is joined to. Pure
// functions; any thread.
#pragma once

#include "core/json_text.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace hs {

// The data folder of `settings` (server.sync-format.folder, default
// "goods"), as FSPath roots it. Throws when the setting is not a text.
std::filesystem::path data_folder(const json& settings);

// Name used for a document whose title is absent, null or empty.
inline constexpr std::string_view UNTITLED_FILE_NAME = "untitled";

// The text of a title or type as it goes into a name: a text as it is, a
// number in its JSON form; absent, null and "" give "".
std::string name_text(const json* value);

// One safe path component: "/", "\\", control characters and the
// characters Windows shares refuse (<>:"|?*) become "_", and so does every
// run of two or more dots, so neither ".." nor a hidden-file name can
// appear; an empty text gives UNTITLED_FILE_NAME.
std::string safe_file_name(std::string_view text);

// The type folder: the type capitalised as core/letter_case.h does it
// ("podbor", "PODBOR" give "Podbor", "приход" gives "Приход"), made safe
// as above. Text import looks for the same name.
std::string type_folder_name(std::string_view type);

}  // namespace hs
