// Scripts the web view runs at document start, before any page script.
#pragma once

#include <string_view>

namespace tomeva::app {

// window.__TOMEVA__ {invoke, __emit} over the "tomeva" message handler.
extern const std::string_view kBridgeScript;
// Links with target "_blank", or clicked with Ctrl or Shift, to http, https,
// mailto and tel go to the system's default handler.
extern const std::string_view kOpenerScript;
// alert and confirm through the native message and confirmation boxes.
extern const std::string_view kDialogScript;

}  // namespace tomeva::app
