#include "window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "commands/dispatch.hpp"
#include "commands/long_commands.hpp"
#include "jobs/job_manager.hpp"
#include "page_scripts.hpp"
#include "support/guard.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"
#include "window_probe.hpp"

namespace tomeva::app {

namespace {

using Json = json::Json;

// ---- main-thread queue ---------------------------------------------------------

std::mutex main_mu;
std::deque<std::function<void()>> main_queue;
bool main_scheduled = false;

gboolean drain_main(gpointer) {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lk(main_mu);
            if (main_queue.empty()) {
                main_scheduled = false;
                return G_SOURCE_REMOVE;
            }
            fn = std::move(main_queue.front());
            main_queue.pop_front();
        }
        guard("main-thread work", fn);
    }
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

std::string uri_scheme(const std::string& uri) {
    size_t colon = uri.find(':');
    return colon == std::string::npos ? std::string() : lower_ascii(uri.substr(0, colon));
}

std::string str_or(const Json& j, const char* key, std::string fallback = {}) {
    if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
    return fallback;
}

bool bool_or(const Json& j, const char* key, bool fallback = false) {
    if (j.is_object() && j.contains(key) && j[key].is_boolean()) return j[key].get<bool>();
    return fallback;
}

}  // namespace

void post_main(std::function<void()> fn) {
    std::lock_guard lk(main_mu);
    main_queue.push_back(std::move(fn));
    if (!main_scheduled) {
        main_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain_main, nullptr, nullptr);
    }
}

// ---- command thread ------------------------------------------------------------

// Synchronous commands without long file work run here in arrival order,
// off the GTK main thread; task commands only start here. The queue is
// shared with the thread, so that it outlives the object when the last
// owner lets go on the thread itself.
class CommandThread {
public:
    CommandThread() : queue_(std::make_shared<Queue>()), thread_([q = queue_] { loop(*q); }) {}
    // Stops the thread after the command it runs, dropping the ones queued.
    ~CommandThread() {
        {
            std::lock_guard lk(queue_->mu);
            queue_->stop = true;
        }
        queue_->cv.notify_one();
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
    void push(std::function<void()> fn) {
        {
            std::lock_guard lk(queue_->mu);
            queue_->items.push_back(std::move(fn));
        }
        queue_->cv.notify_one();
    }

private:
    struct Queue {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::function<void()>> items;
        bool stop = false;
    };
    static void loop(Queue& q) {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lk(q.mu);
                q.cv.wait(lk, [&] { return q.stop || !q.items.empty(); });
                if (q.stop) return;
                fn = std::move(q.items.front());
                q.items.pop_front();
            }
            guard("command thread", fn);
        }
    }
    std::shared_ptr<Queue> queue_;
    std::thread thread_;
};

namespace {

// Backups, restores and PDF exports that are running: a close waits for
// them, since quitting part way loses the file being written.
std::atomic<int> files_being_written{0};

bool writes_a_file(std::string_view name) {
    return name == "backup_create" || name == "backup_restore" || name == "write_pdf_export";
}

// Runs one command of the page; a throw becomes the call's error answer.
void run_command(const std::shared_ptr<WindowShell>& self, const std::string& name, json::Value& args,
                 const Responder& reply) {
    guard(
        "command " + name,
        [&] {
            if (WindowProbe* probe = window_probe(); probe && probe->run_command(self, name, args, reply)) return;
            if (!command_table().dispatch(self, name, std::move(args), reply))
                reply(std::unexpected(command_not_found(name)));
        },
        [&](std::string_view what) {
            reply(std::unexpected("Internal error in " + name + ": " + std::string(what)));
        });
}

}  // namespace

// ---- opener --------------------------------------------------------------------

std::expected<void, std::string> open_with_system(const std::string& uri) {
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return {};
    std::string text = err ? err->message : "cannot open " + uri;
    if (err) g_error_free(err);
    return std::unexpected(text);
}

// ---- GTK callbacks -------------------------------------------------------------

