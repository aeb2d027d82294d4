// The application configuration: identity, the one window, the content
// security policy, the granted built-in commands and the embedded assets.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets.hpp"
#include "permissions.hpp"

namespace tomeva::app {

inline constexpr std::string_view kProductName = "Tomeva";
inline constexpr std::string_view kVersion = "1.0.2";
inline constexpr std::string_view kWindowTitle = "Tomeva — Velmarith";
// The scheme that serves the embedded assets; the page lives at its root.
inline constexpr std::string_view kScheme = "tomeva";
inline constexpr std::string_view kOrigin = "tomeva://localhost";

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title{kWindowTitle};
    double width = 1400, height = 900;
    double min_width = 1100, min_height = 700;
    bool centered = true;
};

struct PackageInfo {
    std::string name{kProductName};
    std::string version{kVersion};
    std::string description{kWindowTitle};
    std::string identifier;
    std::string authors = "Tomeva maintainers";
};

struct AppContext {
    PackageInfo package;
    WindowConfig window;
    std::string csp;  // before the per-page hash sources
    const AssetTable* assets = nullptr;
    std::span<const unsigned char, 4096> icon_rgba;
    Grants grants;
};

// The configured policy: nine directives joined with "; ".
std::string content_security_policy();

AppContext build_app_context(const AssetTable& assets);

// The page's address: the scheme's origin and the configured url.
std::string start_url(const WindowConfig& w);

// A rectangle of the screen in logical pixels.
struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};

// Where the window opens on a monitor's work area: the configured size and
// minimum, each no larger than the area, centred on it when configured so.
struct Placement {
    int width = 0, height = 0, min_width = 0, min_height = 0;
    int x = 0, y = 0;
};
Placement place_on(const WindowConfig& w, const Area& work_area);

}  // namespace tomeva::app
