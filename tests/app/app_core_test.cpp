/*
 * Checks the parts of the desktop app that can run without a window: embedded assets and their
 * content security policy, window settings, permissions, the page's kept state and the warm-up of
 * the model. Assets are compared with the files in the source directory, and script hashes are
 * computed again here rather than taken from the table. Tests that need files or settings write
 * them to a temporary directory and reach them through a HeadlessShell, while a fake server
 * records what the warm-up sends.
 */
#include <gtest/gtest.h>
#include <glib.h>

#include <filesystem>
#include <set>

#include "assets.hpp"
#include "config.hpp"
#include "jobs/app_state.hpp"
#include "kit/fake_ollama.hpp"
#include "kept_run.hpp"
#include "kit/kit.hpp"
#include "library/campaigns.hpp"
#include "permissions.hpp"
#include "startup.hpp"

using namespace tomeva;
using namespace tomeva::app;
namespace fs = std::filesystem;

namespace {

// Builds a script source as a content security policy writes it: the raw 32-byte digest in base64,
// which gives 44 characters, inside single quotes. Hashing the hex form instead would match
// nothing. GLib allocates both the checksum and the base64 text, so each is freed by hand, the
// text only after it has been copied.
std::string sha256_source(std::string_view text) {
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

const fs::path kAssetDir = TOMEVA_ASSET_DIR;

// Takes the exact text between the first script tag without attributes and its closing tag; the 8
// is the length of "<script>". Whitespace stays in, because a browser hashes an inline script byte
// for byte.
std::string boot_script(const std::string& html) {
    size_t open = html.find("<script>");
    size_t close = html.find("</script>", open);
    return html.substr(open + 8, close - open - 8);
}

}  // namespace

// Walks the asset directory and looks up each file in the table, which shows that nothing is
// missing; the equal counts at the end show that the table holds nothing more. Scripts are matched
// with the global hashes in the same way.
TEST(EmbeddedAssets, EveryFileDecompressesToItsBytesAndScriptsAreHashed) {
    const AssetTable& t = embedded_assets();
    std::set<std::string_view> global(t.global_hashes.begin(), t.global_hashes.end());
    size_t files = 0, scripts = 0;
    for (const auto& e : fs::recursive_directory_iterator(kAssetDir)) {
        if (!e.is_regular_file()) continue;
        ++files;
        std::string path = "/" + fs::relative(e.path(), kAssetDir).generic_string();
        const EmbeddedAsset* a = find_asset(t, path);
        ASSERT_TRUE(a) << path;
        auto bytes = decompress(*a);
        ASSERT_TRUE(bytes) << path;
        EXPECT_EQ(*bytes, testkit::read_all(e.path())) << path;
        if (path.ends_with(".js")) {
            ++scripts;
            EXPECT_TRUE(global.count(sha256_source(*bytes))) << path;
        }
    }
    EXPECT_EQ(t.count, files);
    EXPECT_EQ(t.global_hashes.size(), scripts);

    const EmbeddedAsset* page = find_asset(t, "/index.html");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->page_hashes.size(), 1u);
    std::string html = *decompress(*page);
    EXPECT_EQ(page->page_hashes[0], sha256_source(boot_script(html)));
    // A single added space must give another hash, so the page has to be hashed again after any
    // edit to its inline script.
    std::string changed = boot_script(html) + " ";
    EXPECT_NE(page->page_hashes[0], sha256_source(changed));
}

// Paths that match no asset get the page, so that routes handled inside it load, and this covers
// even a missing script: /missing.js comes back as text/html. Only HTML responses carry a policy.
TEST(EmbeddedAssets, RequestsFallBackToThePageWithTypesAndPolicy) {
    const AssetTable& t = embedded_assets();
    std::string policy = content_security_policy();
    struct Case {
        const char* request;
        const char* served;
        const char* type;
    } cases[] = {
        {"/", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},
        {"/library/some/route", "/index.html", "text/html"},
        {"/missing.js", "/index.html", "text/html"},
        {"/favicon.png", "/favicon.png", "image/png"},
    };
    for (const auto& c : cases) {
        auto s = serve_asset(t, c.request, policy);
        ASSERT_TRUE(s) << c.request;
        EXPECT_EQ(s->path, c.served) << c.request;
        EXPECT_EQ(s->content_type, c.type) << c.request;
        EXPECT_EQ(s->csp.has_value(), s->path.ends_with(".html")) << c.request;
    }
    auto png = serve_asset(t, "/favicon.png", policy);
    EXPECT_EQ(png->bytes, testkit::read_all(kAssetDir / "favicon.png"));

    auto page = serve_asset(t, "/", policy);
    const EmbeddedAsset* index = find_asset(t, "/index.html");
    // Rebuilds the expected directive in its fixed order: 'self', the global hashes as the table
    // lists them, then the page's own hash. Searching for it together with "; style-src" shows
    // that no further source follows.
    std::string script_src = "script-src 'self'";
    for (auto h : t.global_hashes) script_src += " " + std::string(h);
    script_src += " " + std::string(index->page_hashes[0]);
    EXPECT_NE(page->csp->find(script_src + "; style-src"), std::string::npos) << *page->csp;

    // A table without entries has no page to fall back to, so this is the case where serving
    // fails, and the error names the path that was requested.
    AssetTable empty{};
    EXPECT_EQ(serve_asset(empty, "/x", policy).error(), "asset not found: /x");
}

