// OCR model commands: whether both model files are present, and their removal.
#include "commands/dispatch.hpp"
#include "extract/ocr_models.hpp"

namespace tomeva {

namespace {

Result<json::Json> is_ocr_available_command(const ShellHandle& shell, const Args&) {
    auto dir = ocr_models_dir(shell);
    return json::Json(dir && ocr_model_files_present(*dir));
}

Result<json::Json> reset_ocr_models_command(const ShellHandle& shell, const Args&) {
    auto dir = TOMEVA_TRY(ocr_models_dir(shell));
    TOMEVA_TRY_VOID(remove_ocr_model_files(dir));
    return nullptr;
}

}  // namespace

void register_ocr_commands(Dispatcher& d) {
    d.add("is_ocr_available", RunMode::Sync, is_ocr_available_command);
    d.add("reset_ocr_models", RunMode::Sync, reset_ocr_models_command);
}

}  // namespace tomeva
