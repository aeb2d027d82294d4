/*
 * Converts the user's settings between the in-memory record, JSON and the text of settings.json in
 * the data folder. A command argument and the file's text both pass through read_settings_node, so
 * one set of rules decides what may be absent; settings_json goes the other way and feeds the file
 * text. Loading and saving both call ensure_app_data_dir first, then work on the path from
 * settings_file_path.
 */
#include "userdata/settings.hpp"

#include <sys/stat.h>

#include "library/library.hpp"
#include "support/atomic_write.hpp"
#include "support/utf8.hpp"

namespace tomeva {

using json::Missing;
using json::Node;

Settings default_settings() { return Settings{}; }

namespace {

TemplateDirective read_directive(Node n) {
    TemplateDirective d;
    json::read_struct(n, "TemplateDirective",
                      {{"full", Missing::Required, [&](Node v) { d.full = v.as_string(); }},
                       {"light", Missing::Required, [&](Node v) { d.light = v.as_string(); }}});
    return d;
}

}  // namespace

Settings read_settings_node(Node n) {
    Settings s;
    // Required fields must be present. An absent Default field keeps the value s was built with,
    // so a record without index_model reads as "qwen2.5:3b", and an absent scratchpad_dir stays
    // empty.
    json::read_struct(
        n, "Settings",
        {{"ollama_url", Missing::Required, [&](Node v) { s.ollama_url = v.as_string(); }},
         {"llm_model", Missing::Required, [&](Node v) { s.llm_model = v.as_string(); }},
         {"index_model", Missing::Default, [&](Node v) { s.index_model = v.as_string(); }},
         {"embed_model", Missing::Required, [&](Node v) { s.embed_model = v.as_string(); }},
         {"scratchpad_dir", Missing::Optional,
          [&](Node v) {
              // Null means the same as leaving the key out. settings_json writes null for an unset
              // folder, so a saved record must be readable in this form.
              if (v.is_null())
                  s.scratchpad_dir.reset();
              else
                  s.scratchpad_dir = v.as_string();
          }},
         {"template_directives", Missing::Default, [&](Node v) {
              s.template_directives.clear();
              v.each_member([&](std::string_view key, Node d) {
                  s.template_directives.insert_or_assign(std::string(key), read_directive(d));
              });
          }}});
    return s;
}

Result<Settings> deserialize_settings(const json::Value& v) { return json::read_value(v, read_settings_node); }

Result<Settings> parse_settings_file(std::string_view text) { return json::read_text(text, read_settings_node); }

json::Json settings_json(const Settings& s) {
    json::Json j = json::Json::object();
    j["ollama_url"] = s.ollama_url;
    j["llm_model"] = s.llm_model;
    j["index_model"] = s.index_model;
    j["embed_model"] = s.embed_model;
    j["scratchpad_dir"] = s.scratchpad_dir ? json::Json(*s.scratchpad_dir) : json::Json(nullptr);
    json::Json dirs = json::Json::object();
    // The map iterates in key order, so equal records give the same text whatever order their
    // directives were added in.
    for (const auto& [id, d] : s.template_directives) dirs[id] = json::Json{{"full", d.full}, {"light", d.light}};
    j["template_directives"] = std::move(dirs);
    return j;
}

std::string settings_file_text(const Settings& s) { return json::to_pretty(settings_json(s)); }

std::filesystem::path settings_file_path(const std::filesystem::path& data_dir) { return data_dir / "settings.json"; }

std::string settings_unreadable_text(const std::filesystem::path& data_dir, const Error& load_error) {
    return "Cannot read " + utf8_lossy(settings_file_path(data_dir).string()) + ": " + load_error.message;
}

Result<Settings> settings_load(const ShellHandle& shell) {
    auto dir = TOMEVA_TRY(ensure_app_data_dir(shell));
    auto file = settings_file_path(dir);
    struct stat st {};
    // A file without a status, as on a first run, gives the defaults. One that is there but cannot
    // be read or parsed is an error, so damaged settings do not pass for defaults.
    if (::stat(file.c_str(), &st) != 0) return default_settings();
    auto text = TOMEVA_TRY(read_text_file(file));
    auto s = parse_settings_file(text);
    if (!s) return fail(s.error().message);
    return *s;
}

Status settings_save(const ShellHandle& shell, const Settings& s) {
    std::string bytes = settings_file_text(s);
    auto dir = TOMEVA_TRY(ensure_app_data_dir(shell));
    return write_atomic(settings_file_path(dir), bytes);
}

}  // namespace tomeva
