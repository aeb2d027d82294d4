// The front end compiled into the program: Brotli-compressed files behind a
// perfect-hash table, with the script hash sources of the security policy.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tomeva::app {

struct EmbeddedAsset {
    std::string_view path;  // URL path with its leading "/"; empty for a free slot
    std::span<const unsigned char> compressed;
    size_t size = 0;  // decompressed
    std::span<const std::string_view> page_hashes;  // inline scripts of an HTML page
};

struct AssetTable {
    std::span<const EmbeddedAsset> slots;  // power-of-two count
    uint32_t seed = 0;
    std::span<const std::string_view> global_hashes;  // one per script file
    size_t count = 0;
};

// Generated at build time from the front end's build folder.
const AssetTable& embedded_assets();
// The default window icon, 32x32 8-bit RGBA.
std::span<const unsigned char, 4096> window_icon_rgba();

// The asset stored under exactly this path, or null; one probe, no search.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path);
// The decompressed bytes, or nothing when the stream is damaged.
std::optional<std::string> decompress(const EmbeddedAsset& asset);

// Content type by extension; application/octet-stream for the others.
std::string_view content_type_for(std::string_view path);

struct ServedAsset {
    std::string path;  // the asset that answered
    std::string content_type;
    std::string bytes;
    std::optional<std::string> csp;  // HTML pages only
};

// A page request: the path, then path + ".html", path + "/index.html", then
// "/index.html". Error: "asset not found: {path}".
std::expected<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view path,
                                                     std::string_view policy);

// The policy with script-src extended by the global and the page's hashes.
std::string page_policy(const AssetTable& table, const EmbeddedAsset& page, std::string_view policy);

}  // namespace tomeva::app
