#include "config.hpp"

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
    AppContext c{.icon_rgba = window_icon_rgba()};
    c.package.identifier = std::string(kAppIdentifier);
    c.csp = content_security_policy();
    c.assets = &assets;
    c.grants = window_grants();
    return c;
}

std::string start_url(const WindowConfig& w) { return std::string(kOrigin) + "/" + w.url; }

}  // namespace tomeva::app