// The text of a script message, owned, as the view gave it: one string, or
// the parts of a long one, each from an offset (past its head), joined only
// when the text is read; empty for a value that is no string.
struct MessageText {
    std::vector<std::pair<GBytes*, size_t>> pieces;
    std::string joined;
    MessageText() = default;
    explicit MessageText(GBytes* b) { pieces.emplace_back(b, 0); }
    MessageText(MessageText&& o) noexcept : pieces(std::move(o.pieces)), joined(std::move(o.joined)) { o.pieces.clear(); }
    MessageText& operator=(MessageText&& o) noexcept {
        std::swap(pieces, o.pieces);
        std::swap(joined, o.joined);
        return *this;
    }
    ~MessageText() {
        for (auto& p : pieces) g_bytes_unref(p.first);
    }
    // Takes over the text of another message from its offset on.
    void append(MessageText&& part, size_t offset) {
        for (auto& p : part.pieces) pieces.emplace_back(p.first, p.second + offset);
        part.pieces.clear();
    }
    static std::string_view piece(const std::pair<GBytes*, size_t>& p) {
        gsize size = 0;
        const char* data = static_cast<const char*>(g_bytes_get_data(p.first, &size));
        if (size > 0 && data[size - 1] == '\0') --size;
        return p.second < size ? std::string_view(data + p.second, size - p.second) : std::string_view();
    }
    size_t size() const {
        size_t n = joined.size();
        for (auto& p : pieces) n += piece(p).size();
        return n;
    }
    // The whole text; the parts of a long one are joined here, at the first read.
    std::string_view view() {
        if (pieces.size() == 1 && joined.empty()) return piece(pieces.front());
        if (!pieces.empty()) {
            joined.reserve(size());
            for (auto& p : pieces) {
                joined += piece(p);
                g_bytes_unref(p.first);
            }
            pieces.clear();
        }
        return joined;
    }
};

namespace {

// The data of every signal handler and source of the shell: a weak owner,
// freed by the handler's destroy notify.
struct Owner {
    std::weak_ptr<WindowShell> shell;
};

void drop_owner(gpointer data) { delete static_cast<Owner*>(data); }
void drop_owner_closure(gpointer data, GClosure*) { drop_owner(data); }

std::shared_ptr<WindowShell> owner_of(gpointer data) { return static_cast<Owner*>(data)->shell.lock(); }

// The page's call, answered once on the main thread. A call whose every
// answerer was dropped unused rejects the page's promise, so that none stays
// pending for ever.
//
// Answers go back as text only, as the reply's message: kAnswerMark and the
// JSON of the value, or the text of an error; the bridge tells them apart.
// The window makes no script value: one made here for an answer that comes
// late (in the context the message came in, which the view has let go of by
// then, or in a context of the window's own) corrupts the script engine's
// memory in this process, and the view's allocator panics ("Alloc bit not
// set") or the engine crashes, on a later call or as the view drops an idle
// context.
class PageCall {
public:
    explicit PageCall(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}
    PageCall(const PageCall&) = delete;
    PageCall& operator=(const PageCall&) = delete;
    // Last holder gone, on whichever thread: the close goes to the main thread.
    ~PageCall() {
        post_main([reply = reply_, answered = answered_] {
            if (!answered->load()) webkit_script_message_reply_return_error_message(reply, kNoAnswer);
            webkit_script_message_reply_unref(reply);
        });
    }
    // Main thread. A throw while delivering rejects the promise with its text.
    void answer(const Answer& a) {
        if (answered_->load()) return;
        guard(
            "command answer",
            [&] {
                // (An error's own leading mark, were there one, is dropped.)
                const std::string text =
                    a ? kAnswerMark + *a : a.error().substr(a.error().starts_with(kAnswerMark) ? 1 : 0);
                answered_->store(true);
                webkit_script_message_reply_return_error_message(reply_, text.c_str());
            },
            [&](std::string_view what) {
                if (answered_->exchange(true)) return;
                std::string text = "Internal error: " + std::string(what);
                webkit_script_message_reply_return_error_message(reply_, text.c_str());
            });
    }

