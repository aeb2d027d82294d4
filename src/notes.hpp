// Saved notes: Markdown files with a header comment in the notes folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "settings.hpp"
#include "shell.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace tomeva {

struct SavedNote {
    std::string filename;
    std::string title;
    std::string query;
    std::string sources;
    std::string template_id;
    std::string saved_at;
    uint64_t size = 0;
};

json::Json saved_note_json(const SavedNote& n);

// The folder named by scratchpad_dir when it is not blank, else "scratchpad"
// in the data directory; created with its parents on every call.
Result<std::filesystem::path> notes_dir(const ShellHandle& shell, const Settings& settings);
// True when scratchpad_dir names no folder of its own.
bool uses_default_notes_dir(const Settings& settings);

// "2024-05-01T12:34:56.789Z" -> "2024-05-01_1234".
std::string note_stamp(std::string_view saved_at);
// Letters, numbers and "_" of the template id.
std::string note_slug(std::string_view template_id);
// The query's first line, "Generation" for an empty query.
std::string note_title(std::string_view query);

// The header values of one note file's text.
SavedNote parse_note_header(std::string_view filename, std::string_view text);

// True when the name is one a note save could make: a plain component that
// does not start with "." and ends in ".md".
bool is_note_file_name(std::string_view name);

Result<SavedNote> save_note(const ShellHandle& shell, const Settings& settings, std::string_view query,
                            std::string_view output, std::string_view sources, std::string_view template_id,
                            std::string_view saved_at);
Result<std::vector<SavedNote>> list_notes(const ShellHandle& shell, const Settings& settings);
Result<std::string> load_note(const ShellHandle& shell, const Settings& settings, std::string_view filename);
Status delete_note(const ShellHandle& shell, const Settings& settings, std::string_view filename);

}  // namespace tomeva
