// Campaign commands: the campaign list, and the import, refresh and deletion
// of campaign files.
#include "commands/dispatch.hpp"
#include "library/campaigns.hpp"
#include "support/regular_file.hpp"
#include "support/uuid.hpp"

namespace tomeva {

namespace {

using json::Json;

Result<Json> campaigns_load_cmd(const ShellHandle& shell, const Args&) {
    auto dir = TOMEVA_TRY(ensure_app_data_dir(shell));
    auto list = TOMEVA_TRY(read_campaigns(dir));
    return campaigns_json(list);
}

// The list passes through its typed reader before the data folder is touched, so a malformed
// "campaigns" argument ends in an ArgError with nothing written. The list given here is handed
// over whole; this command does no merging with what was stored before.
Result<Json> campaigns_save_cmd(const ShellHandle& shell, const Args& args) {
    auto list = args.record("campaigns", read_campaign_list);
    auto dir = TOMEVA_TRY(ensure_app_data_dir(shell));
    TOMEVA_TRY_VOID(write_campaigns(dir, list));
    return nullptr;
}

Result<Json> campaign_delete_file_cmd(const ShellHandle& shell, const Args& args) {
    std::string file_id = args.string("fileId");
    auto dir = TOMEVA_TRY(ensure_app_data_dir(shell));
    TOMEVA_TRY_VOID(delete_campaign_text(dir, file_id));
    return nullptr;
}

Result<Json> campaign_import_file_cmd(const ShellHandle& shell, const Args& args) {
    std::string path = args.string("path");
    std::string server = args.string("ollamaUrl");
    std::string model = args.string("model");
    auto dir = TOMEVA_TRY(ensure_app_data_dir(shell));
    // A fresh id makes each import its own record, even when the same path is imported twice. The
    // refresh command calls the same function with the caller's id instead.
    auto rec = TOMEVA_TRY(summarise_campaign_file(dir, uuid_v4(), path, server, model));
    return campaign_file_json(rec);
}

Result<Json> campaign_refresh_file_cmd(const ShellHandle& shell, const Args& args) {
    std::string file_id = args.string("fileId");
    std::string source = args.string("sourcePath");
    std::string server = args.string("ollamaUrl");
    std::string model = args.string("model");
    auto dir = TOMEVA_TRY(ensure_app_data_dir(shell));
    // Checked ahead of the summary so that a moved or deleted source is reported in these words,
    // and summarise_campaign_file is never entered for the existing id.
    if (!path_exists(source)) return fail("Source file no longer exists: " + source);
    auto rec = TOMEVA_TRY(summarise_campaign_file(dir, file_id, source, server, model));
    return campaign_file_json(rec);
}

}  // namespace

// Import and refresh run as tasks because they work with a model server; the other three answer
// inside the invocation. The names of the four commands that write must match the table in
// data_writers.cpp, or dispatch would run them without a pass.
void register_campaign_commands(Dispatcher& d) {
    d.add("campaigns_load", RunMode::Sync, campaigns_load_cmd);
    d.add("campaigns_save", RunMode::Sync, campaigns_save_cmd);
    d.add("campaign_delete_file", RunMode::Sync, campaign_delete_file_cmd);
    d.add("campaign_import_file", RunMode::Task, campaign_import_file_cmd);
    d.add("campaign_refresh_file", RunMode::Task, campaign_refresh_file_cmd);
}

}  // namespace tomeva