    static constexpr const char* kNoAnswer = "The command ended without an answer";
    // Begins the text of an answer, and no other.
    static constexpr char kAnswerMark = '\x02';

private:
    WebKitScriptMessageReply* reply_;
    std::shared_ptr<std::atomic<bool>> answered_ = std::make_shared<std::atomic<bool>>(false);
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    std::shared_ptr<PageCall> call;
    Responder answer;
    guard(
        "script message",
        [&] {
            call = std::make_shared<PageCall>(reply);
            // Answers once, on the main thread, whichever thread gives the answer.
            answer = [call](Answer a) { post_main([call, a = std::move(a)] { call->answer(a); }); };
            auto shell = owner_of(data);
            if (!shell) return answer(std::unexpected(std::string("The window is closing")));
            MessageText text;
            if (jsc_value_is_string(value)) text = MessageText(jsc_value_to_string_as_bytes(value));
            shell->on_invoke(std::move(text), answer);
        },
        [&](std::string_view what) {
            if (!call) {
                // Nothing keeps the reply: it is answered here, at once.
                std::string text;
                try {
                    text = "Internal error: " + std::string(what);
                } catch (...) {
                }
                return webkit_script_message_reply_return_error_message(reply,
                                                                        text.empty() ? "Internal error" : text.c_str());
            }
            const Answer failed = std::unexpected("Internal error: " + std::string(what));
            if (answer) answer(failed);
            else call->answer(failed);
        });
    return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    bool finished = false;
    auto finish_error = [&](const std::string& text, int code) {
        GError* err = g_error_new_literal(g_quark_from_static_string("tomeva-assets"), code, text.c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        finished = true;
    };
    guard(
        "scheme request",
        [&] {
            auto shell = owner_of(data);
            if (!shell) return finish_error("The window is closing", 503);
            const char* path = webkit_uri_scheme_request_get_path(request);
            auto served = serve_asset(*shell->context().assets, path && *path ? path : "/", shell->context().csp);
            if (!served) return finish_error(served.error(), 404);
            gsize size = served->bytes.size();
            GBytes* bytes = g_bytes_new(served->bytes.data(), size);
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gint64(size));
            webkit_uri_scheme_response_set_content_type(resp, served->content_type.c_str());
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
            webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
            webkit_uri_scheme_request_finish_with_response(request, resp);
            finished = true;
            g_object_unref(resp);
            g_object_unref(stream);
            g_bytes_unref(bytes);
        },
        [&](std::string_view what) {
            if (!finished) finish_error("Internal error: " + std::string(what), 500);
        });
}

// Top-level navigation stays on the app's own scheme; outside web, mail and
// phone addresses reached by a click go to the system's handler instead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    bool decided = false;
    guard("navigation policy", [&] {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string uri = raw ? raw : "";
        std::string scheme = uri_scheme(uri);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (scheme == kScheme || uri == "about:blank")) {
            webkit_policy_decision_use(decision);
            decided = true;
            return;
        }
        webkit_policy_decision_ignore(decision);
        decided = true;
        auto shell = owner_of(data);
        if (shell && webkit_navigation_action_is_user_gesture(action) && check_open_url(shell->context().grants, uri)) {
            if (auto r = open_with_system(uri); !r) eprintln("[opener] {}", r.error());
        }
    });
    // Whatever went wrong, the view does not go elsewhere.
    if (!decided) webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    bool keep_open = false;
    guard("close request", [&] {
        if (auto shell = owner_of(data)) keep_open = !shell->on_close_request();
    });
    return keep_open ? TRUE : FALSE;
}

// Every GDK event passes here before GTK has it: a close of the window while
// one of its dialogs is open is held instead of dropped.
void on_gdk_event(GdkEvent* event, gpointer data) {
    bool held = false;
    if (event->type == GDK_DELETE) guard("window event", [&] {
        if (auto shell = owner_of(data)) held = shell->hold_close(event);
    });
    if (!held) gtk_main_do_event(event);
}

void on_view_close(WebKitWebView*, gpointer data) {
    guard("view close", [&] {
        if (auto shell = owner_of(data)) shell->quit();
    });
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    guard("web process terminated", [&] {
        const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                               : "was terminated";
        if (auto shell = owner_of(data)) shell->on_page_process_ended(why);
    });
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_STARTED) return;
    guard("load changed", [&] {
        if (auto shell = owner_of(data)) shell->on_load_started();
    });
}

void on_destroy(GtkWidget*, gpointer) { gtk_main_quit(); }

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    WebKitWebView* view = nullptr;
    guard("automation view", [&] {
        if (auto shell = owner_of(data)) view = shell->view();
    });
    return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    guard("automation start", [&] {
        auto shell = owner_of(data);
        if (!shell) return;
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "tomeva");
        webkit_application_info_set_version(info, 1, 0, 2);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        shell->connect(session, "create-web-view", G_CALLBACK(on_automation_create_view));
    });
}

