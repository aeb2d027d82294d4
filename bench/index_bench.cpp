// Whole index runs against a fake model server that serves one request at a
// time and sleeps a set time per request: the desktop pipeline beside the
// tomeva_index program, each run a child process pinned to one core while
// the server runs in this process on the other cores.
//   index_bench [--pdf FILE]... [--delay-ms N]... [--width N] [--core N]
//               [--ocr-pdf FILE] [--ocr-first N] [--ocr-pages N] [--ocr-dpi N] [--no-ocr]
//               [--repeat N] [--cancel-ms N]...
// Defaults: the R reference manual, the two-column rulebook sample and
// lshort; 20 ms and 0 ms per request; 768 floats; the child on the last core
// of the starting affinity. Each run is made N times (default 1) and the one
// of least wall time is shown, followed by every wall time: other work on
// the machine only ever adds time.
// Per run: wall time (fork to reaping), the server's busy time (requests
// holding its one lock), their ratio, the child's user+sys CPU, peak RSS,
// embed requests, chunks, pages, and involuntary context switches (other
// work taking the child's core).
// An OCR job (the desktop pipeline over 10 scanned pages of lshort at
// 300 dpi, on every core) gives pages/s, of the whole job and of its OCR
// stage (engine load included).
// Ends with status 1 when a run failed; a target missed is only shown.
// Targets (the manual): at 20 ms, wall at most 1.10x the server's busy time;
// at 0 ms, under 3 s wall; peak memory under 400 MB.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extract/extractor.hpp"
#include "index/index_pipeline.hpp"
#include "jobs/app_state.hpp"
#include "kit/args.hpp"
#include "kit/fake_ollama.hpp"
#include "kit/image_fixture.hpp"
#include "kit/kit.hpp"
#include "support/sqlite.hpp"

using namespace tomeva;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kChildFlag = "--child-desktop";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool is_cancelled_kind(const PipelineError& e) { return e.kind == ErrorKind::Cancelled; }

// The child side: one desktop pipeline run, its outcome on standard output.
//   index_bench --child-desktop PDF STORE URL DATA_DIR [MODELS_DIR|-] [CANCEL_MS]
// (a models folder makes it an OCR job; CANCEL_MS cancels the run that long
// after its start and reports how long the run took to end).
int child_desktop(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "child: missing arguments\n");
        return 2;
    }
    const std::string pdf = argv[2], store = argv[3], url = argv[4];
    const fs::path data = argv[5];
    const bool ocr = argc > 6 && std::string(argv[6]) != "-";
    const fs::path models = ocr ? fs::path(argv[6]) : data / "models";
    const long cancel_ms = argc > 7 ? std::strtol(argv[7], nullptr, 10) : -1;
    if (auto r = db::register_vec_extension(testkit::bin_dir() / "vec0.so"); !r) {
        std::fprintf(stderr, "cannot load the vector extension: %s\n", r.error().full().c_str());
        return 1;
    }
    // The OCR stage: from its first event to the first event of a later stage.
    std::mutex mu;
    std::optional<Clock::time_point> ocr_start, ocr_end;
    uint64_t events = 0;
    auto sink = [&](std::string_view event, const json::Json& payload) {
        std::lock_guard lk(mu);
        ++events;
        if (event != "job_progress") return;
        const std::string stage = payload.value("stage", "");
        if (stage == "ocr" && !ocr_start) ocr_start = Clock::now();
        if (stage != "ocr" && stage != "extract" && ocr_start && !ocr_end) ocr_end = Clock::now();
    };
    auto shell = std::make_shared<HeadlessShell>(data, sink);
    auto cancel = make_cancel_flag();
    std::optional<Clock::time_point> cancelled_at;
    std::thread canceller;
    if (cancel_ms >= 0)
        canceller = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(cancel_ms));
            std::lock_guard lk(mu);
            cancelled_at = Clock::now();
            cancel->store(true);
        });
    auto result = run_index_pipeline(shell, "bench", pdf, store, url, "nomic-embed-text", models, ocr, cancel);
    const auto ended = Clock::now();
    if (canceller.joinable()) canceller.join();
    if (cancel_ms >= 0) {
        std::lock_guard lk(mu);
        if (!result && is_cancelled_kind(result.error()) && cancelled_at && *cancelled_at <= ended)
            std::printf("cancel_latency %.6f\n", seconds(ended - *cancelled_at));
        else
            std::printf("not_cancelled\n");
        return 0;
    }
    if (!result) {
        std::fprintf(stderr, "index run failed: %s\n", result.error().full().c_str());
        return 1;
    }
    std::lock_guard lk(mu);
    std::printf("chunks %llu\nevents %llu\n", (unsigned long long)*result, (unsigned long long)events);
    if (ocr_start && ocr_end) std::printf("ocr_seconds %.6f\n", seconds(*ocr_end - *ocr_start));
    return 0;
}

