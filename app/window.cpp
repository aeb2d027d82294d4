#include "window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "commands/dispatch.hpp"
#include "jobs/job_manager.hpp"
#include "page_scripts.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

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
        fn();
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

// Synchronous commands run here in arrival order, off the GTK main thread;
// task commands only start here.
class CommandThread {
public:
    CommandThread() : thread_([this] { loop(); }) {}
    ~CommandThread() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.detach();
    }
    void push(std::function<void()> fn) {
        {
            std::lock_guard lk(mu_);
            queue_.push_back(std::move(fn));
        }
        cv_.notify_one();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
                if (queue_.empty()) return;
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            fn();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::thread thread_;
};

// ---- opener --------------------------------------------------------------------

std::expected<void, std::string> open_with_system(const std::string& uri) {
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return {};
    std::string text = err ? err->message : "cannot open " + uri;
    if (err) g_error_free(err);
    return std::unexpected(text);
}

// ---- GTK callbacks -------------------------------------------------------------

namespace {

struct ReplyState {
    WebKitScriptMessageReply* reply;
    JSCContext* ctx;
    bool used = false;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* shell = static_cast<WindowShell*>(data);
    auto state = std::make_shared<ReplyState>(ReplyState{webkit_script_message_reply_ref(reply),
                                                         JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
    // Answers once, on the main thread, whichever thread gives the answer.
    auto answer = [state](std::expected<std::string, std::string> a) {
        post_main([state, a = std::move(a)] {
            if (state->used) return;
            state->used = true;
            if (a) {
                JSCValue* v = jsc_value_new_from_json(state->ctx, a->c_str());
                if (!v) v = jsc_value_new_null(state->ctx);
                webkit_script_message_reply_return_value(state->reply, v);
                g_object_unref(v);
            } else {
                webkit_script_message_reply_return_error_message(state->reply, a.error().c_str());
            }
            webkit_script_message_reply_unref(state->reply);
            g_object_unref(state->ctx);
        });
    };
    std::string message;
    if (jsc_value_is_string(value)) {
        gchar* s = jsc_value_to_string(value);
        message = s;
        g_free(s);
    }
    shell->on_invoke(message, std::move(answer));
    return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<WindowShell*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = serve_asset(*shell->context().assets, path && *path ? path : "/", shell->context().csp);
    if (!served) {
        GError* err = g_error_new_literal(g_quark_from_static_string("tomeva-assets"), 404, served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    gsize size = served->bytes.size();
    GBytes* bytes = g_bytes_new(served->bytes.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gint64(size));
    webkit_uri_scheme_response_set_content_type(resp, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Top-level navigation stays on the app's own scheme; outside web, mail and
// phone addresses reached by a click go to the system's handler instead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* shell = static_cast<WindowShell*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw ? raw : "";
    std::string scheme = uri_scheme(uri);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (scheme == kScheme || uri == "about:blank")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_is_user_gesture(action) && check_open_url(shell->context().grants, uri)) {
        if (auto r = open_with_system(uri); !r) eprintln("[opener] {}", r.error());
    }
    return TRUE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    return static_cast<WindowShell*>(data)->on_close_request() ? FALSE : TRUE;
}

void on_view_close(WebKitWebView*, gpointer data) { static_cast<WindowShell*>(data)->quit(); }

void on_destroy(GtkWidget*, gpointer) { gtk_main_quit(); }

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<WindowShell*>(data)->view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "tomeva");
    webkit_application_info_set_version(info, 1, 0, 2);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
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

WindowShell::~WindowShell() = default;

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
    webkit_web_context_register_uri_scheme(web, std::string(kScheme).c_str(), on_scheme_request, this, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kScheme).c_str());
    if (automation_) {
        webkit_web_context_set_automation_allowed(web, TRUE);
        g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    add_script(ucm, kBridgeScript);
    add_script(ucm, kOpenerScript);
    add_script(ucm, kDialogScript);
    g_signal_connect(ucm, "script-message-with-reply-received::tomeva", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tomeva", nullptr);

    WebKitSettings* settings = webkit_settings_new();
    // Screenshots of an automated session need the compositor.
    if (!automation_) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm,
                                         "settings", settings, "is-controlled-by-automation", automation_ ? TRUE : FALSE,
                                         nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);

    const WindowConfig& w = ctx_.window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), int(w.width), int(w.height));
    GdkGeometry hints{};
    hints.min_width = int(w.min_width);
    hints.min_height = int(w.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (w.centered) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(ctx_.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                               nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    webkit_web_view_load_uri(view_, start_url(w).c_str());
}

void WindowShell::on_invoke(const std::string& message, Reply reply) {
    auto parsed = json::parse(message);
    const json::Value* cmd = parsed ? parsed->find("cmd") : nullptr;
    if (!parsed || parsed->kind != json::Kind::Object || !cmd || cmd->kind != json::Kind::String) {
        reply(std::unexpected(std::string("invalid invocation")));
        return;
    }
    std::string name = cmd->text;
    json::Value args;
    if (const json::Value* a = parsed->find("args")) args = *a;
    if (is_builtin_command(name)) {
        run_builtin(name, json::to_json(args), std::move(reply));
        return;
    }
    auto self = self_.lock();
    commands_->push([self, name, args = std::move(args), reply]() mutable {
        if (!command_table().dispatch(self, name, std::move(args), reply))
            reply(std::unexpected(command_not_found(name)));
    });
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

struct DialogState {
    std::function<void(int)> done;
};

void on_native_response(GtkNativeDialog* dialog, int response, gpointer data) {
    auto* st = static_cast<DialogState*>(data);
    st->done(response);
    delete st;
    g_object_unref(dialog);
}

void on_message_response(GtkDialog* dialog, int response, gpointer data) {
    auto* st = static_cast<DialogState*>(data);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    st->done(response);
    delete st;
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
    auto* st = new DialogState{[chooser, multiple, reply](int response) {
        if (response != GTK_RESPONSE_ACCEPT) return reply("null");
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        Json paths = Json::array();
        for (GSList* l = files; l; l = l->next) {
            paths.push_back(static_cast<char*>(l->data));
            g_free(l->data);
        }
        g_slist_free(files);
        if (paths.empty()) return reply("null");
        reply(json::to_compact(multiple ? paths : paths[0]));
    }};
    g_signal_connect(dialog, "response", G_CALLBACK(on_native_response), st);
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
    auto* st = new DialogState{[confirm, reply](int response) {
        if (confirm) reply(response == GTK_RESPONSE_OK ? "true" : "false");
        else reply("null");
    }};
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), st);
    gtk_widget_show(dialog);
}

bool WindowShell::on_close_request() {
    if (closing_) return true;
    size_t active = 0;
    {
        auto& mgr = *state().jobs;
        std::lock_guard lk(mgr.mu);
        for (const auto& [id, e] : mgr.jobs) active += is_active(e.job.status) ? 1 : 0;
    }
    if (active == 0) {
        closing_ = true;
        return true;
    }
    if (asking_close_) return false;
    asking_close_ = true;
    Json args = {{"message", "Indexing is still running — quit anyway?"}};
    message_box(args, true, [this](std::expected<std::string, std::string> a) {
        asking_close_ = false;
        if (!a || *a != "true") return;
        cancel_jobs_and_wait();
        quit();
    });
    return false;
}

void WindowShell::cancel_jobs_and_wait() {
    auto& mgr = *state().jobs;
    {
        std::lock_guard lk(mgr.mu);
        for (auto& [id, e] : mgr.jobs)
            if (is_active(e.job.status)) e.cancel->store(true);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard lk(mgr.mu);
            bool any = false;
            for (const auto& [id, e] : mgr.jobs) any = any || is_active(e.job.status);
            if (!any) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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
