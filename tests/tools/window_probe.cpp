// The window's probe in its test build: faults armed at named boundaries
// (thrown, or a hold the test releases), and a main-loop heartbeat every
// 10 ms that keeps the longest gap between two beats.
//
// Commands: probe_arm {boundary, hold?, sleepMs?, passes?} arms the next pass
// (or the next `passes` passes) through that boundary: with `hold` each waits
// there until probe_release {boundary}, with `sleepMs` at most that long (or
// until released), else it throws; probe_reached {boundary, passes?} answers
// once that many passes (1 by default) have come to the boundary since it was
// armed; probe_heartbeat answers {longestMs, beats, over50Ms} (the longest
// gap, the beats and the gaps over 50 ms) since the last call;
// probe_slow_stop {hold? | ms} makes every later index job, once cancelled,
// stop only when the boundary "job stop" is released (or after ms), as a long
// store statement would; probe_close asks the window to close as the window
// manager's close button does; probe_pid answers the process id.
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "jobs/job_manager.hpp"
#include "window.hpp"
#include "window_probe.hpp"

namespace tomeva::app {

namespace {

using Clock = std::chrono::steady_clock;

class TestProbe : public WindowProbe {
public:
    void at_boundary(std::string_view boundary) override {
        std::unique_lock lk(mu_);
        auto it = armed_.find(boundary);
        if (it == armed_.end() || it->second.passes <= 0) return;
        auto arm = it->second.state;
        --it->second.passes;
        ++arm->reached;
        auto ready = take_reached(*arm);
        lk.unlock();
        for (auto& [answer, reply] : ready) reply(std::move(answer));
        if (!arm->hold && arm->sleep_ms <= 0) throw std::runtime_error("injected fault at " + std::string(boundary));
        lk.lock();
        if (arm->hold) released_.wait(lk, [&] { return arm->released; });
        else released_.wait_for(lk, std::chrono::milliseconds(arm->sleep_ms), [&] { return arm->released; });
    }

    bool run_command(const ShellHandle& shell, const std::string& name, json::Value& payload,
                     const Responder& reply) override {
        if (name == "probe_arm" || name == "probe_release" || name == "probe_reached") {
            const json::Value* b = payload.find("boundary");
            if (!b || b->kind != json::Kind::String) {
                reply(std::unexpected(name + " needs a boundary"));
                return true;
            }
            const json::Value* passes_v = payload.find("passes");
            const long passes = passes_v && passes_v->kind == json::Kind::UInt ? long(passes_v->uint) : 1;
            Replies ready;
            if (name == "probe_reached") {
                {
                    std::lock_guard lk(mu_);
                    auto it = armed_.find(b->text);
                    if (it == armed_.end()) {
                        ready.push_back({std::unexpected("probe_reached: " + b->text + " is not armed"), reply});
                    } else {
                        auto& arm = *it->second.state;
                        arm.waiting.push_back({passes, reply});
                        ready = take_reached(arm);
                    }
                }
                send(ready);
                return true;
            }
            // An arm lets go of the boundary's earlier hold first, as a release does.
            std::shared_ptr<Arm> arm;
            if (name == "probe_arm") {
                const json::Value* ms = payload.find("sleepMs");
                const json::Value* hold = payload.find("hold");
                arm = std::make_shared<Arm>();
                arm->hold = hold && hold->kind == json::Kind::Bool && hold->boolean;
                arm->sleep_ms = ms && ms->kind == json::Kind::UInt ? long(ms->uint) : 0;
            }
            {
                std::lock_guard lk(mu_);
                ready = release_locked(b->text);
                if (arm) armed_[b->text] = Armed{arm, passes};
            }
            released_.notify_all();
            send(ready);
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
            const json::Value* hold = payload.find("hold");
            auto arm = std::make_shared<Arm>();
            arm->hold = hold && hold->kind == json::Kind::Bool && hold->boolean;
            arm->sleep_ms = ms && ms->kind == json::Kind::UInt ? long(ms->uint) : 0;
            Replies dropped;
            {
                std::lock_guard lk(mu_);
                dropped = release_locked(kJobStop);
                armed_[std::string(kJobStop)] = Armed{arm, std::numeric_limits<long>::max()};
            }
            released_.notify_all();
            send(dropped);
            auto& mgr = *shell->state().jobs;
            std::lock_guard lk(mgr.mu);
            mgr.pipeline = [inner = mgr.pipeline, this](
                               const ShellHandle& app, const std::string& job_id, const std::string& pdf_path,
                               const std::string& store_path, const std::string& ollama_url,
                               const std::string& embed_model, const std::filesystem::path& models_dir, bool use_ocr,
                               const CancelFlag& cancel, const CommitStore& commit_store) {
                auto r = inner(app, job_id, pdf_path, store_path, ollama_url, embed_model, models_dir, use_ocr,
                               cancel, commit_store);
                if (cancel && cancel->load()) at_boundary(kJobStop);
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

    static constexpr std::string_view kJobStop = "job stop";

    // One arming of a boundary: its passes share it until the next arming.
    struct Arm {
        bool hold = false;
        long sleep_ms = 0;
        bool released = false;
        long reached = 0;
        std::vector<std::pair<long, Responder>> waiting;  // probe_reached calls: passes wanted, answer
    };
    struct Armed {
        std::shared_ptr<Arm> state;
        long passes;  // the passes through the boundary it still holds
    };

    using Replies = std::vector<std::pair<Answer, Responder>>;
    static void send(Replies& replies) {
        for (auto& [answer, reply] : replies) reply(std::move(answer));
    }
    // The probe_reached calls that the passes so far satisfy, with their
    // answers, to be sent once mu_ is let go (mu_ held).
    static Replies take_reached(Arm& arm) {
        Replies out;
        std::erase_if(arm.waiting, [&](const auto& w) {
            if (arm.reached < w.first) return false;
            out.push_back({Answer("null"), w.second});
            return true;
        });
        return out;
    }
    // Lets the held passes of that boundary go on and disarms it; answers
    // what waits for its passes (mu_ held; notify after).
    Replies release_locked(std::string_view boundary) {
        Replies out;
        auto it = armed_.find(boundary);
        if (it == armed_.end()) return out;
        it->second.state->released = true;
        for (auto& w : it->second.state->waiting)
            out.push_back({std::unexpected("probe: " + std::string(boundary) + " released"), w.second});
        it->second.state->waiting.clear();
        armed_.erase(it);
        return out;
    }

    GtkWidget* window_ = nullptr;
    std::mutex mu_;
    std::condition_variable released_;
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