struct ChildRun {
    int status = -1;  // exit status, or -1 when it did not exit normally
    double wall = 0, cpu = 0;
    double peak_mb = 0;
    long preempted = 0;  // involuntary context switches: other work on its core
    std::string out, err;
};

// Runs argv as a child process, pinned to `cpus` (empty: as this process),
// output kept in files of `dir`.
ChildRun run_child(const std::vector<std::string>& args, const std::vector<int>& cpus, const fs::path& dir) {
    ChildRun run;
    const fs::path out_path = dir / "child.out", err_path = dir / "child.err";
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0 || err_fd < 0) {
        run.err = "cannot create the child's output files";
        return run;
    }
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        if (!cpus.empty() && ::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    if (pid < 0) {
        run.err = "fork failed";
        return run;
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.wall = seconds(Clock::now() - start);
    run.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.peak_mb = double(usage.ru_maxrss) / 1024.0;
    run.preempted = usage.ru_nivcsw;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (WIFSIGNALED(status)) run.err = fmt::format("killed by signal {}\n", WTERMSIG(status));
    run.out = testkit::read_all(out_path);
    run.err += testkit::read_all(err_path);
    return run;
}

// The number after `key` in text, or nullopt.
std::optional<double> number_after(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return std::nullopt;
    const char* p = text.c_str() + at + key.size();
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p) return std::nullopt;
    return v;
}

// The last non-empty line of a child's standard error, for a failed run.
std::string last_line(const std::string& text) {
    size_t end = text.find_last_not_of("\r\n ");
    if (end == std::string::npos) return "(no output)";
    size_t start = text.find_last_of("\r\n", end);
    std::string line = text.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
    if (line.size() > 200) line = line.substr(0, 200) + "…";
    return line;
}

struct Options {
    std::vector<std::string> pdfs;
    std::vector<double> delays_ms;
    size_t width = 768;
    int core = -1;
    std::string ocr_pdf = "/usr/share/doc/texlive-doc/latex/lshort-english/lshort.pdf";
    int ocr_first = 20, ocr_pages = 10, ocr_dpi = 300;
    bool ocr = true;
    int repeat = 1;
    std::vector<long> cancel_ms;  // cancel points of the desktop run of the first book at 20 ms
};

constexpr const char* kUsage =
    "usage: index_bench [--pdf FILE]... [--delay-ms N]... [--width N] [--core N]\n"
    "         [--ocr-pdf FILE] [--ocr-first N] [--ocr-pages N] [--ocr-dpi N] [--no-ocr]\n"
    "         [--repeat N] [--cancel-ms N]...";

Options parse(int argc, char** argv) {
    Options o;
    testkit::Args args(argc, argv, kUsage);
    while (!args.done()) {
        const std::string a = args.next();
        auto count = [&] { return args.count(args.value(a), a); };
        if (a == "--pdf") o.pdfs.push_back(args.value(a));
        else if (a == "--delay-ms") o.delays_ms.push_back(args.number(args.value(a), a));
        else if (a == "--width") o.width = count();
        else if (a == "--core") o.core = int(count());
        else if (a == "--ocr-pdf") o.ocr_pdf = args.value(a);
        else if (a == "--ocr-first") o.ocr_first = int(count());
        else if (a == "--ocr-pages") o.ocr_pages = int(count());
        else if (a == "--ocr-dpi") o.ocr_dpi = int(count());
        else if (a == "--no-ocr") o.ocr = false;
        else if (a == "--repeat") o.repeat = std::max(1, int(count()));
        else if (a == "--cancel-ms") o.cancel_ms.push_back(long(count()));
        else args.fail("unknown option " + a);
    }
    if (o.pdfs.empty())
        o.pdfs = {"/usr/share/R/doc/manual/fullrefman.pdf", (testkit::fixture_dir() / "srd-sample.pdf").string(),
                  "/usr/share/doc/texlive-doc/latex/lshort-english/lshort.pdf"};
    if (o.delays_ms.empty()) o.delays_ms = {20, 0};
    return o;
}

std::string load_average() {
    std::string s = testkit::read_all("/proc/loadavg");
    std::string out;
    int fields = 0;
    for (char c : s) {
        if (c == ' ' && ++fields == 3) break;
        out += c;
    }
    return out;
}

