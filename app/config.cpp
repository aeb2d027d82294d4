/*
 * Puts together the context the window is built from, and works out the page address and the
 * window's place on a monitor. These functions keep no state, but the context holds a pointer to
 * the asset table it was given, so that table must outlive it.
 */
#include "config.hpp"

#include <algorithm>

#include "support/shell.hpp"

namespace tomeva::app {

std::string content_security_policy() {
    static constexpr std::string_view directives[] = {
        "default-src 'self'",    "script-src 'self'",    "style-src 'self' 'unsafe-inline'",
        "img-src 'self' data:",  "font-src 'self' data:", "connect-src 'self'",
        "object-src 'none'",     "base-uri 'self'",      "frame-ancestors 'none'",
    };
    std::string out;
    for (auto d : directives) {
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

AppContext build_app_context(const AssetTable& assets) {
    // The icon is a span of fixed length, which has no default constructor, so it has to be set as
    // the context is created.
    AppContext c{.icon_rgba = window_icon_rgba()};
    c.package.identifier = std::string(kAppIdentifier);
    c.csp = content_security_policy();
    c.assets = &assets;
    c.grants = window_grants();
    return c;
}

std::string start_url(const WindowConfig& w) { return std::string(kOrigin) + "/" + w.url; }

Placement place_on(const WindowConfig& w, const Area& a) {
    // A room of 0 or less sets no limit: a wanted 1400 becomes 1366 on a 1366-wide area, but stays
    // 1400 when the width is 0.
    auto fit = [](double want, int room) { return room > 0 ? std::min(int(want), room) : int(want); };
    Placement p{.width = fit(w.width, a.width),
                .height = fit(w.height, a.height),
                .min_width = fit(w.min_width, a.width),
                .min_height = fit(w.min_height, a.height)};
    if (w.centered) {
        // On a 1920x1080 area at 0,0 the 1400x900 window lands at 260,90. The max keeps the offset
        // at 0 when the area reports no size.
        p.x = a.x + std::max(0, a.width - p.width) / 2;
        p.y = a.y + std::max(0, a.height - p.height) / 2;
    }
    return p;
}

}  // namespace tomeva::app
