// The shared state of a process, and the shell of the programs without a
// window.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "support/json.hpp"
#include "support/shell.hpp"

namespace tomeva {

// A fresh job manager and both cancel flags, false.
SharedState make_shared_state();

// A shell without a window: the data directory is given, events go to a
// callback (or nowhere).
class HeadlessShell : public Shell {
public:
    using EventSink = std::function<void(std::string_view, const json::Json&)>;
    HeadlessShell(std::filesystem::path data_dir, EventSink sink = {});
    std::expected<std::filesystem::path, std::string> resolve_app_data_dir() const override;
    void emit(std::string_view event, const json::Json& payload) override;

private:
    std::filesystem::path dir_;
    EventSink sink_;
};

}  // namespace tomeva
