// File commands: backups, the PDF export and the development-build
// commands, which this build answers with a refusal.
#include "commands/dispatch.hpp"
#include "userdata/backup.hpp"
#include "userdata/notes.hpp"
#include "userdata/pdf_export.hpp"
#include "userdata/restore.hpp"
#include "userdata/settings.hpp"

namespace tomeva {

namespace {

using json::Json;

Result<Json> backup_create_cmd(const ShellHandle& shell, const Args& args) {
    std::string dest = args.string("destPath");
    return TOMEVA_TRY(backup_create(shell, dest));
}

Result<Json> backup_restore_cmd(const ShellHandle& shell, const Args& args) {
    std::string src = args.string("srcPath");
    auto r = TOMEVA_TRY(backup_restore(shell, src));
    Json j = Json::object();
    j["data_files"] = r.data_files;
    j["note_files"] = r.note_files;
    j["app_version"] = r.app_version;
    if (!r.notes_not_written.empty()) j["notes_not_written"] = r.notes_not_written;
    return j;
}

Result<Json> write_pdf_export_cmd(const ShellHandle& shell, const Args& args) {
    std::string path = args.string("path");
    auto data = args.bytes("data");
    // The data folder guards the export and records its temporary; an export
    // goes on without one. The notes folder in force is not created here.
    auto dir = ensure_app_data_dir(shell);
    if (!dir) {
        TOMEVA_TRY_VOID(write_pdf_export(path, data));
        return nullptr;
    }
    ExportGuard guard{*dir, std::nullopt, {}};
    // Where settings.json does not read, the notes folder is not known: the
    // words are the backup's, which refuses to start then.
    auto settings = settings_load(shell);
    if (!settings) guard.notes_unknown = settings_unreadable_text(*dir, settings.error());
    else if (auto notes = notes_folder(shell, *settings)) guard.notes = *notes;
    TOMEVA_TRY_VOID(write_pdf_export(path, data, &guard));
    return nullptr;
}

Result<Json> dev_log_append_cmd(const ShellHandle&, const Args& args) {
    args.string("filename");
    args.bytes("data");
    return fail("dev_log_append is disabled in release builds");
}

Result<Json> dev_append_log_cmd(const ShellHandle&, const Args& args) {
    args.string("filename");
    args.string("content");
    return fail("dev_append_log is disabled in release builds");
}

Result<Json> dev_read_text_file_cmd(const ShellHandle&, const Args& args) {
    args.string("path");
    return fail("dev_read_text_file is disabled in release builds");
}

Result<Json> is_dev_build_cmd(const ShellHandle&, const Args&) { return false; }

}  // namespace

void register_file_commands(Dispatcher& d) {
    d.add("backup_create", RunMode::Sync, backup_create_cmd);
    d.add("backup_restore", RunMode::Sync, backup_restore_cmd);
    d.add("write_pdf_export", RunMode::Sync, write_pdf_export_cmd);
    d.add("dev_log_append", RunMode::Sync, dev_log_append_cmd);
    d.add("dev_append_log", RunMode::Sync, dev_append_log_cmd);
    d.add("dev_read_text_file", RunMode::Sync, dev_read_text_file_cmd);
    d.add("is_dev_build", RunMode::Sync, is_dev_build_cmd);
}

}  // namespace tomeva