// The open list of a <select> is a GTK popup attached to the view, drawn with
// the GTK theme; it takes the page's colours and monospaced face instead:
// surface-3 and ink, the accent glow for the highlighted entry, the border.
constexpr const char* kPopupListCss = R"css(
webkitwebview window, webkitwebview window scrolledwindow { background-color: #2e2920; color: #f5efe0; }
webkitwebview window scrolledwindow.frame { border: 1px solid #5a5040; }
webkitwebview treeview.view { background-color: #2e2920; color: #f5efe0; font-family: monospace; font-size: 12px; }
webkitwebview treeview.view:selected { background-color: #4b422e; color: #f0d080; }
)css";

void style_popup_lists() {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kPopupListCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

// The window on the work area of the primary monitor (else the first):
// no larger than the area, its minimum neither, centred on it. GTK's own
// centring would push a window larger than the screen to its corner.
void place_window(GtkWindow* window, const WindowConfig& w) {
    Area area{0, 0, 0, 0};
    if (GdkDisplay* display = gdk_display_get_default()) {
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (monitor) {
            GdkRectangle r;
            gdk_monitor_get_workarea(monitor, &r);
            area = {r.x, r.y, r.width, r.height};
        }
    }
    const Placement p = place_on(w, area);
    gtk_window_set_default_size(window, p.width, p.height);
    GdkGeometry hints{};
    hints.min_width = p.min_width;
    hints.min_height = p.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (w.centered && area.width > 0) gtk_window_move(window, p.x, p.y);
    else if (w.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
}

void add_script(WebKitUserContentManager* ucm, std::string_view source) {
    std::string s(source);
    WebKitUserScript* script = webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
}

}  // namespace

// ---- the shell -----------------------------------------------------------------

WindowShell::WindowShell(SharedState state, const AppContext& ctx, bool automation)
    : Shell(std::move(state)), ctx_(ctx), automation_(automation), commands_(std::make_unique<CommandThread>()) {}

WindowShell::~WindowShell() { disconnect_all(); }

void WindowShell::connect(gpointer instance, const char* signal, GCallback callback) {
    auto* owner = new Owner{self_};
    gulong id = g_signal_connect_data(instance, signal, callback, owner, drop_owner_closure, GConnectFlags(0));
    auto* ref = new GWeakRef;
    g_weak_ref_init(ref, instance);
    connections_.push_back({ref, id});
}

void WindowShell::disconnect_all() {
    for (auto& c : connections_) {
        if (GObject* obj = static_cast<GObject*>(g_weak_ref_get(c.instance))) {
            if (g_signal_handler_is_connected(obj, c.id)) g_signal_handler_disconnect(obj, c.id);
            g_object_unref(obj);
        }
        g_weak_ref_clear(c.instance);
        delete c.instance;
    }
    connections_.clear();
}

void WindowShell::shutdown() {
    disconnect_all();
    if (close_wait_) g_source_remove(close_wait_);
    close_wait_ = 0;
    if (close_check_) g_source_remove(close_check_);
    close_check_ = 0;
    commands_.reset();
}

std::expected<std::filesystem::path, std::string> WindowShell::resolve_app_data_dir() const {
    return system_app_data_dir();
}

void WindowShell::emit(std::string_view event, const json::Json& payload) {
    post_main([this, e = std::string(event), p = json::to_compact(payload)] { deliver_event(e, p); });
}

void WindowShell::deliver_event(const std::string& event, const std::string& payload_json) {
    if (!view_ || closing_) return;
    bool listened = false;
    for (const auto& [id, name] : listeners_) listened = listened || name == event;
    if (!listened) return;
    std::string js = "window.__TOMEVA__ && window.__TOMEVA__.__emit(" + json::quote(event) + ", " + payload_json + ");";
    webkit_web_view_evaluate_javascript(view_, js.c_str(), gssize(js.size()), nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

void WindowShell::create_window(std::shared_ptr<WindowShell> self) {
    self_ = self;
    style_popup_lists();
    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web, std::string(kScheme).c_str(), on_scheme_request, new Owner{self},
                                           drop_owner);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kScheme).c_str());
    if (automation_) {
        webkit_web_context_set_automation_allowed(web, TRUE);
        connect(web, "automation-started", G_CALLBACK(on_automation_started));
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    add_script(ucm, kBridgeScript);
    add_script(ucm, kOpenerScript);
    add_script(ucm, kDialogScript);
    connect(ucm, "script-message-with-reply-received::tomeva", G_CALLBACK(on_script_message));
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tomeva", nullptr);

    WebKitSettings* settings = webkit_settings_new();
    // Screenshots of an automated session need the compositor.
    if (!automation_) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm,
                                         "settings", settings, "is-controlled-by-automation", automation_ ? TRUE : FALSE,
                                         nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);
    connect(view_, "decide-policy", G_CALLBACK(on_decide_policy));
    connect(view_, "close", G_CALLBACK(on_view_close));
    connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated));
    connect(view_, "load-changed", G_CALLBACK(on_load_changed));

    const WindowConfig& w = ctx_.window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
    place_window(GTK_WINDOW(window_), w);
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(ctx_.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                               nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    connect(window_, "delete-event", G_CALLBACK(on_delete_event));
    gdk_event_handler_set(on_gdk_event, new Owner{self}, drop_owner);
    connect(window_, "destroy", G_CALLBACK(on_destroy));
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    webkit_web_view_load_uri(view_, start_url(w).c_str());
    if (WindowProbe* probe = window_probe()) probe->window_created(window_);
}

// The page is gone with its process: its listeners go, the answer it was
// showing stops, and a new page starts from the back end's state, told that
// it was reloaded. Running jobs go on.
void WindowShell::on_page_process_ended(std::string_view why) {
    if (!view_ || closing_) return;
    eprintln("[window] the page's web process {}; loading the page again", why);
    listeners_.clear();
    parts_.clear();
    state().gen_cancel.flag->store(true);
    recalling_ = true;
    webkit_web_view_load_uri(view_, (start_url(ctx_.window) + "?reloaded").c_str());
}

// What the page kept belongs to its run: a page loaded for any other reason
// than its process ending starts afresh.
void WindowShell::on_load_started() {
    if (!recalling_) kept_.clear();
    recalling_ = false;
}

namespace {

// A message of at least this size is parsed on a thread of its own, not on
// the main thread.
constexpr size_t kParseOnMainLimit = 64 * 1024;

using Invocation = WindowShell::Invocation;

// {"cmd": NAME, "args": VALUE}; the arguments are moved out of the tree.
std::expected<Invocation, std::string> parse_invocation(std::string_view text) {
    auto parsed = json::parse(text);
    const json::Value* cmd = parsed ? parsed->find("cmd") : nullptr;
    if (!parsed || parsed->kind != json::Kind::Object || !cmd || cmd->kind != json::Kind::String)
        return std::unexpected(std::string("invalid invocation"));
    Invocation inv{cmd->text, {}};
    for (auto m = parsed->members.rbegin(); m != parsed->members.rend(); ++m)
        if (m->key == "args") {
            inv.args = std::move(m->value);
            break;
        }
    return inv;
}

// As parse_invocation; a throw becomes the call's error.
std::expected<Invocation, std::string> parse_guarded(std::string_view text) {
    std::expected<Invocation, std::string> inv = std::unexpected(std::string(PageCall::kNoAnswer));
    guard(
        "message parse", [&] { inv = parse_invocation(text); },
        [&](std::string_view what) { inv = std::unexpected("Internal error: " + std::string(what)); });
    return inv;
}

}  // namespace

// A large call, parsed on the parse thread. Its place in the routing order
// is settled exactly once, on the main thread: with what the parse gave, or,
// when the job ends without a parse (dropped unrun, or a throw around it),
// with an error of its own.
class WindowShell::ParseJob {
public:
    ParseJob(std::shared_ptr<WindowShell> shell, uint64_t ticket, MessageText text, Reply reply)
        : shell_(std::move(shell)), ticket_(ticket), text_(std::move(text)), reply_(std::move(reply)) {}
    ParseJob(const ParseJob&) = delete;
    ParseJob& operator=(const ParseJob&) = delete;
    ~ParseJob() {
        guard("message parse end", [&] { settle(std::unexpected(std::string(PageCall::kNoAnswer))); });
    }
    void run() { settle(parse_guarded(text_.view())); }
    // Called on one thread at a time: the parse thread, or the main thread
    // when the job could not be posted, then the destructor.
    void settle(std::expected<Invocation, std::string> inv) {
        if (posted_) return;
        auto outcome = std::make_shared<std::expected<Invocation, std::string>>(std::move(inv));
        post_main([shell = shell_, ticket = ticket_, outcome, reply = reply_]() mutable {
            shell->settle(ticket, std::move(*outcome), std::move(reply));
        });
        posted_ = true;  // only once posted: a throw before leaves it to the destructor
    }

private:
    std::shared_ptr<WindowShell> shell_;
    uint64_t ticket_;
    MessageText text_;
    Reply reply_;
    bool posted_ = false;
};

// A part of a long message: "\x01{id} {index} {count}\n" and its text.
// Parts come in order, each once the one before it was answered; the last
// one makes the whole message. Main thread: the parts are kept, not copied.
void WindowShell::on_message_part(MessageText message, Reply reply) {
    const std::string_view text = message.view();
    unsigned long long id = 0;
    size_t index = 0, count = 0;
    const size_t eol = text.find('\n');
    const std::string head(text.substr(1, eol == std::string_view::npos ? 0 : eol - 1));
    int used = 0;
    if (eol == std::string_view::npos || std::sscanf(head.c_str(), "%llu %zu %zu%n", &id, &index, &count, &used) != 3 ||
        size_t(used) != head.size() || index >= count) {
        return reply(std::unexpected(std::string("invalid invocation")));
    }
    auto it = parts_.find(id);
    if (index == 0 && it == parts_.end()) {
        it = parts_.emplace(id, Parts{count, 0, std::make_unique<MessageText>()}).first;
    } else if (it == parts_.end() || it->second.count != count || it->second.next != index) {
        if (it != parts_.end()) parts_.erase(it);
        return reply(std::unexpected(std::string("invalid invocation")));
    }
    it->second.text->append(std::move(message), eol + 1);
    if (++it->second.next < count) return reply("null");
    MessageText whole = std::move(*it->second.text);
    parts_.erase(it);
    on_invoke(std::move(whole), std::move(reply));
}

void WindowShell::on_invoke(MessageText message, Reply reply) {
    if (message.pieces.size() == 1 && message.view().starts_with('\x01'))
        return on_message_part(std::move(message), std::move(reply));
    // Calls are routed in the order they came, however long each takes to
    // parse: a later small one never overtakes an earlier large one.
    // Every ticket taken is settled, whatever happens to its call.
    if (message.size() < kParseOnMainLimit) return settle(next_ticket_++, parse_guarded(message.view()), std::move(reply));
    // Parsed off the main thread, on a thread of its own: never behind the
    // long commands, which may all be busy for long.
    static tasks::BoundedPool* parser = new tasks::BoundedPool("message parser", 1);  // never ended, as the long ones
    auto job = std::make_shared<ParseJob>(self_.lock(), next_ticket_++, std::move(message), std::move(reply));
    if (auto posted = parser->post([job] { job->run(); }); !posted) job->settle(std::unexpected(posted.error()));
}

// Main thread: routes the call of this ticket once every earlier one is routed.
void WindowShell::settle(uint64_t ticket, std::expected<Invocation, std::string> inv, Reply reply) {
    settled_.emplace(ticket, Settled{std::move(inv), std::move(reply)});
    for (auto it = settled_.begin(); it != settled_.end() && it->first == next_routed_; it = settled_.begin()) {
        Settled call = std::move(it->second);
        settled_.erase(it);
        ++next_routed_;
        guard(
            "command route",
            [&] {
                if (!call.inv) call.reply(std::unexpected(call.inv.error()));
                else route(std::move(call.inv->name), std::move(call.inv->args), call.reply);
            },
            [&](std::string_view what) { call.reply(std::unexpected("Internal error: " + std::string(what))); });
    }
}

// Main thread: a built-in command runs here, a long one on the long-command
// pool, every other one on the command thread.
void WindowShell::route(std::string name, json::Value args, Reply reply) {
    if (is_builtin_command(name)) return run_builtin(name, json::to_json(args), std::move(reply));
    const bool counted = writes_a_file(name) && has_long_file_work(name);
    if (counted) ++files_being_written;
    auto work = [self = self_.lock(), name, args = std::move(args), reply, counted]() mutable {
        run_command(self, name, args, reply);
        if (counted) --files_being_written;
    };
    if (window_probe() && name.starts_with("probe_")) {
        // The test build's own commands: never queued behind a command that its probe holds.
        static tasks::BoundedPool* probe_pool = new tasks::BoundedPool("probe commands", 1);  // never ended
        if (auto posted = probe_pool->post(std::move(work)); !posted) reply(std::unexpected(posted.error()));
    } else if (has_long_file_work(name)) {
        if (auto posted = run_long_command(name, std::move(work)); !posted) {
            if (counted) --files_being_written;
            reply(std::unexpected(posted.error()));
        }
    } else if (commands_) {
        commands_->push(std::move(work));
    } else {
        reply(std::unexpected(std::string("The window is closing")));
    }
}

void WindowShell::run_builtin(const std::string& name, const Json& args, Reply reply) {
    if (!ctx_.grants.find(name)) return reply(std::unexpected(not_allowed(name)));
    if (name == "plugin:app|version") return reply(json::quote(ctx_.package.version));
    if (name == "plugin:event|listen") {
        std::string event = str_or(args, "event");
        if (event.empty()) return reply(std::unexpected(std::string("invalid args `event` for command `listen`")));
        long id = next_listener_++;
        listeners_[id] = event;
        return reply(std::to_string(id));
    }
    if (name == "plugin:event|unlisten") {
        if (args.is_object() && args.contains("eventId") && args["eventId"].is_number_integer())
            listeners_.erase(args["eventId"].get<long>());
        return reply("null");
    }
    if (name == "plugin:page|keep") {
        if (auto kept = kept_.keep(args); !kept) return reply(std::unexpected(kept.error().message));
        return reply("null");
    }
    if (name == "plugin:page|recall") return reply(json::to_compact(kept_.recall()));
    Json options = args.is_object() && args.contains("options") ? args["options"] : Json::object();
    if (name == "plugin:dialog|open") return open_file_dialog(options, false, std::move(reply));
    if (name == "plugin:dialog|save") return open_file_dialog(options, true, std::move(reply));
    if (name == "plugin:dialog|message") return message_box(args, false, std::move(reply));
    if (name == "plugin:dialog|confirm") return message_box(args, true, std::move(reply));
    if (name == "plugin:opener|open_url") {
        std::string url = str_or(args, "url");
        if (auto ok = check_open_url(ctx_.grants, url); !ok) return reply(std::unexpected(ok.error().message));
        if (auto r = open_with_system(url); !r) return reply(std::unexpected(r.error()));
        return reply("null");
    }
    if (name == "plugin:opener|open_path") {
        std::string path = str_or(args, "path");
        auto self = self_.lock();
        if (auto ok = check_open_path(self, path); !ok) return reply(std::unexpected(ok.error().message));
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        std::string u = uri ? uri : "";
        g_free(uri);
        if (auto r = open_with_system(u); !r) return reply(std::unexpected(r.error()));
        return reply("null");
    }
    reply(std::unexpected(not_allowed(name)));
}

namespace {

// A dialog's answer; freed by the destroy notify of its response handler.
struct DialogState {
    std::function<void(int)> done;
};

void drop_dialog_state(gpointer data, GClosure*) { delete static_cast<DialogState*>(data); }

void on_native_response(GtkNativeDialog* dialog, int response, gpointer data) {
    auto* st = static_cast<DialogState*>(data);
    guard("dialog response", [&] { st->done(response); });
    g_object_unref(dialog);
}

void on_message_response(GtkDialog* dialog, int response, gpointer data) {
    auto* st = static_cast<DialogState*>(data);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    guard("dialog response", [&] { st->done(response); });
}

void connect_response(gpointer dialog, GCallback callback, DialogState* st) {
    g_signal_connect_data(dialog, "response", callback, st, drop_dialog_state, GConnectFlags(0));
}

// The chosen names the page can be given (valid UTF-8: the page sees text);
// the others are named, as the system shows them, in `refused`.
Json usable_file_names(GSList* files, std::string& refused) {
    Json paths = Json::array();
    for (GSList* l = files; l; l = l->next) {
        const char* name = static_cast<const char*>(l->data);
        if (g_utf8_validate(name, -1, nullptr)) {
            paths.push_back(name);
            continue;
        }
        gchar* shown = g_filename_display_name(name);
        eprintln("[dialog] refused a file name that is not valid UTF-8: {}", shown);
        refused += (refused.empty() ? "" : "\n") + std::string(shown);
        g_free(shown);
    }
    return paths;
}

void add_filters(GtkFileChooser* chooser, const Json& options) {
    if (!options.contains("filters") || !options["filters"].is_array()) return;
    for (const auto& f : options["filters"]) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, str_or(f, "name", "Files").c_str());
        if (f.contains("extensions") && f["extensions"].is_array()) {
            for (const auto& e : f["extensions"]) {
                if (!e.is_string()) continue;
                std::string ext = e.get<std::string>();
                if (ext == "*") {
                    gtk_file_filter_add_pattern(filter, "*");
                    continue;
                }
                // GTK 3 patterns match case-sensitively: accept both cases.
                std::string up = ext;
                for (char& c : up)
                    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
                gtk_file_filter_add_pattern(filter, ("*." + lower_ascii(ext)).c_str());
                gtk_file_filter_add_pattern(filter, ("*." + up).c_str());
            }
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

}  // namespace

void WindowShell::open_file_dialog(const Json& options, bool save, Reply reply) {
    bool directory = !save && bool_or(options, "directory");
    bool multiple = !save && bool_or(options, "multiple");
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = str_or(options, "title", save ? "Save" : directory ? "Choose a folder" : "Open");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window_), action,
                                                               save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        std::string def = str_or(options, "defaultPath");
        if (!def.empty()) {
            std::filesystem::path p(def);
            if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path()))
                gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        }
    }
    if (!directory) add_filters(chooser, options);
    ++dialogs_open_;
    auto* st = new DialogState{[this, chooser, multiple, reply](int response) {
        // After the answer: a close held while the dialog was open goes on.
        struct Closed {
            WindowShell* shell;
            ~Closed() { shell->dialog_closed(); }
        } closed{this};
        if (response != GTK_RESPONSE_ACCEPT) return reply("null");
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        std::string refused;
        Json paths;
        try {
            paths = usable_file_names(files, refused);
        } catch (...) {
            g_slist_free_full(files, g_free);
            throw;
        }
        g_slist_free_full(files, g_free);
        if (!refused.empty()) {
            Json args = {{"kind", "error"},
                         {"message", "This file name cannot be used; rename the file and choose it again:\n" + refused}};
            message_box(args, false, [](std::expected<std::string, std::string>) {});
        }
        if (paths.empty()) return reply("null");
        reply(json::to_compact(multiple ? paths : paths[0]));
    }};
    connect_response(dialog, G_CALLBACK(on_native_response), st);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void WindowShell::message_box(const Json& args, bool confirm, Reply reply) {
    std::string kind = str_or(args, "kind", "info");
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                          : kind == "error" ? GTK_MESSAGE_ERROR
                          : confirm         ? GTK_MESSAGE_QUESTION
                                            : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, type,
                                               confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                               str_or(args, "message").c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), str_or(args, "title", std::string(kProductName)).c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    ++dialogs_open_;
    auto* st = new DialogState{[this, confirm, reply](int response) {
        if (confirm) reply(response == GTK_RESPONSE_OK ? "true" : "false");
        else reply("null");
        dialog_closed();
    }};
    connect_response(dialog, G_CALLBACK(on_message_response), st);
    gtk_widget_show(dialog);
}

