// The real window under a private X server, driven through WebDriver.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "kit/fake_ollama.hpp"
#include "kit/kit.hpp"
#include "kit/window_kit.hpp"

using namespace tomeva::testkit;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kTitle = "Tomeva — Velmarith";

// Environment of one program run: its own data, configuration and home.
struct Sandbox {
    TempDir dir;
    fs::path data() const { return dir.path() / "data"; }
    fs::path app_dir() const { return data() / "app.tomeva.tomeva"; }
    Env env() const {
        return {{"XDG_DATA_HOME", data().string()},
                {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                {"HOME", dir.path().string()},
                {"NO_AT_BRIDGE", "1"}};
    }
    // The environment of a window on `display`.
    Env window_env(const std::string& display) const {
        Env e = env();
        e.push_back({"DISPLAY", display});
        e.push_back({"GSETTINGS_BACKEND", "memory"});
        return e;
    }
    // The system's handler for https addresses: a script that records them.
    fs::path record_opened_urls() const {
        auto log = dir.path() / "opened.txt";
        auto script = dir.path() / "record-url";
        write_all(script, "#!/bin/sh\necho \"$1\" >> '" + log.string() + "'\n");
        fs::permissions(script, fs::perms::owner_all);
        fs::create_directories(data() / "applications");
        write_all(data() / "applications" / "record-url.desktop",
                  "[Desktop Entry]\nType=Application\nName=Record URL\nExec=" + script.string() +
                      " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
        fs::create_directories(dir.path() / "config");
        write_all(dir.path() / "config" / "mimeapps.list",
                  "[Default Applications]\nx-scheme-handler/https=record-url.desktop\n");
        return log;
    }
    void settings(const std::string& url, const std::string& model) const {
        fs::create_directories(app_dir());
        write_all(app_dir() / "settings.json",
                  R"({"ollama_url":")" + url + R"(","llm_model":")" + model +
                      R"(","embed_model":"nomic-embed-text","index_model":"qwen2.5:3b","scratchpad_dir":null,"template_directives":{}})");
    }
};

#define NEED_X(x)                                                        \
    if (!(x).ok()) GTEST_SKIP() << "no X server could be started (Xvfb)"

// Invokes a command from the page and answers {"ok": value} or {"err": text}.
const char* kInvoke = R"(
  const done = arguments[arguments.length - 1];
  window.__TOMEVA__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v === undefined ? null : v }),
                                                        (e) => done({ err: e, type: typeof e }));
)";

json invoke(WindowSession& s, const std::string& cmd, const json& args = json::object()) {
    return s.execute_async(kInvoke, json::array({cmd, args}));
}

// A guard that only a hang reaches.
constexpr auto kGuard = std::chrono::minutes(2);

// Requests that reached the fake server, counted as they come.
class Arrivals {
public:
    void arrive() {
        {
            std::lock_guard lk(mu_);
            ++count_;
        }
        cv_.notify_all();
    }
    bool wait(size_t n = 1) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, kGuard, [&] { return count_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    size_t count_ = 0;
};

// Answers a native message box by a key once it is on the screen and has the focus.
void answer_box(const XServer& x, const std::string& box_id, const std::string& key) {
    ASSERT_TRUE(window_viewable(x, box_id, kGuard)) << "the box " << box_id << " was not shown";
    run_on(x, {"/usr/bin/xdotool", "windowfocus", "--sync", box_id});
    run_on(x, {"/usr/bin/xdotool", "key", key});
}

}  // namespace

