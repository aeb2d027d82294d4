// The user's settings: the record, its reading rules and settings.json.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json.hpp"
#include "support/shell.hpp"

namespace tomeva {

struct TemplateDirective {
    std::string full;
    std::string light;
    bool operator==(const TemplateDirective&) const = default;
};

inline constexpr std::string_view kDefaultIndexModel = "qwen2.5:3b";

struct Settings {
    std::string ollama_url = "http://localhost:11434";
    std::string llm_model = "qwen3:latest";
    std::string index_model = std::string(kDefaultIndexModel);
    std::string embed_model = "nomic-embed-text";
    std::optional<std::string> scratchpad_dir;
    std::map<std::string, TemplateDirective> template_directives;
    bool operator==(const Settings&) const = default;
};

Settings default_settings();
// The value of an absent `index_model` (the member default of Settings).
inline std::string default_index_model() { return std::string(kDefaultIndexModel); }

// Typed reader for a record (file or command argument).
Settings read_settings_node(json::Node n);
// A command's `settings` argument, messages without position.
Result<Settings> deserialize_settings(const json::Value& v);
// The text of settings.json; messages end with " at line L column C".
Result<Settings> parse_settings_file(std::string_view text);

// The record as an ordered JSON object (the answer form).
json::Json settings_json(const Settings& s);
// The pretty file form: two-space indentation, no final line break.
std::string settings_file_text(const Settings& s);

std::filesystem::path settings_file_path(const std::filesystem::path& data_dir);
// "Cannot read {settings.json}: {cause}", for a load that failed.
std::string settings_unreadable_text(const std::filesystem::path& data_dir, const Error& load_error);

// settings.json of the data directory, or the defaults when it has no
// status. Errors: the data directory's, the reader's text alone.
Result<Settings> settings_load(const ShellHandle& shell);
// Replaces settings.json through a temporary beside it; a file it
// replaces keeps its mode.
Status settings_save(const ShellHandle& shell, const Settings& s);

}  // namespace tomeva
