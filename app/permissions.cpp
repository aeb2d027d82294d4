/*
 * Decides what the page may ask of the window. The grant list names the built-in commands allowed,
 * and two further checks narrow what the opener accepts: URLs by pattern, files by the campaign
 * list. Both refuse unless something matches.
 */
#include "permissions.hpp"

#include <filesystem>

#include "library/campaigns.hpp"

namespace tomeva::app {

// The pointer leads into entries and is good only while that vector is unchanged; null means not
// granted.
const Grant* Grants::find(std::string_view command) const {
    for (const auto& g : entries)
        if (g.command == command) return &g;
    return nullptr;
}

Grants window_grants() {
    const std::vector<std::string> url_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
    Grants g;
    for (const char* c : {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|open",
                          "plugin:dialog|save", "plugin:dialog|message", "plugin:dialog|confirm",
                          "plugin:opener|open_path", "plugin:page|keep", "plugin:page|recall"})
        g.entries.push_back({c, {}});
    g.entries.push_back({"plugin:opener|open_url", url_scope});
    return g;
}

bool is_builtin_command(std::string_view name) { return name.starts_with("plugin:"); }

std::string not_allowed(std::string_view name) {
    return std::string(name) + " not allowed by the window's permissions";
}

bool glob_match(std::string_view p, std::string_view t) {
    size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (pi < p.size() && p[pi] == t[ti]) {
            ++pi;
            ++ti;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last "*" takes in one more character and matching resumes behind
            // it. For "*ab" against "aab", the "b" fails at index 1, so the star swallows the
            // first "a" and "ab" then fits.
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // Only stars may be left over, so "tel:*" matches a bare "tel:".
    return pi == p.size();
}

Status check_open_url(const Grants& grants, std::string_view url) {
    const Grant* g = grants.find("plugin:opener|open_url");
    if (!g) return fail(not_allowed("plugin:opener|open_url"));
    for (const auto& pattern : g->url_scope)
        if (glob_match(pattern, url)) return {};
    return fail("URL not allowed: " + std::string(url));
}

Status check_open_path(const ShellHandle& shell, std::string_view path) {
    auto refused = [&] { return fail("Path not allowed: " + std::string(path)); };
    // A NUL inside the path would cut it short for the system, so the file opened could differ
    // from the one checked.
    if (path.empty() || path.find('\0') != std::string_view::npos) return refused();
    std::filesystem::path p{std::string(path)};
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) return refused();
    std::string ext = p.extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (ext != ".pdf" && ext != ".txt" && ext != ".md") return refused();
    auto dir = TOMEVA_TRY(ensure_app_data_dir(shell));
    auto campaigns = TOMEVA_TRY(read_campaigns(dir));
    // Paths are compared as text, so another spelling of a listed file is refused. The list is
    // read last, after the cheaper checks.
    for (const auto& c : campaigns)
        for (const auto& f : c.files)
            if (f.source_path == path) return {};
    return refused();
}

}  // namespace tomeva::app