// Main thread. The page has its answer first (the queue keeps its order),
// then a close held while the dialog was open is asked for again.
void WindowShell::dialog_closed() {
    post_main([self = self_.lock()] {
        if (!self || --self->dialogs_open_ > 0 || !self->close_held_) return;
        self->close_held_ = false;
        self->request_close();
    });
}

namespace {

size_t active_jobs(JobManager& mgr) {
    std::lock_guard lk(mgr.mu);
    size_t active = 0;
    for (const auto& [id, e] : mgr.jobs) active += is_active(e.job.status) ? 1 : 0;
    return active;
}

// How long a close waits for cancelled jobs before it quits all the same.
constexpr auto kCloseWaitLimit = std::chrono::seconds(5);
// How long a close waits for the page to have its turn.
constexpr auto kPageTurnLimit = std::chrono::milliseconds(5000);

}  // namespace

bool WindowShell::on_close_request() {
    if (closing_) return true;
    request_close();
    return false;
}

// A close of the main window that arrives while one of its dialogs is open,
// which GTK would drop: kept, and asked for again once the dialog closed.
// False for an event that is no such close.
bool WindowShell::hold_close(GdkEvent* event) {
    if (event->type != GDK_DELETE || !window_ || closing_ || dialogs_open_ == 0) return false;
    if (event->any.window != gtk_widget_get_window(window_)) return false;
    // A close that is being asked already needs no second question.
    if (!asking_close_) close_held_ = true;
    return true;
}