// An extension that is not known, such as .bin, falls back to application/octet-stream. The name
// start.B1x.js shows that only the part after the last dot counts.
TEST(EmbeddedAssets, ContentTypesByExtension) {
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/a.html", "text/html"},       {"/_app/immutable/entry/start.B1x.js", "text/javascript"},
        {"/a.css", "text/css"},         {"/_app/version.json", "application/json"},
        {"/logo.svg", "image/svg+xml"}, {"/favicon.png", "image/png"},
        {"/data.bin", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

// The policy is compared as a whole string, so a changed or reordered directive fails here and has
// to be altered on purpose in both places.
TEST(AppConfig, PolicyWindowAndIdentity) {
    EXPECT_EQ(content_security_policy(),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
              "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
    AppContext c = build_app_context(embedded_assets());
    EXPECT_EQ(c.window.title, "Tomeva — Velmarith");
    EXPECT_EQ(c.window.width, 1400);
    EXPECT_EQ(c.window.height, 900);
    EXPECT_EQ(c.window.min_width, 1100);
    EXPECT_EQ(c.window.min_height, 700);
    EXPECT_EQ(c.package.version, "1.0.2");
    EXPECT_EQ(c.package.identifier, kAppIdentifier);
    EXPECT_EQ(start_url(c.window), "tomeva://localhost/index.html");
}

// The refused names lie close to granted ones: event listen is allowed but emit is not, app
// version but not name. A grant therefore covers one command and not its whole plugin.
TEST(Permissions, OnlyThePageBuiltinsAreGranted) {
    Grants g = window_grants();
    for (const char* ok : {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|open",
                           "plugin:dialog|save", "plugin:dialog|message", "plugin:dialog|confirm",
                           "plugin:opener|open_url", "plugin:opener|open_path", "plugin:page|keep", "plugin:page|recall"})
        EXPECT_TRUE(g.find(ok)) << ok;
    for (const char* no : {"plugin:window|close", "plugin:event|emit", "plugin:opener|reveal_item_in_dir",
                           "plugin:path|resolve_directory", "plugin:app|name", "plugin:dialog|ask"})
        EXPECT_FALSE(g.find(no)) << no;
    EXPECT_EQ(not_allowed("plugin:window|close"), "plugin:window|close not allowed by the window's permissions");
}

// The page's state of the run: entries added in order and recalled newest
// first, every other item replaced; a refused call changes nothing; a fresh
// page's run starts empty.
TEST(KeptRun, EntriesAddUpItemsReplaceRefusalsChangeNothing) {
    using json::Json;
    KeptRun kept;
    EXPECT_EQ(json::to_compact(kept.recall()), R"({"history":[]})");
    ASSERT_TRUE(kept.keep(Json::parse(R"({"entry":{"id":"a"},"template":"npc","query":"Who?"})")));
    ASSERT_TRUE(kept.keep(Json::parse(R"({"query":"Who rules?"})")));
    ASSERT_TRUE(kept.keep(Json::parse(R"({"entry":{"id":"b"},"shown":{"id":"b"},"answering":true})")));
    // The third refusal has a valid query beside a bad entry. That the query "lost" does not show
    // up afterwards proves that a call is checked in full before any of it is stored.
    const char* refused[] = {R"([1])", R"("text")", R"({"entry":"not an entry","query":"lost"})"};
    for (const char* r : refused) EXPECT_FALSE(kept.keep(Json::parse(r))) << r;
    EXPECT_EQ(json::to_compact(kept.recall()),
              R"({"history":[{"id":"b"},{"id":"a"}],"template":"npc","query":"Who rules?","shown":{"id":"b"},"answering":true})");
    kept.clear();
    EXPECT_EQ(json::to_compact(kept.recall()), R"({"history":[]})");
}

// The scheme decides: http, https, mailto and tel pass, while file, javascript, ftp, the app's own
// scheme and an empty string are refused.
TEST(Permissions, OpenUrlScope) {
    Grants g = window_grants();
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://example.org/a?b=c", true}, {"http://localhost:8080/", true}, {"mailto:gm@example.org", true},
        {"tel:+441234", true},               {"file:///etc/passwd", false},   {"javascript:alert(1)", false},
        {"ftp://example.org/", false},       {"tomeva://localhost/", false},  {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bool(check_open_url(g, c.url)), c.ok) << c.url;
    // The first star takes "xx" and the second "yy". A pattern has to cover the whole text, so
    // "a*b" fails on the same input because "yyc" is left over.
    EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
    EXPECT_FALSE(glob_match("a*b", "axxbyyc"));
}

// Each refused path breaks one condition and meets the others where it can: run.sh is listed but
// has the wrong extension, other.txt is not listed, folder.txt is a directory and gone.pdf does
// not exist. Book.PDF passes, so the case of the extension does not matter.
TEST(Permissions, OpenPathOnlyForCampaignSourceFiles) {
    testkit::TempDir dir;
    auto data = dir / "data";
    fs::create_directories(data);
    auto notes = dir / "notes.md";
    auto script = dir / "run.sh";
    auto unlisted = dir / "other.txt";
    auto upper = dir / "Book.PDF";
    for (const auto& p : {notes, script, unlisted, upper}) testkit::write_all(p, "x");
    fs::create_directories(dir / "folder.txt");
    Campaign c{"c1", "Campaign", {}};
    for (const auto& p : {notes, script, upper, dir / "folder.txt", dir / "gone.pdf"})
        c.files.push_back(CampaignFile{.id = p.filename().string(), .name = "f", .kind = "text", .source_path = p.string()});
    ASSERT_TRUE(write_campaigns(data, {c}));
    ShellHandle shell = std::make_shared<HeadlessShell>(data);
    struct Case {
        fs::path path;
        bool ok;
    } cases[] = {
        {notes, true},  {upper, true},  {script, false}, {unlisted, false},
        {dir / "folder.txt", false}, {dir / "gone.pdf", false},
    };
    for (const auto& k : cases) {
        auto r = check_open_path(shell, k.path.string());
        EXPECT_EQ(bool(r), k.ok) << k.path;
        if (!r) {
            EXPECT_EQ(r.error().message, "Path not allowed: " + k.path.string());
        }
    }
    // The same path passed a moment ago, so the error shows that the campaigns are read again at
    // each check, and that a file that cannot be parsed refuses the path instead of allowing it.
    testkit::write_all(data / "campaigns.json", "{not json");
    EXPECT_EQ(check_open_path(shell, notes.string()).error().message, "Cannot parse campaigns.json");
}

// Runs once with a plain server address and once with a trailing slash. The address is joined as
// it stands, so the slash yields the path //api/generate.
TEST(StartupTasks, WarmupPostsTheModelToTheConfiguredServer) {
    EXPECT_EQ(warmup_body("qwen3:latest"), R"({"keep_alive":"5m","model":"qwen3:latest"})");
    for (std::string suffix : {"", "/"}) {
        // A new fake server for each address keeps the count of requests at exactly one.
        testkit::FakeOllama fake;
        testkit::TempDir dir;
        testkit::write_all(dir / "settings.json",
                           R"({"ollama_url":")" + fake.url() + suffix +
                               R"(","llm_model":"m1:7b","embed_model":"e","index_model":"i"})");
        ShellHandle shell = std::make_shared<HeadlessShell>(dir.path());
        testing::internal::CaptureStderr();
        // The requests are read directly afterwards, so this call must not return before its post
        // has reached the server.
        preload_model(shell);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[preload] warming m1:7b at " + fake.url() + suffix + "\n"), std::string::npos) << err;
        auto reqs = fake.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].path, suffix.empty() ? "/api/generate" : "//api/generate");
        // The settings name three different models; the body shows that the one for answers,
        // m1:7b, is the one warmed up.
        EXPECT_EQ(reqs[0].body, R"({"keep_alive":"5m","model":"m1:7b"})");
        EXPECT_EQ(reqs[0].content_type, "application/json");
    }
}
