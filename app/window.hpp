// The GTK window with its web view: the custom scheme that serves the
// embedded assets, the bridge to the command table, events, the built-in
// commands, dialogs, the opener and the navigation rules.
#pragma once

#include <glib-object.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config.hpp"
#include "kept_run.hpp"
#include "support/json.hpp"
#include "support/shell.hpp"

typedef struct _GtkWidget GtkWidget;
typedef union _GdkEvent GdkEvent;
typedef struct _WebKitWebView WebKitWebView;

namespace tomeva::app {

// Runs fn on the GTK main thread, in the order of the calls; callable from
// any thread.
void post_main(std::function<void()> fn);

class CommandThread;
struct MessageText;

class WindowShell : public Shell {
public:
    WindowShell(SharedState state, const AppContext& ctx, bool automation);
    ~WindowShell() override;

    std::expected<std::filesystem::path, std::string> resolve_app_data_dir() const override;
    void emit(std::string_view event, const json::Json& payload) override;

    // Creates the window "main" and starts loading the page (main thread).
    void create_window(std::shared_ptr<WindowShell> self);

    // Main-thread entry points used by the GTK callbacks.
    void on_invoke(MessageText message, std::function<void(std::expected<std::string, std::string>)> reply);
    void deliver_event(const std::string& event, const std::string& payload_json);
    bool on_close_request();
    // A close of the window that came while one of its dialogs was open: held (GDK event handler).
    bool hold_close(GdkEvent* event);
    // The page's web process ended (crashed, killed, out of memory): loads the page again.
    void on_page_process_ended(std::string_view why);
    // A page load began.
    void on_load_started();
    void quit();
    // Connects a handler whose data is a weak owner of this shell, freed with
    // the connection; disconnect_all() ends every such connection still there.
    void connect(gpointer instance, const char* signal, GCallback callback);
    // After the loop: the handlers go and the command thread is stopped and
    // joined (the command it runs ends first; queued ones are dropped).
    void shutdown();

    const AppContext& context() const { return ctx_; }
    WebKitWebView* view() const { return view_; }

    // A command's name and arguments, as a message gives them.
    struct Invocation {
        std::string name;
        json::Value args;
    };

private:
    using Reply = std::function<void(std::expected<std::string, std::string>)>;
    class ParseJob;
    void on_message_part(MessageText message, Reply reply);
    void settle(uint64_t ticket, std::expected<Invocation, std::string> inv, Reply reply);
    void route(std::string name, json::Value args, Reply reply);
    void run_builtin(const std::string& name, const json::Json& args, Reply reply);
    void open_file_dialog(const json::Json& options, bool save, Reply reply);
    void message_box(const json::Json& args, bool confirm, Reply reply);
    void cancel_jobs_then_quit();
    void request_close();
    void decide_close();
    void dialog_closed();
    void disconnect_all();

    struct Connection {
        GWeakRef* instance;
        gulong id;
    };

    const AppContext& ctx_;
    bool automation_;
    std::weak_ptr<WindowShell> self_;
    std::unique_ptr<CommandThread> commands_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::map<long, std::string> listeners_;  // id -> event (main thread)
    long next_listener_ = 1;
    bool closing_ = false;
    bool asking_close_ = false;
    guint close_wait_ = 0;  // the source that quits once the cancelled jobs stopped
    guint close_check_ = 0;  // the limit of the page's turn before a close is decided
    int dialogs_open_ = 0;   // file dialogs and message boxes on show
    bool close_held_ = false;
    std::chrono::steady_clock::time_point close_deadline_;
    std::vector<Connection> connections_;  // main thread
    // What the page kept of this run (main thread); a load for the page
    // whose process ended recalls it.
    KeptRun kept_;
    bool recalling_ = false;

    // Main thread: the long messages being put together, by id; and the
    // calls parsed but not yet routed, by ticket, routed in ticket order.
    struct Parts {
        size_t count;
        size_t next;
        std::unique_ptr<MessageText> text;
    };
    std::map<unsigned long long, Parts> parts_;
    struct Settled {
        std::expected<Invocation, std::string> inv;
        Reply reply;
    };
    std::map<uint64_t, Settled> settled_;
    uint64_t next_ticket_ = 0;
    uint64_t next_routed_ = 0;
};

// Opens a URL or file URI with the system's default handler; error text on failure.
std::expected<void, std::string> open_with_system(const std::string& uri);

}  // namespace tomeva::app
