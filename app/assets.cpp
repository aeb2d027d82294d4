/*
 * Turns a request path into the bytes, content type and, for HTML, the security policy to answer
 * with. serve_asset tries several spellings of the path through find_asset, unpacks the first hit
 * with decompress and has page_policy add the page's hash sources. The table is only read, and
 * each answer owns its strings, so nothing in it points back into the table.
 */
#include "assets.hpp"
#include "asset_hash.hpp"

#include <brotli/decode.h>

namespace tomeva::app {

namespace {

// Folds ASCII capitals in s but not in suffix, so callers must pass the suffix in lower case:
// "/A.HTML" ends with ".html", while a suffix of ".HTML" matches nothing.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        char c = s[s.size() - suffix.size() + i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

}  // namespace

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
    if (table.slots.empty()) return nullptr;
    // The mask equals a modulo only because the slot count is a power of two: with 8 slots, hash
    // 29 gives 29 & 7 = 5. The build step picked the seed so that no two stored paths share a
    // slot, so one probe settles it.
    const EmbeddedAsset& slot = table.slots[slot_hash(path, table.seed) & (table.slots.size() - 1)];
    // An unknown path still lands on some slot, hence the comparison; the empty check keeps an
    // empty request from matching a free slot.
    if (slot.path.empty() || slot.path != path) return nullptr;
    return &slot;
}

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
    std::string out(asset.size, '\0');
    size_t out_size = asset.size;
    // out_size goes in as the room available and comes back as the bytes written, so a stream that
    // unpacks to fewer bytes than recorded is refused as well.
    auto r = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &out_size,
                                     reinterpret_cast<uint8_t*>(out.data()));
    if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size) return std::nullopt;
    return out;
}

std::string_view content_type_for(std::string_view path) {
    struct Kind {
        std::string_view ext, type;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html"},       {".js", "text/javascript"},   {".mjs", "text/javascript"},
        {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},        {".ico", "image/x-icon"},     {".woff2", "font/woff2"},
        {".txt", "text/plain"},
    };
    for (const auto& k : kinds)
        if (ends_with_ci(path, k.ext)) return k.type;
    return "application/octet-stream";
}

std::string page_policy(const AssetTable& table, const EmbeddedAsset& page, std::string_view policy) {
    std::string extra;
    for (auto h : table.global_hashes)
        if (!h.empty()) extra += " " + std::string(h);
    for (auto h : page.page_hashes)
        if (!h.empty()) extra += " " + std::string(h);
    std::string out(policy);
    const std::string_view key = "script-src";
    size_t at = out.find(key);
    if (at == std::string::npos) return out;
    // The hashes go in before the ";" that closes script-src, or at the end when it is the last
    // directive. Each carries its own leading space: "script-src 'self'; x" becomes "script-src
    // 'self' 'sha256-…'; x".
    size_t end = out.find(';', at);
    out.insert(end == std::string::npos ? out.size() : end, extra);
    return out;
}

std::expected<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view path,
                                                     std::string_view policy) {
    std::string p(path);
    std::string trimmed = p.ends_with('/') ? p.substr(0, p.size() - 1) : p;
    // The trimmed form avoids a double slash: "/docs/" leads to "/docs/index.html", and "/" to
    // "/index.html".
    const std::string candidates[] = {p, p + ".html", trimmed + "/index.html", "/index.html"};
    for (const auto& c : candidates) {
        const EmbeddedAsset* a = find_asset(table, c);
        if (!a) continue;
        auto bytes = decompress(*a);
        // A damaged stream ends the request here instead of falling through to the next candidate.
        if (!bytes) return std::unexpected("asset not found: " + p);
        ServedAsset s{c, std::string(content_type_for(c)), std::move(*bytes), std::nullopt};
        // Type and policy follow the candidate that answered, not the request: "/about" served
        // from "/about.html" still gets text/html and a policy.
        if (ends_with_ci(c, ".html")) s.csp = page_policy(table, *a, policy);
        return s;
    }
    return std::unexpected("asset not found: " + p);
}

}  // namespace tomeva::app