// The window opens centred on its monitor's work area (here the whole
// screen, with no window manager), at its configured size or, on a smaller
// screen, no larger than the screen; its minimum is the configured one unless
// the screen is smaller. Sizes as X gives them, in device pixels.
TEST(Window, OpensCentredWithTitleSizesAndClosesWithStatusZero) {
    struct Case {
        const char* screen;
        const char* scale;
        int width, height, x, y, min_width, min_height;
    } cases[] = {
        {"1920x1080", "1", 1400, 900, 260, 90, 1100, 700},
        {"1280x1024", "1", 1280, 900, 0, 62, 1100, 700},
        {"800x600", "1", 800, 600, 0, 0, 800, 600},
        // 960 x 540 logical pixels
        {"1920x1080", "2", 1920, 1080, 0, 0, 1920, 1080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.screen) + " at scale " + c.scale);
        XServer x(c.screen);
        NEED_X(x);
        Sandbox box;
        Env env = box.window_env(x.display());
        env.push_back({"GDK_SCALE", c.scale});
        auto log = box.dir / "tomeva.log";
        Child app({(bin_dir() / "tomeva_loopback").string()}, env, log);
        auto id = find_window(x, kTitle, kGuard);
        ASSERT_TRUE(id) << read_all(log);

        // The size settles once the window is mapped.
        EXPECT_TRUE(window_viewable(x, *id, kGuard));
        std::string info = run_on(x, {"/usr/bin/xwininfo", "-id", *id}).out;
        auto field = [&](const std::string& name) {
            size_t at = info.find(name + ":");
            return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + name.size() + 1);
        };
        EXPECT_EQ(field("Width"), c.width) << info;
        EXPECT_EQ(field("Height"), c.height) << info;
        EXPECT_EQ(field("Absolute upper-left X"), c.x) << info;
        EXPECT_EQ(field("Absolute upper-left Y"), c.y) << info;
        auto props = run_on(x, {"/usr/bin/xprop", "-id", *id});
        EXPECT_NE(props.out.find("program specified minimum size: " + std::to_string(c.min_width) + " by " +
                                 std::to_string(c.min_height)),
                  std::string::npos)
            << props.out;
        EXPECT_NE(props.out.find("_NET_WM_NAME(UTF8_STRING) = \"" + kTitle + "\""), std::string::npos) << props.out;
        EXPECT_NE(props.out.find("_NET_WM_ICON(CARDINAL)"), std::string::npos);

        // The warm-up's settings load has made the data folder, with nothing asked.
        EXPECT_TRUE(wait_for_path(box.app_dir(), kGuard));
        EXPECT_TRUE(fs::is_directory(box.app_dir()));

        run_on(x, {"/usr/bin/import", "-window", "root",
                   (test_output_dir() / ("window-" + std::string(c.screen) + "-scale" + c.scale + ".png")).string()});
        ASSERT_TRUE(request_close(x, *id));
        EXPECT_EQ(app.wait(kGuard), 0) << read_all(log);
    }
}

