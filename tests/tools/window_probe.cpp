// The window's probe in its test build: faults armed at named boundaries
// (thrown, or a sleep), and a main-loop heartbeat every 10 ms that keeps the
// longest gap between two beats.
//
// Commands: probe_arm {boundary, sleepMs?, passes?} arms the next pass (or
// the next `passes` passes) through that boundary; probe_heartbeat answers
// {longestMs, beats, over50Ms} (the longest gap, the beats and the gaps over
// 50 ms) since the last call;
// probe_slow_stop {ms} makes every later index job take that long to stop
// once cancelled (as a long store statement would); probe_close asks the
// window to close as the window manager's close button does; probe_pid
// answers the process id.
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "jobs/job_manager.hpp"
#include "window.hpp"
#include "window_probe.hpp"

namespace tomeva::app {

namespace {

using Clock = std::chrono::steady_clock;

class TestProbe : public WindowProbe {
public:
    void at_boundary(std::string_view boundary) override {
        long sleep_ms = -1;
        {
            std::lock_guard lk(mu_);
            auto it = armed_.find(boundary);
            if (it == armed_.end()) return;
            sleep_ms = it->second.sleep_ms;
            if (--it->second.passes <= 0) armed_.erase(it);
        }
        if (sleep_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
            return;
        }
        throw std::runtime_error("injected fault at " + std::string(boundary));
    }

    bool run_command(const ShellHandle& shell, const std::string& name, json::Value& payload,
                     const Responder& reply) override {
        if (name == "probe_arm") {
            const json::Value* b = payload.find("boundary");
            const json::Value* ms = payload.find("sleepMs");
            const json::Value* passes = payload.find("passes");
            if (!b || b->kind != json::Kind::String) {
                reply(std::unexpected(std::string("probe_arm needs a boundary")));
                return true;
            }
            long sleep_ms = ms && ms->kind == json::Kind::UInt ? long(ms->uint) : 0;
            {
                std::lock_guard lk(mu_);
                armed_[b->text] = Armed{sleep_ms, passes && passes->kind == json::Kind::UInt ? long(passes->uint) : 1};
            }
            reply("null");
            return true;
        }
        if (name == "probe_heartbeat") {
            json::Json out = json::Json::object();
            {
                std::lock_guard lk(mu_);
                out["longestMs"] = double(longest_.count()) / 1000.0;
                out["beats"] = beats_;
                out["over50Ms"] = over_50_;
                longest_ = {};
                beats_ = 0;
                over_50_ = 0;
            }
            reply(json::to_compact(out));
            return true;
        }
        if (name == "probe_slow_stop") {
            const json::Value* ms = payload.find("ms");
            auto stop = std::chrono::milliseconds(ms && ms->kind == json::Kind::UInt ? long(ms->uint) : 0);
            auto& mgr = *shell->state().jobs;
            std::lock_guard lk(mgr.mu);
            mgr.pipeline = [inner = mgr.pipeline, stop](
                               const ShellHandle& app, const std::string& job_id, const std::string& pdf_path,
                               const std::string& store_path, const std::string& ollama_url,
                               const std::string& embed_model, const std::filesystem::path& models_dir, bool use_ocr,
                               const CancelFlag& cancel, const CommitStore& commit_store) {
                auto r = inner(app, job_id, pdf_path, store_path, ollama_url, embed_model, models_dir, use_ocr,
                               cancel, commit_store);
                if (cancel && cancel->load()) std::this_thread::sleep_for(stop);
                return r;
            };
            reply("null");
            return true;
        }
        if (name == "probe_close") {
            post_main([w = window_] {
                if (w) gtk_window_close(GTK_WINDOW(w));
            });
            reply("null");
            return true;
        }
        if (name == "probe_pid") {
            reply(std::to_string(::getpid()));
            return true;
        }
        return false;
    }

    void window_created(GtkWidget* window) override {
        window_ = window;
        g_timeout_add_full(G_PRIORITY_DEFAULT, 10, beat, this, nullptr);
    }

private:
    static gboolean beat(gpointer data) {
        auto* self = static_cast<TestProbe*>(data);
        auto now = Clock::now();
        std::lock_guard lk(self->mu_);
        if (self->last_ != Clock::time_point{}) {
            auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - self->last_);
            self->longest_ = std::max(self->longest_, gap);
            if (gap > std::chrono::milliseconds(50)) ++self->over_50_;
        }
        self->last_ = now;
        ++self->beats_;
        return G_SOURCE_CONTINUE;
    }

    GtkWidget* window_ = nullptr;
    std::mutex mu_;
    struct Armed {
        long sleep_ms;
        long passes;  // the passes through the boundary it still holds
    };
    std::map<std::string, Armed, std::less<>> armed_;
    Clock::time_point last_{};
    std::chrono::microseconds longest_{};
    long beats_ = 0;
    long over_50_ = 0;
};

}  // namespace

WindowProbe* window_probe() {
    static TestProbe probe;
    return &probe;
}

}  // namespace tomeva::app
