#include "commands/long_commands.hpp"

#include <array>
#include <string_view>

namespace tomeva {

bool has_long_file_work(std::string_view command) {
    static constexpr std::array<std::string_view, 12> kLong = {
        "backup_create",    "backup_restore", "write_pdf_export", "relink_book",
        "relink_book_check", "hash_source_file", "delete_book",     "index_book",
        "index_book_ocr",   "index_book_force", "reindex_book",    "reindex_book_ocr"};
    for (auto name : kLong)
        if (name == command) return true;
    return false;
}

}  // namespace tomeva