struct Row {
    std::string book, run;
    double delay_ms = 0;
    ChildRun child;
    double busy = 0;
    size_t embeds = 0;
    std::optional<double> chunks;
    uint64_t pages = 0;
    std::vector<double> walls;  // of every repeat
};

void print_header() {
    fmt::print("{:<16} {:>6} {:<13} {:>8} {:>8} {:>9} {:>7} {:>8} {:>7} {:>7} {:>6} {:>8}\n", "book", "delay", "run",
               "wall s", "busy s", "wall/busy", "cpu s", "peak MB", "embeds", "chunks", "pages", "preempts");
}

void print_row(const Row& r) {
    const std::string delay = fmt::format("{:g}ms", r.delay_ms);
    if (r.child.status != 0) {
        fmt::print("{:<16} {:>6} {:<13} FAILED after {:.2f} s: {}\n", r.book, delay, r.run, r.child.wall,
                   last_line(r.child.err));
        std::fflush(stdout);
        return;
    }
    // Against an instant server the ratio says nothing.
    const std::string ratio = r.delay_ms > 0 && r.busy > 0 ? fmt::format("{:.2f}", r.child.wall / r.busy) : "-";
    fmt::print("{:<16} {:>6} {:<13} {:>8.2f} {:>8.2f} {:>9} {:>7.2f} {:>8.1f} {:>7} {:>7} {:>6} {:>8}\n", r.book, delay,
               r.run, r.child.wall, r.busy, ratio, r.child.cpu, r.child.peak_mb, r.embeds,
               r.chunks ? fmt::format("{:.0f}", *r.chunks) : "?", r.pages, r.child.preempted);
    if (r.walls.size() > 1) {
        std::string all;
        for (double w : r.walls) all += fmt::format(" {:.2f}", w);
        fmt::print("{:<16} {:>6} {:<13} walls:{}\n", "", "", "", all);
    }
    std::fflush(stdout);
}

// One run against a fresh fake server: the desktop pipeline or the program.
Row index_run(const Options& o, const std::string& pdf, double delay_ms, bool desktop, const std::vector<int>& cpus,
              uint64_t pages) {
    Row row;
    row.book = fs::path(pdf).filename().string();
    row.run = desktop ? "desktop" : "tomeva_index";
    row.delay_ms = delay_ms;
    row.pages = pages;
    testkit::TempDir dir;
    testkit::FakeOllama fake(true);
    fake.set_embed_width(o.width);
    fake.set_serial_embed(std::chrono::microseconds(long(delay_ms * 1000)));
    const std::string store = (dir / "indexes" / "book.db").string();
    std::vector<std::string> args;
    if (desktop)
        args = {fs::read_symlink("/proc/self/exe").string(), kChildFlag, pdf, store, fake.url(), (dir / "data").string()};
    else
        args = testkit::index_program_args(pdf, store, fake.url());
    fs::create_directories(dir / "indexes");
    row.child = run_child(args, cpus, dir.path());
    row.busy = fake.busy_seconds();
    row.embeds = fake.count("/api/embed");
    row.chunks = desktop ? number_after(row.child.out, "chunks ") : number_after(row.child.out, "Done. ");
    return row;
}

// A desktop run at 20 ms per request cancelled `at_ms` after its start: how
// long it takes to end. Answers whether the run ended well.
bool cancel_run(const std::string& pdf, size_t width, long at_ms, const std::vector<int>& cpus) {
    testkit::TempDir dir;
    testkit::FakeOllama fake(true);
    fake.set_embed_width(width);
    fake.set_serial_embed(std::chrono::milliseconds(20));
    fs::create_directories(dir / "indexes");
    const std::vector<std::string> args = {fs::read_symlink("/proc/self/exe").string(), kChildFlag, pdf,
                                           (dir / "indexes" / "book.db").string(), fake.url(),
                                           (dir / "data").string(), "-", std::to_string(at_ms)};
    ChildRun run = run_child(args, cpus, dir.path());
    auto latency = number_after(run.out, "cancel_latency ");
    if (latency)
        fmt::print("cancel {} at {} ms: ended {:.0f} ms later\n", fs::path(pdf).filename().string(), at_ms,
                   *latency * 1000);
    else
        fmt::print("cancel {} at {} ms: {}\n", fs::path(pdf).filename().string(), at_ms,
                   run.status == 0 ? "finished before the cancel" : "FAILED: " + last_line(run.err));
    return run.status == 0;
}