// The page has its turn before a close is decided: the calls it made before
// it (a backup it started, now shown as running) have then come in and are
// counted. A page that does not answer within the limit is not waited for.
void WindowShell::request_close() {
    if (closing_ || close_wait_ || asking_close_ || close_check_) return;
    if (!view_) return quit();
    close_check_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, guint(kPageTurnLimit.count()),
        [](gpointer data) -> gboolean {
            guard("close check", [&] {
                if (auto shell = owner_of(data)) {
                    shell->close_check_ = 0;
                    shell->decide_close();
                }
            });
            return G_SOURCE_REMOVE;
        },
        new Owner{self_}, drop_owner);
    webkit_web_view_evaluate_javascript(
        view_, "0", -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            guard("close check", [&] {
                GError* error = nullptr;
                if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
                    g_object_unref(v);
                if (error) g_error_free(error);
                auto shell = owner_of(data);
                if (!shell || !shell->close_check_) return;
                g_source_remove(shell->close_check_);
                shell->close_check_ = 0;
                shell->decide_close();
            });
            drop_owner(data);
        },
        new Owner{self_});
}

// Quits when nothing runs; else asks first.
void WindowShell::decide_close() {
    if (closing_ || close_wait_ || asking_close_) return;
    const bool indexing = active_jobs(*state().jobs) > 0;
    if (!indexing && files_being_written == 0) return quit();
    asking_close_ = true;
    Json args = {{"message", indexing ? "Indexing is still running — quit anyway?"
                                      : "A backup, restore or PDF export is still being written — quit once it has "
                                        "finished?"}};
    message_box(args, true, [this](std::expected<std::string, std::string> a) {
        asking_close_ = false;
        if (!a || *a != "true") return;
        cancel_jobs_then_quit();
    });
}

