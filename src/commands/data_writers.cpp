#include "commands/data_writers.hpp"

#include <array>
#include <string_view>

namespace tomeva {

bool writes_data_folder(std::string_view command) {
    static constexpr std::array<std::string_view, 15> kWriters = {
        "settings_save",   "library_save",     "rename_book",         "relink_book",
        "delete_book",     "index_book",       "index_book_ocr",      "index_book_force",
        "reindex_book",    "reindex_book_ocr", "backup_create",       "campaigns_save",
        "campaign_delete_file", "campaign_import_file", "campaign_refresh_file"};
    for (auto name : kWriters)
        if (name == command) return true;
    return false;
}

}  // namespace tomeva