TEST(Window, PageUnderPolicyAndCommandsThroughTheBridge) {
    XServer x;
    NEED_X(x);
    Sandbox box;
    FakeOllama fake;
    Arrivals warmed;
    fake.on("/api/generate", [&](const Recorded&) {
        warmed.arrive();
        return Reply{.body = R"({"done":true})"};
    });
    box.settings(fake.url(), "warm-model:1b");
    auto log = box.dir / "driver.log";
    WindowSession s(x, box.env(), log);
    ASSERT_TRUE(s.ok()) << s.error() << "\n" << read_all(log);

    // the listed boot script ran (the page mounted); an inline script with an unlisted hash does not
    auto csp = s.execute_async(R"(
      const done = arguments[0];
      const seen = [];
      const booted = () => document.querySelector('.app') !== null || document.documentElement.dataset.booted === 'true';
      // The boot script mounts the page after its load.
      const mounted = new Promise((resolve) => {
        const check = () => { if (booted()) { obs.disconnect(); resolve(); } };
        const obs = new MutationObserver(check);
        obs.observe(document.documentElement, { subtree: true, childList: true, attributes: true });
        check();
      });
      mounted.then(() => {
        const answer = () => done({ booted: booted(), ran: window.__unlisted === true, seen });
        // An inline script runs as it is inserted; a refused one is reported by the event.
        document.addEventListener('securitypolicyviolation', (e) => { seen.push(e.effectiveDirective); answer(); }, { once: true });
        const el = document.createElement('script');
        el.textContent = 'window.__unlisted = true;';
        document.head.appendChild(el);
        if (window.__unlisted === true) answer();
      });
    )");
    EXPECT_EQ(csp["booted"], true) << csp;
    EXPECT_EQ(csp["ran"], false) << csp;
    ASSERT_FALSE(csp["seen"].empty()) << csp;
    EXPECT_TRUE(csp["seen"][0].get<std::string>().starts_with("script-src")) << csp;

    struct Case {
        std::string cmd;
        json args;
        json want;
    } cases[] = {
        {"get_app_data_dir", json::object(), {{"ok", box.app_dir().string()}}},
        {"job_active_count", json::object(), {{"ok", 0}}},
        {"check_paths", {{"paths", {box.app_dir().string(), "/no/such/file"}}}, {{"ok", {true, false}}}},
        {"no_such_command", json::object(), {{"err", "Command no_such_command not found"}, {"type", "string"}}},
        {"hash_source_file", json::object(),
         {{"err", "invalid args `path` for command `hash_source_file`: command hash_source_file missing required key path"},
          {"type", "string"}}},
        {"job_get", {{"jobId", 5}},
         {{"err", "invalid args `jobId` for command `job_get`: invalid type: integer `5`, expected a string"},
          {"type", "string"}}},
        {"plugin:app|version", json::object(), {{"ok", "1.0.2"}}},
        {"plugin:window|close", json::object(),
         {{"err", "plugin:window|close not allowed by the window's permissions"}, {"type", "string"}}},
        {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}},
         {{"err", "URL not allowed: file:///etc/passwd"}, {"type", "string"}}},
        {"plugin:opener|open_path", {{"path", "/etc/passwd"}},
         {{"err", "Path not allowed: /etc/passwd"}, {"type", "string"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(invoke(s, c.cmd, c.args), c.want) << c.cmd;

    // the warm-up reached the model server with its exact body
    ASSERT_TRUE(warmed.wait()) << "no warm-up";
    auto warm = fake.requests("/api/generate");
    ASSERT_EQ(warm.size(), 1u);
    EXPECT_EQ(warm[0].body, R"({"keep_alive":"5m","model":"warm-model:1b"})");
    EXPECT_EQ(warm[0].content_type, "application/json");
    s.close();
    EXPECT_NE(read_all(log).find("[preload] warming warm-model:1b at " + fake.url()), std::string::npos);
}

TEST(Window, EventsFromATaskThreadReachThePage) {
    XServer x;
    NEED_X(x);
    Sandbox box;
    FakeOllama fake;
    fake.on("/api/pull", [](const Recorded&) {
        Reply r;
        r.chunks = {"{\"status\":\"pulling manifest\"}\n", "{\"status\":\"downloading\",\"completed\":5,\"total\":10}\n",
                    "{\"status\":\"success\"}\n"};
        return r;
    });
    auto log = box.dir / "driver.log";
    WindowSession s(x, box.env(), log);
    ASSERT_TRUE(s.ok()) << s.error() << "\n" << read_all(log);
    auto got = s.execute_async(R"(
      const [url, done] = arguments;
      const seen = [];
      const T = window.__TOMEVA__;
      (async () => {
        let third;
        const three = new Promise((r) => { third = r; });
        const id = await T.invoke('plugin:event|listen', { event: 'model_pull_progress',
                                                           handler: (e) => { if (seen.push(e) === 3) third(); } });
        const answer = await T.invoke('pull_ollama_model', { ollamaUrl: url, model: 'm' });
        await three;
        await T.invoke('plugin:event|unlisten', { event: 'model_pull_progress', eventId: id });
        done({ answer, id, seen });
      })().catch((e) => done({ error: String(e) }));
    )", json::array({fake.url()}));
    ASSERT_EQ(got["seen"].size(), 3u) << got;
    EXPECT_EQ(got["answer"], nullptr);
    EXPECT_EQ(got["seen"][1]["event"], "model_pull_progress");
    EXPECT_EQ(got["seen"][1]["payload"], json({{"model", "m"}, {"completed", 5}, {"total", 10}, {"status", "downloading"}}))
        << got;
}

TEST(Window, LinksNeverReplaceThePageAndConfirmWaitsForTheBox) {
    XServer x;
    NEED_X(x);
    Sandbox box;
    auto opened = box.record_opened_urls();
    auto log = box.dir / "driver.log";
    WindowSession s(x, box.env(), log);
    ASSERT_TRUE(s.ok()) << s.error() << "\n" << read_all(log);
    s.execute(R"(
      window.__marker = 42;
      for (const [id, target] of [['plain', ''], ['blank', '_blank']]) {
        const a = document.createElement('a');
        a.id = id;
        a.href = 'https://example.invalid/' + id;
        if (target) a.target = target;
        a.textContent = id;
        a.style = 'display:block;font-size:40px';
        document.body.prepend(a);
      }
    )");
    for (const char* id : {"#plain", "#blank"}) {
        std::string el = s.element(id);
        ASSERT_FALSE(el.empty()) << id;
        s.click(el);
        // The link went to the system's handler, and the page stayed.
        EXPECT_TRUE(wait_for_text(opened, std::string("https://example.invalid/") + (id + 1) + "\n", kGuard)) << id;
        auto where = s.execute("return [location.href, window.__marker === 42];");
        EXPECT_EQ(where, json::array({"tomeva://localhost/index.html", true})) << id;
    }
    EXPECT_EQ(read_all(opened), "https://example.invalid/plain\nhttps://example.invalid/blank\n");

    auto png = s.screenshot_png();
    EXPECT_TRUE(png.starts_with("\x89PNG"));
    write_all(test_output_dir() / "window-page.png", png);

    // confirm() answers a promise settled by the native box: Return is OK, Escape cancels
    for (auto [key, want] : {std::pair{"Return", true}, std::pair{"Escape", false}}) {
        auto answer = std::async(std::launch::async, [&] {
            return s.execute_async("const done = arguments[0]; window.confirm('Go on?').then(done, (e) => done('rejected: ' + e));");
        });
        auto box_id = find_window(x, "Tomeva", kGuard);
        ASSERT_TRUE(box_id) << "no confirmation box";
        answer_box(x, *box_id, key);
        ASSERT_EQ(answer.wait_for(kGuard), std::future_status::ready);
        EXPECT_EQ(answer.get(), json(want)) << key;
        EXPECT_TRUE(window_gone(x, "Tomeva", kGuard)) << key;
    }
}

TEST(Window, ClosingWhileIndexingAsksFirstThenCancelsTheJobs) {
    XServer x;
    NEED_X(x);
    Sandbox box;
    FakeOllama fake;
    Arrivals embeds;
    fake.on("/api/embed", [&](const Recorded&) {
        embeds.arrive();
        Reply r;
        r.hang = true;
        return r;
    });
    auto log = box.dir / "driver.log";
    WindowSession s(x, box.env(), log);
    ASSERT_TRUE(s.ok()) << s.error() << "\n" << read_all(log);
    auto started = invoke(s, "index_book", index_args(fixture_dir() / "srd-sample.pdf", fake.url()));
    ASSERT_EQ(started["ok"]["kind"], "started") << started;
    ASSERT_TRUE(embeds.wait()) << "the job never reached embedding";

    auto main_id = find_window(x, kTitle, kGuard);
    ASSERT_TRUE(main_id);
    for (auto [key, closes] : {std::pair{"Escape", false}, std::pair{"Return", true}}) {
        ASSERT_TRUE(request_close(x, *main_id));
        auto box_id = find_window(x, "Tomeva", kGuard);
        ASSERT_TRUE(box_id) << "no question before quitting";
        answer_box(x, *box_id, key);
        ASSERT_TRUE(window_gone(x, "Tomeva", kGuard)) << key;
        if (closes) {
            EXPECT_TRUE(window_gone(x, kTitle, kGuard)) << key;
        } else {
            // The page answers after the box has gone: the window stayed, its job running.
            EXPECT_EQ(invoke(s, "job_active_count"), json({{"ok", 1}}));
            EXPECT_TRUE(find_window(x, kTitle, std::chrono::milliseconds(0))) << key;
        }
    }
}

// One program per data folder: a second start shows a titled box, touches
// nothing and exits 0; once the first has closed, the next start opens.
TEST(Window, SecondStartOnTheSameDataShowsABoxAndExits) {
    XServer x;
    NEED_X(x);
    Sandbox box;
    Env env = box.window_env(x.display());
    const std::string program = (bin_dir() / "tomeva_loopback").string();
    auto listing = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(box.app_dir()))
            out.push_back(e.path().string() + " " + std::to_string(fs::is_regular_file(e) ? fs::file_size(e) : 0));
        std::sort(out.begin(), out.end());
        return out;
    };

    Child first({program}, env, box.dir / "first.log");
    auto first_id = find_window(x, kTitle, kGuard);
    ASSERT_TRUE(first_id) << read_all(box.dir / "first.log");
    // The first start's page makes the notes folder, then the OCR model
    // folder in its last start-up call that writes: the listing to keep is
    // the one once both are there.
    ASSERT_TRUE(wait_for_path(box.app_dir() / "scratchpad", kGuard));
    ASSERT_TRUE(wait_for_path(box.app_dir() / "models" / "ocr", kGuard));
    auto before = listing();

    Child second({program}, env, box.dir / "second.log");
    auto box_id = find_window(x, "Tomeva", kGuard);
    ASSERT_TRUE(box_id) << read_all(box.dir / "second.log");
    auto name = run_on(x, {"/usr/bin/xprop", "-id", *box_id, "WM_NAME"});
    EXPECT_NE(name.out.find("\"Tomeva\""), std::string::npos) << name.out;
    run_on(x, {"/usr/bin/import", "-window", "root", (test_output_dir() / "already-running.png").string()});
    answer_box(x, *box_id, "Return");
    EXPECT_EQ(second.wait(kGuard), 0) << read_all(box.dir / "second.log");
    EXPECT_EQ(listing(), before);

    ASSERT_TRUE(request_close(x, *first_id));
    EXPECT_EQ(first.wait(kGuard), 0) << read_all(box.dir / "first.log");
    Child third({program}, env, box.dir / "third.log");
    auto third_id = find_window(x, kTitle, kGuard);
    ASSERT_TRUE(third_id) << read_all(box.dir / "third.log");
    ASSERT_TRUE(request_close(x, *third_id));
    EXPECT_EQ(third.wait(kGuard), 0) << read_all(box.dir / "third.log");
}

