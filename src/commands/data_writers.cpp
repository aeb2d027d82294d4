/*
 * Holds one table that both answers whether a command writes the data folder and supplies the
 * wording for it. A command counts as a writer exactly when its label is not empty, so an entry
 * with empty words would go ungated. Dispatcher::dispatch asks both questions by command name
 * before it runs a handler.
 */
#include "commands/data_writers.hpp"

#include <array>
#include <utility>

namespace tomeva {

namespace {

// Each writer with the words a refused restore names it by.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kWriters = {{
    {"settings_save", "a save of the settings"},
    {"library_save", "a save of the library"},
    {"rename_book", "a book rename"},
    {"relink_book", "a book relink"},
    {"delete_book", "a book deletion"},
    {"index_book", "the start of an index job"},
    {"index_book_ocr", "the start of an index job"},
    {"index_book_force", "the start of an index job"},
    {"reindex_book", "the start of an index job"},
    {"reindex_book_ocr", "the start of an index job"},
    {"backup_create", "a backup"},
    {"campaigns_save", "a save of the campaigns"},
    {"campaign_delete_file", "a campaign file deletion"},
    {"campaign_import_file", "a campaign file import"},
    {"campaign_refresh_file", "a campaign file refresh"},
}};

}  // namespace

bool writes_data_folder(std::string_view command) { return !data_writer_label(command).empty(); }

// Names are compared exactly: "index_book" does not match "index_book_ocr", though both give "the
// start of an index job".
std::string data_writer_label(std::string_view command) {
    for (const auto& [name, label] : kWriters)
        if (name == command) return std::string(label);
    return {};
}

}  // namespace tomeva