// Cancels every active job and quits once none is active (or the limit has
// passed) and no backup, restore or PDF export is still being written,
// looking again every 20 ms: the loop goes on meanwhile.
void WindowShell::cancel_jobs_then_quit() {
    auto& mgr = *state().jobs;
    {
        std::lock_guard lk(mgr.mu);
        for (auto& [id, e] : mgr.jobs)
            if (is_active(e.job.status)) e.cancel->store(true);
    }
    close_deadline_ = std::chrono::steady_clock::now() + kCloseWaitLimit;
    close_wait_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, 20,
        [](gpointer data) -> gboolean {
            gboolean again = G_SOURCE_REMOVE;
            guard("close wait", [&] {
                auto shell = owner_of(data);
                if (!shell) return;
                if ((active_jobs(*shell->state().jobs) > 0 && std::chrono::steady_clock::now() < shell->close_deadline_) ||
                    files_being_written > 0) {
                    again = G_SOURCE_CONTINUE;
                    return;
                }
                shell->close_wait_ = 0;
                shell->quit();
            }, [&](std::string_view) {
                if (auto shell = owner_of(data)) {
                    shell->close_wait_ = 0;
                    shell->quit();
                }
            });
            return again;
        },
        new Owner{self_}, drop_owner);
}

void WindowShell::quit() {
    if (!window_) return;
    closing_ = true;
    GtkWidget* w = window_;
    window_ = nullptr;
    view_ = nullptr;
    gtk_widget_destroy(w);
}

}  // namespace tomeva::app