// The program killed while a campaign file is added: the file's text is
// cached and the save of the list that names it waits in its command. The
// next start removes the text that no campaign lists; the list is as it was.
TEST(Window, ACampaignTextCachedButUnlistedAtAKillGoesAtTheNextStart) {
    XServer x;
    NEED_X(x);
    Sandbox box;
    const std::string kept = "0b6f3c9e-2d4a-4c1b-9e7f-5a8d2c3b4e6f";
    const fs::path texts_dir = box.app_dir() / "campaign_files";
    fs::create_directories(texts_dir);
    write_all(box.app_dir() / "campaigns.json",
              json{{"campaigns",
                    {{{"id", "c1"},
                      {"name", "Keep"},
                      {"files", {{{"id", kept}, {"name", "old.md"}, {"kind", "md"}, {"source_path", ""}, {"enabled", true},
                                  {"word_count", 3}, {"summarized", false}, {"content_hash", ""}}}}}}}}
                  .dump());
    write_all(texts_dir / (kept + ".txt"), "The old keep.");
    const fs::path lore = box.dir / "lore.md";
    write_all(lore, "The lore of the sunken keep, told by the ferryman.");
    auto texts = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(texts_dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    auto listed_ids = [&] {
        const json list = json::parse(read_all(box.app_dir() / "campaigns.json"));
        std::vector<std::string> ids;
        for (const auto& f : list["campaigns"][0]["files"]) ids.push_back(f["id"].get<std::string>());
        return ids;
    };
    {
        WindowSession s(x, box.env(), box.dir / "first.log");
        ASSERT_TRUE(s.ok()) << s.error() << "\n" << read_all(box.dir / "first.log");
        ASSERT_EQ(invoke(s, "probe_arm", {{"boundary", "command campaigns_save"}, {"hold", true}}), json({{"ok", nullptr}}));
        auto file = invoke(s, "campaign_import_file", {{"path", lore.string()}, {"ollamaUrl", kNoServer}, {"model", "m"}});
        ASSERT_TRUE(file["ok"].is_object()) << file;
        auto campaigns = invoke(s, "campaigns_load")["ok"];
        campaigns[0]["files"].push_back(file["ok"]);
        const auto pid = invoke(s, "probe_pid")["ok"].get<pid_t>();
        // The save, as the page sends it after the import; it waits in its command.
        s.execute("window.__TOMEVA__.invoke('campaigns_save', { campaigns: arguments[0] }); return true;",
                  json::array({campaigns}));
        ASSERT_EQ(invoke(s, "probe_reached", {{"boundary", "command campaigns_save"}}), json({{"ok", nullptr}}));
        ASSERT_EQ(texts().size(), 2u);
        ASSERT_EQ(listed_ids(), std::vector<std::string>{kept});
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(wait_ended(pid, kGuard));
    }
    WindowSession again(x, box.env(), box.dir / "second.log");
    ASSERT_TRUE(again.ok()) << again.error() << "\n" << read_all(box.dir / "second.log");
    EXPECT_EQ(texts(), std::vector<std::string>{kept + ".txt"});
    EXPECT_EQ(listed_ids(), std::vector<std::string>{kept});
    EXPECT_EQ(invoke(again, "campaigns_load")["ok"][0]["files"].size(), 1u);
}