// Answers whether the job ended well.
bool ocr_run(const Options& o, const std::vector<int>& cpus) {
    testkit::TempDir dir;
    const fs::path scan = dir / "scanned.pdf";
    const int last = o.ocr_first + o.ocr_pages - 1;
    const std::string what = fmt::format("{} pages {}-{} at {} dpi", fs::path(o.ocr_pdf).filename().string(),
                                         o.ocr_first, last, o.ocr_dpi);
    try {
        testkit::make_scanned_pdf(o.ocr_pdf, o.ocr_first, last, o.ocr_dpi, scan);
    } catch (const std::exception& e) {
        fmt::print("OCR job ({}): FAILED to make the scanned PDF: {}\n", what, e.what());
        return false;
    }
    fs::path models;
    try {
        models = testkit::install_ocr_models(dir / "models");
    } catch (const std::exception& e) {
        fmt::print("OCR job ({}): FAILED to install the OCR models: {}\n", what, e.what());
        return false;
    }
    testkit::FakeOllama fake(true);
    fake.set_embed_width(o.width);
    fake.set_serial_embed(std::chrono::microseconds(0));
    fs::create_directories(dir / "indexes");
    const std::vector<std::string> args = {fs::read_symlink("/proc/self/exe").string(), kChildFlag, scan.string(),
                                           (dir / "indexes" / "book.db").string(), fake.url(),
                                           (dir / "data").string(), models.string()};
    const ChildRun run = run_child(args, cpus, dir.path());
    if (run.status != 0) {
        fmt::print("OCR job ({}): FAILED after {:.2f} s: {}\n", what, run.wall, last_line(run.err));
        return false;
    }
    const double n = o.ocr_pages;
    const auto stage = number_after(run.out, "ocr_seconds ");
    fmt::print("OCR job ({}, {} cores): job {:.2f} s = {:.2f} pages/s; OCR stage {} = {} pages/s; cpu {:.2f} s, "
               "peak {:.1f} MB, {} embeds, {} chunks\n",
               what, cpus.size(), run.wall, n / run.wall, stage ? fmt::format("{:.2f} s", *stage) : "?",
               stage ? fmt::format("{:.2f}", n / *stage) : "?", run.cpu, run.peak_mb, fake.count("/api/embed"),
               number_after(run.out, "chunks ") ? fmt::format("{:.0f}", *number_after(run.out, "chunks ")) : "?");
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == kChildFlag) return child_desktop(argc, argv);
    const Options o = parse(argc, argv);

    // The child takes one core; this process, and so every thread of the
    // fake servers started below, the others.
    cpu_set_t start_set;
    CPU_ZERO(&start_set);
    sched_getaffinity(0, sizeof start_set, &start_set);
    std::vector<int> all;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &start_set)) all.push_back(c);
    if (all.size() < 2) {
        std::fprintf(stderr, "index_bench needs at least two cores\n");
        return 1;
    }
    const int child_core = o.core >= 0 ? o.core : all.back();
    cpu_set_t server_set;
    CPU_ZERO(&server_set);
    for (int c : all)
        if (c != child_core) CPU_SET(c, &server_set);
    if (sched_setaffinity(0, sizeof server_set, &server_set) != 0) {
        std::fprintf(stderr, "cannot pin the server to the other cores\n");
        return 1;
    }

    fmt::print("index_bench: child on core {}, server on {} other cores; width {}; load average {}\n", child_core,
               all.size() - 1, o.width, load_average());
    fmt::print("targets (fullrefman): wall/busy <= 1.10 at 20 ms; wall < 3 s at 0 ms; peak < 400 MB\n");
    print_header();
    bool failed = false;
    for (const auto& pdf : o.pdfs) {
        auto pages = count_pdf_pages(pdf);
        if (!pages) {
            fmt::print("{:<16} FAILED: {}\n", fs::path(pdf).filename().string(), pages.error().full());
            failed = true;
            continue;
        }
        for (double delay : o.delays_ms)
            for (bool desktop : {true, false}) {
                std::optional<Row> best;
                std::vector<double> walls;
                for (int k = 0; k < o.repeat; ++k) {
                    Row row = index_run(o, pdf, delay, desktop, {child_core}, *pages);
                    walls.push_back(row.child.wall);
                    // a failure is shown at once
                    if (row.child.status != 0) {
                        best = std::move(row);
                        break;
                    }
                    if (!best || row.child.wall < best->child.wall) best = std::move(row);
                }
                best->walls = walls;
                print_row(*best);
                failed |= best->child.status != 0;
            }
    }
    for (long at : o.cancel_ms) failed |= !cancel_run(o.pdfs.front(), o.width, at, {child_core});
    if (o.ocr && o.ocr_pages > 0)
        for (int k = 0; k < o.repeat; ++k) failed |= !ocr_run(o, all);
    fmt::print("load average at the end: {}\n", load_average());
    return failed ? 1 : 0;
}
