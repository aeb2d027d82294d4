// Settings and note commands.
#include "commands/dispatch.hpp"
#include "library/library.hpp"
#include "support/utf8.hpp"
#include "userdata/notes.hpp"
#include "userdata/settings.hpp"

namespace tomeva {

namespace {

using json::Json;

// The note commands below work from the settings sent with the call, not from the stored ones, so
// values not yet saved already apply to them.
Settings settings_arg(const Args& args) { return args.record("settings", read_settings_node); }

Result<Json> settings_load_cmd(const ShellHandle& shell, const Args&) {
    auto s = settings_load(shell);
    if (!s) {
        // The load error alone doesn't say which file it concerns, so the path is added. The
        // directory lookup can fail as well, and then the load error goes out unchanged.
        auto dir = ensure_app_data_dir(shell);
        return fail(dir ? naming_the_file(settings_file_path(*dir), s.error()) : s.error());
    }
    return settings_json(*s);
}

Result<Json> settings_save_cmd(const ShellHandle& shell, const Args& args) {
    Settings s = settings_arg(args);
    TOMEVA_TRY_VOID(settings_save(shell, s));
    return nullptr;
}

Result<Json> scratchpad_save_cmd(const ShellHandle& shell, const Args& args) {
    Settings s = settings_arg(args);
    std::string query = args.string("query");
    std::string output = args.string("output");
    std::string sources = args.string("sources");
    std::string template_id = args.string("template");
    std::string saved_at = args.string("savedAt");
    // Answers with the note that save_note gives back, not an echo of the arguments.
    return saved_note_json(TOMEVA_TRY(save_note(shell, s, query, output, sources, template_id, saved_at)));
}

Result<Json> scratchpad_list_cmd(const ShellHandle& shell, const Args& args) {
    Settings s = settings_arg(args);
    Json arr = Json::array();
    // A failed listing returns its error in place of a partial array; no notes gives [].
    for (const auto& n : TOMEVA_TRY(list_notes(shell, s))) arr.push_back(saved_note_json(n));
    return arr;
}

Result<Json> scratchpad_load_cmd(const ShellHandle& shell, const Args& args) {
    Settings s = settings_arg(args);
    std::string filename = args.string("filename");
    return Json(TOMEVA_TRY(load_note(shell, s, filename)));
}

Result<Json> scratchpad_delete_cmd(const ShellHandle& shell, const Args& args) {
    Settings s = settings_arg(args);
    std::string filename = args.string("filename");
    TOMEVA_TRY_VOID(delete_note(shell, s, filename));
    return nullptr;
}

Result<Json> scratchpad_get_dir_cmd(const ShellHandle& shell, const Args& args) {
    Settings s = settings_arg(args);
    auto dir = TOMEVA_TRY(notes_dir(shell, s));
    // A path may hold bytes that are not UTF-8, which JSON text cannot carry. The answer is
    // therefore fit for display, but may differ from the real path in such a case.
    return Json(utf8_lossy(dir.string()));
}

}  // namespace

// None of these names is listed in has_long_file_work, so a shell that runs synchronous commands
// one after another holds up the next command until the settings or note work is done.
void register_settings_commands(Dispatcher& d) {
    d.add("settings_load", RunMode::Sync, settings_load_cmd);
    d.add("settings_save", RunMode::Sync, settings_save_cmd);
    d.add("scratchpad_save", RunMode::Sync, scratchpad_save_cmd);
    d.add("scratchpad_list", RunMode::Sync, scratchpad_list_cmd);
    d.add("scratchpad_load", RunMode::Sync, scratchpad_load_cmd);
    d.add("scratchpad_delete", RunMode::Sync, scratchpad_delete_cmd);
    d.add("scratchpad_get_dir", RunMode::Sync, scratchpad_get_dir_cmd);
}

}  // namespace tomeva
