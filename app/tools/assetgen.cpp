// Build step: turns a folder of front-end files into the embedded asset
// table (Brotli streams, a perfect-hash slot array, the SHA-256 hash sources
// of every script and of each page's inline scripts) and the window icon
// into 32x32 RGBA bytes.
//
// assetgen <asset folder> <icon png> <output .cpp>
#include <brotli/encode.h>
#include <glib.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "asset_hash.hpp"

namespace fs = std::filesystem;
using tomeva::app::slot_hash;

namespace {

struct Asset {
    std::string path;  // "/index.html"
    std::string bytes;
    std::string compressed;
    std::vector<std::string> page_hashes;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string hash_source(std::string_view text) {
    GChecksum* c = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(c, reinterpret_cast<const guchar*>(text.data()), gssize(text.size()));
    guint8 digest[32];
    gsize len = sizeof digest;
    g_checksum_get_digest(c, digest, &len);
    g_checksum_free(c);
    gchar* b64 = g_base64_encode(digest, len);
    std::string out = "'sha256-" + std::string(b64) + "'";
    g_free(b64);
    return out;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// The bodies of the inline scripts of a page: <script> elements without src.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    std::string low = lower(html);
    size_t pos = 0;
    while ((pos = low.find("<script", pos)) != std::string::npos) {
        size_t tag_end = low.find('>', pos);
        if (tag_end == std::string::npos) break;
        std::string tag = low.substr(pos, tag_end - pos);
        size_t close = low.find("</script", tag_end);
        if (close == std::string::npos) break;
        bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                       tag.find("\nsrc=") != std::string::npos;
        if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close + 1;
    }
    return out;
}

std::string brotli(const std::string& in) {
    size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
    if (out_size == 0) out_size = in.size() + 1024;
    std::string out(out_size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli failed");
    out.resize(out_size);
    return out;
}

std::vector<uint8_t> icon_rgba(const fs::path& png) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, png.c_str())) throw std::runtime_error("cannot read icon " + png.string());
    img.format = PNG_FORMAT_RGBA;
    if (img.width != 32 || img.height != 32) throw std::runtime_error("window icon must be 32x32");
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) throw std::runtime_error("icon decode failed");
    return px;
}

void write_bytes(std::ostream& o, std::string_view name, std::string_view bytes) {
    o << "alignas(8) const unsigned char " << name << "[] = {";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) o << "\n";
        o << unsigned(static_cast<unsigned char>(bytes[i])) << ",";
    }
    if (bytes.empty()) o << "0";
    o << "};\n";
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: assetgen <asset folder> <icon png> <output .cpp>\n");
        return 2;
    }
    try {
        fs::path root = argv[1];
        std::vector<Asset> assets;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (!e.is_regular_file()) continue;
            Asset a;
            a.path = "/" + fs::relative(e.path(), root).generic_string();
            a.bytes = read_file(e.path());
            a.compressed = brotli(a.bytes);
            if (a.path.ends_with(".html"))
                for (const auto& s : inline_scripts(a.bytes)) a.page_hashes.push_back(hash_source(s));
            assets.push_back(std::move(a));
        }
        std::sort(assets.begin(), assets.end(), [](const Asset& x, const Asset& y) { return x.path < y.path; });

        std::vector<std::string> global;
        for (const auto& a : assets)
            if (a.path.ends_with(".js") || a.path.ends_with(".mjs")) global.push_back(hash_source(a.bytes));

        size_t slots = 4;
        while (slots < assets.size() * 2) slots *= 2;
        uint32_t seed = 0;
        std::vector<int> table;
        for (;; ++seed) {
            table.assign(slots, -1);
            bool ok = true;
            for (size_t i = 0; i < assets.size() && ok; ++i) {
                uint32_t s = slot_hash(assets[i].path, seed) & uint32_t(slots - 1);
                if (table[s] >= 0) ok = false;
                else table[s] = int(i);
            }
            if (ok) break;
            if (seed > 1000000) {
                slots *= 2;
                seed = 0;
            }
        }

        auto icon = icon_rgba(argv[2]);

        std::ostringstream o;
        o << "// Generated by assetgen from " << root.generic_string() << "; do not edit.\n";
        o << "#include \"assets.hpp\"\n\nnamespace tomeva::app {\nnamespace {\n";
        for (size_t i = 0; i < assets.size(); ++i) write_bytes(o, "asset" + std::to_string(i), assets[i].compressed);
        write_bytes(o, "icon", std::string_view(reinterpret_cast<const char*>(icon.data()), icon.size()));
        for (size_t i = 0; i < assets.size(); ++i) {
            o << "const std::string_view page_hashes" << i << "[] = {";
            for (const auto& h : assets[i].page_hashes) o << quoted(h) << ",";
            o << "\"\"};\n";
        }
        o << "const EmbeddedAsset slots[] = {\n";
        for (int idx : table) {
            if (idx < 0) {
                o << "  {},\n";
                continue;
            }
            const Asset& a = assets[size_t(idx)];
            o << "  {" << quoted(a.path) << ", {asset" << idx << ", " << a.compressed.size() << "}, " << a.bytes.size()
              << ", {page_hashes" << idx << ", " << a.page_hashes.size() << "}},\n";
        }
        o << "};\n";
        o << "const std::string_view global_hashes[] = {";
        for (const auto& h : global) o << quoted(h) << ",";
        o << "\"\"};\n";
        o << "}  // namespace\n\n";
        o << "const AssetTable& embedded_assets() {\n"
          << "    static const AssetTable t{{slots, " << slots << "}, " << seed << "u, {global_hashes, " << global.size()
          << "}, " << assets.size() << "};\n    return t;\n}\n\n";
        o << "std::span<const unsigned char, 4096> window_icon_rgba() { return std::span<const unsigned char, 4096>(icon, "
             "4096); }\n";
        o << "}  // namespace tomeva::app\n";

        std::string text = o.str();
        fs::path out = argv[3];
        if (fs::exists(out) && read_file(out) == text) return 0;
        std::ofstream f(out, std::ios::binary);
        f << text;
        if (!f) throw std::runtime_error("cannot write " + out.string());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "assetgen: %s\n", e.what());
        return 1;
    }
    return 0;
}
