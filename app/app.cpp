#include "app.hpp"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unistd.h>

#include "config.hpp"
#include "jobs/app_state.hpp"
#include "startup.hpp"
#include "support/error.hpp"
#include "support/file_lock.hpp"
#include "support/guard.hpp"
#include "support/shell.hpp"
#include "support/sqlite.hpp"
#include "window.hpp"
#include "window_probe.hpp"

namespace tomeva::app {

namespace {

[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    _exit(status);
}

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    end_process(101);
}

struct ContextJob {
    std::optional<AppContext> context;
};

void* build_context_thread(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->context = build_app_context(embedded_assets());
    } catch (...) {
        job->context.reset();
    }
    return nullptr;
}

AppContext build_context_on_own_thread() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_context_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal("unable to create thread with 8MiB stack: " + os_error_text(rc));
    pthread_setname_np(thread, "app_context");
    pthread_join(thread, nullptr);
    if (!job.context) fatal("The generated application context failed during its creation");
    return std::move(*job.context);
}

// Holds the data folder's instance lock for the life of the process. When
// another program holds it, shows "Tomeva is already running." and exits 0
// before anything reads or writes the data.
void hold_instance_lock() {
    static FileLock held;
    auto dir = system_app_data_dir();
    std::error_code ec;
    if (!dir || (std::filesystem::create_directories(*dir, ec), ec)) return;  // the commands report the folder
    auto lock = try_lock_file(*dir / "instance.lock");
    if (!lock) return;
    if (lock->held()) {
        held = std::move(*lock);
        return;
    }
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                            "Tomeva is already running.");
    gtk_window_set_title(GTK_WINDOW(box), std::string(kProductName).c_str());
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    end_process(0);
}

}  // namespace

void run(int argc, char** argv) {
    bool automation = false;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation") automation = true;

    // Every later SQLite connection gets vec0; a failure shows only when a
    // vector table is used.
    (void)db::register_vec_extension(db::default_vec_extension_path());

    // The test build's probe reaches every guarded place.
    if (window_probe()) set_guard_probe([](std::string_view where) { window_probe()->at_boundary(where); });

    SharedState state = make_shared_state();

    static std::optional<AppContext> context;
    context = build_context_on_own_thread();

    int gargc = 1;
    char* gargv0 = argv[0];
    char** gargv = &gargv0;
    if (!gtk_init_check(&gargc, &gargv)) fatal("error while running the application: cannot open the display");
    hold_instance_lock();

    static std::shared_ptr<WindowShell> shell;
    shell = std::make_shared<WindowShell>(std::move(state), *context, automation);
    finish_restore_at_start(shell);
    shell->create_window(shell);
    // The setup hook runs once the loop is ready, after the window exists.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer) -> gboolean {
            guard("setup", [] { setup_app(shell); });
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
    gtk_main();
    shell->shutdown();
    // Running jobs, pulls and answers end with the process.
    end_process(0);
}

}  // namespace tomeva::app
