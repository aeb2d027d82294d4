/*
 * Keeps one in-memory gate per data folder, through which writers and a restore of this process
 * exclude each other. A writer's pass raises the gate's counts on admission; its destructor lowers
 * them and wakes a waiting restore. A restore's hold sets a flag that refuses new passes until the
 * hold is destroyed. The restore journal on disk adds what the counts cannot tell: that a restore
 * was left unfinished, whichever process ran it.
 */
#include "library/data_gate.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <utility>

#include "library/library.hpp"

namespace tomeva {

namespace fs = std::filesystem;

struct DataGate {
    std::mutex mu;
    std::condition_variable cv;
    int commands = 0;  // backups included
    // A multiset, because several commands may run under one name and each pass takes out just one
    // entry.
    std::multiset<std::string> running;  // what the admitted commands are
    int jobs = 0;
    int backups = 0;
    bool restoring = false;
    bool unfinished = false;
};

namespace {

std::shared_ptr<DataGate> gate_of(const fs::path& data_dir) {
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<DataGate>> gates;
    std::error_code ec;
    // Resolves links and dots so that different spellings of one folder share a gate; it also
    // works when the end of the path does not exist yet.
    fs::path key = fs::weakly_canonical(data_dir, ec);
    if (ec) key = data_dir.lexically_normal();
    std::lock_guard lk(mu);
    auto& g = gates[key.string()];
    if (!g) g = std::make_shared<DataGate>();
    return g;
}

// Only a regular file is a journal (the start names anything else there).
bool journal_present(const fs::path& data_dir) {
    struct stat st {};
    // lstat does not follow a link, so a symbolic link of this name is no journal even if it leads
    // to a regular file.
    return ::lstat(restore_journal_path(data_dir).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

fs::path restore_journal_path(const fs::path& data_dir) { return data_dir / ".restore.journal"; }

// Moving the shared pointer empties the source, whose destructor then returns early: one admission
// is counted down once.
DataWritePass::DataWritePass(DataWritePass&& o) noexcept
    : gate_(std::move(o.gate_)), kind_(o.kind_), what_(std::move(o.what_)) {}

DataWritePass& DataWritePass::operator=(DataWritePass&& o) noexcept {
    if (this != &o) {
        // Takes over the old admission and gives it back at the end of this block; otherwise its
        // counts would never fall.
        DataWritePass dropped(std::move(*this));
        gate_ = std::move(o.gate_);
        kind_ = o.kind_;
        what_ = std::move(o.what_);
    }
    return *this;
}

DataWritePass::~DataWritePass() {
    if (!gate_) return;
    std::lock_guard lk(gate_->mu);
    if (kind_ == DataWriter::Job) {
        --gate_->jobs;
    } else {
        --gate_->commands;
        // Erasing by iterator removes one entry; erasing by value would drop every command of that
        // name.
        if (auto it = gate_->running.find(what_); it != gate_->running.end()) gate_->running.erase(it);
    }
    if (kind_ == DataWriter::Backup) --gate_->backups;
    gate_->cv.notify_all();
}

Result<DataWritePass> admit_data_write(const fs::path& data_dir, DataWriter kind, std::string what) {
    auto gate = gate_of(data_dir);
    DataWritePass pass;
    {
        std::lock_guard lk(gate->mu);
        if (gate->unfinished) return fail(std::string(kRestoreUnfinishedMessage));
        if (gate->restoring) return fail(std::string(kRestoreRunningMessage));
        if (kind == DataWriter::Job) {
            ++gate->jobs;
        } else {
            ++gate->commands;
            gate->running.insert(what);
        }
        if (kind == DataWriter::Backup) ++gate->backups;
        // Filled in before the mutex is released, so an error return below undoes the counts
        // through the pass's destructor.
        pass.gate_ = gate;
        pass.kind_ = kind;
        pass.what_ = std::move(what);
    }
    // A restore of another process holds the lock through its commit. A
    // folder where the lock cannot be made (read-only) has no such restore.
    auto lock = lock_data_folder(data_dir);
    TOMEVA_TRY_VOID(check_no_unfinished_restore(data_dir));
    return pass;
}

Status check_no_backup(const fs::path& data_dir) {
    auto gate = gate_of(data_dir);
    std::lock_guard lk(gate->mu);
    if (gate->backups > 0) return fail(std::string(kBackupRunningMessage));
    return {};
}

Status check_no_unfinished_restore(const fs::path& data_dir) {
    if (journal_present(data_dir)) return fail(std::string(kRestoreUnfinishedMessage));
    return {};
}

RestoreHold::RestoreHold(RestoreHold&& o) noexcept : gate_(std::move(o.gate_)), closed_(o.closed_) {}

RestoreHold& RestoreHold::operator=(RestoreHold&& o) noexcept {
    if (this != &o) {
        RestoreHold dropped(std::move(*this));
        gate_ = std::move(o.gate_);
        closed_ = o.closed_;
    }
    return *this;
}

RestoreHold::~RestoreHold() {
    if (!gate_) return;
    std::lock_guard lk(gate_->mu);
    gate_->restoring = false;
    // A plain assignment: a later restore whose hold ends without keep_closed() opens the folder
    // again.
    gate_->unfinished = closed_;
}

Result<RestoreHold> hold_for_restore(const fs::path& data_dir, std::chrono::milliseconds wait) {
    auto gate = gate_of(data_dir);
    std::unique_lock lk(gate->mu);
    if (gate->restoring) return fail("Another restore of this data folder is running");
    if (gate->jobs > 0) return fail("Cannot restore while books are being indexed");
    // Set before the wait, which releases the mutex: new writers are refused meanwhile, so the
    // count can only fall.
    gate->restoring = true;
    if (!gate->cv.wait_for(lk, wait, [&] { return gate->commands == 0; })) {
        gate->restoring = false;
        std::string names;
        // upper_bound skips the equal names, so {"a backup", "a change", "a change"} reads "a
        // backup, a change (2 of them)".
        for (auto it = gate->running.begin(); it != gate->running.end(); it = gate->running.upper_bound(*it)) {
            const size_t count = gate->running.count(*it);
            if (!names.empty()) names += ", ";
            names += *it + (count > 1 ? " (" + std::to_string(count) + " of them)" : "");
        }
        const bool one = gate->commands == 1;
        return fail("Cannot restore while " + names + (one ? " is" : " are") + " still running; try again when " +
                    (one ? "it has" : "they have") + " finished.");
    }
    RestoreHold hold;
    hold.gate_ = gate;
    return hold;
}

}  // namespace tomeva
