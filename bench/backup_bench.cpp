// Backup and restore of a data folder with about 1 GB of book stores, beside
// zip -6 -r and unzip on the same tree; wall time and peak memory of each
// child process.
//   backup_bench [megabytes]   (default 1024)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "kit/args.hpp"
#include "kit/kit.hpp"
#include "support/sqlite.hpp"

using namespace tomeva;
namespace fs = std::filesystem;

namespace {

// The defaults describe a child that never started. A status of -1 also stands for a child that
// did not exit normally, so a non-zero status always means a failed run.
struct Run {
    double seconds = 0;
    long peak_kb = 0;
    int status = -1;
};

// Runs a program with its standard input from a file; measures it alone.
Run run(const std::vector<std::string>& argv, const fs::path& input, const fs::path& cwd) {
    // Text printed so far is written out before the wait for a child that may run for a long time.
    std::fflush(stdout);
    auto t0 = std::chrono::steady_clock::now();
    testkit::ChildStart start{.argv = argv, .cwd = cwd};
    const int in = input.empty() ? -1 : open(input.c_str(), O_RDONLY | O_CLOEXEC);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Each pair gives this process's descriptor first and the number it takes in the child: 0 for
    // standard input, 1 for standard output.
    if (in >= 0) start.fds.push_back({in, 0});
    start.fds.push_back({null, 1});
    // An empty input path is no error, but a named input that cannot be opened is: the child is
    // then not started and pid stays -1.
    pid_t pid = (input.empty() || in >= 0) && null >= 0 ? testkit::start_child(start) : -1;
    if (in >= 0) close(in);
    if (null >= 0) close(null);
    if (pid < 0) return Run{};
    int status = 0;
    rusage ru{};
    // wait4 reports the usage of this one child. RUSAGE_CHILDREN would give the largest peak of
    // all children so far, and an earlier, bigger run would hide a smaller one.
    wait4(pid, &status, 0, &ru);
    Run r;
    // The clock has run since before the files were opened, so the time includes starting the
    // process.
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.peak_kb = ru.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A store-like database: rows of words with runs of little-endian floats.
void write_store(const fs::path& p, size_t bytes, uint32_t seed) {
    // The seed is the store's index, so the stores differ from each other while a repeated
    // benchmark gets the same word choices.
    std::mt19937 rng(seed);
    static const char* words[] = {"dragon ", "spell ", "armor class ", "hit points ", "saving throw ", "the ",
                                  "of ", "initiative ", "bonus ", "creature ", "level ", "damage "};
    auto db = db::open(p);
    // One transaction spans all the inserts. Without it SQLite would commit each row on its own,
    // and filling the stores would take far longer.
    if (!db || !db->exec("CREATE TABLE chunks(text TEXT, vec BLOB)") || !db->exec("BEGIN")) std::exit(1);
    auto insert = db->prepare("INSERT INTO chunks VALUES (?, ?)");
    if (!insert) std::exit(1);
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    // Only the text and vector bytes count towards the size, not SQLite's own overhead. The last
    // row may overshoot the limit, by less than one row.
    for (size_t written = 0; written < bytes;) {
        std::string text, vec;
        for (int i = 0; i < 40; ++i) text += words[rng() % 12];
        for (int i = 0; i < 96; ++i) {
            float v = dist(rng);
            // 96 floats of 4 bytes make a blob of 384 bytes, in the byte order of the machine.
            vec.append(reinterpret_cast<const char*>(&v), 4);
        }
        // Both strings live until the statement has run and been reset, so the bound bytes stay
        // valid even if the binding does not copy them.
        insert->bind(1, text).bind_blob(2, {reinterpret_cast<const unsigned char*>(vec.data()), vec.size()});
        if (!insert->run() || !insert->reset()) std::exit(1);
        written += text.size() + vec.size();
    }
    insert->finalize();
    if (!db->exec("COMMIT")) std::exit(1);
}

size_t tree_bytes(const fs::path& root) {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) n += e.file_size();
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    testkit::Args args(argc, argv, "usage: backup_bench [megabytes]   (default 1024)");
    // The operand is optional; done() has to be asked before operand() takes it.
    const size_t mb = args.done() ? 1024 : args.count(args.operand(), "megabytes");
    args.end();
    testkit::TempDir d;
    auto data = d / "data";
    fs::create_directories(data / "indexes");
    fs::create_directories(data / "scratchpad");
    const size_t stores = 8;
    // Multiplying before dividing keeps the share exact for the default: 1024 * 1048576 / 8 =
    // 134217728 bytes for each store.
    for (size_t i = 0; i < stores; ++i)
        write_store(data / "indexes" / ("book" + std::to_string(i) + ".db"), mb * (1u << 20) / stores, uint32_t(i));
    testkit::write_all(data / "library.json", "{\"books\": []}");
    testkit::write_all(data / "scratchpad" / "n.md", "note");
    std::printf("data: %.1f MB in %zu stores\n", double(tree_bytes(data)) / 1e6, stores);

    auto cmd = (testkit::bin_dir() / "tomeva_cmd").string();
    // Writes a one-line command file and answers its path; run() later feeds it to the program as
    // standard input.
    auto script = [&](const std::string& name, const std::string& line) {
        fs::path p = d / name;
        testkit::write_all(p, line + "\n");
        return p;
    };
    auto archive = d / "b.tomevabak";
    auto backup_in = script("backup.jsonl", testkit::cmd_line("backup_create", {{"destPath", archive.string()}}));
    auto restore_in = script("restore.jsonl", testkit::cmd_line("backup_restore", {{"srcPath", archive.string()}}));

    // All runs start in the temporary folder, so zip can name the tree as plain "data" and store
    // relative paths.
    Run ours_b = run({cmd, "--data-dir", data.string()}, backup_in, d.path());
    Run zip_b = run({"/usr/bin/zip", "-6", "-r", "-q", (d / "ref.zip").string(), "data"}, {}, d.path());
    // An archive that was not made shows as -1.0 MB instead of throwing, so the report still gets
    // to its end.
    auto megabytes = [](const fs::path& p) {
        std::error_code ec;
        const auto n = fs::file_size(p, ec);
        return ec ? -1.0 : double(n) / 1e6;
    };
    std::printf("archive: ours %.1f MB, zip %.1f MB\n", megabytes(archive), megabytes(d / "ref.zip"));

    auto target = d / "restored";
    fs::create_directories(target);
    // The restore reads the archive of the backup run above, so the two must stay in this order.
    Run ours_r = run({cmd, "--data-dir", target.string()}, restore_in, d.path());
    auto unzipped = d / "unzipped";
    fs::create_directories(unzipped);
    Run unzip_r = run({"/usr/bin/unzip", "-q", "-o", (d / "ref.zip").string(), "-d", unzipped.string()}, {}, d.path());

    // The ratio is our time over the reference time: 2 s against 4 s prints 0.50, so below 1 means
    // faster than the reference.
    auto row = [](const char* what, const Run& ours, const Run& ref) {
        std::printf("%-8s ours %6.2f s %6.1f MB peak | reference %6.2f s %6.1f MB peak | ratio %.2f%s\n", what,
                    ours.seconds, double(ours.peak_kb) / 1024, ref.seconds, double(ref.peak_kb) / 1024,
                    ours.seconds / ref.seconds, ours.status || ref.status ? "  (a run failed)" : "");
    };
    row("backup", ours_b, zip_b);
    row("restore", ours_r, unzip_r);
    // A snapshot renews header bytes: the stores are compared by their rows.
    auto rows = [](const fs::path& p) {
        // The row count, the total text length and the greatest vector, in hex so that it can be
        // joined as text, stand for the content. A failure gives an empty string.
        auto db = db::open(p);
        if (!db) return std::string();
        auto st = db->prepare("SELECT count(*), total(length(text)), hex(max(vec)) FROM chunks");
        if (!st) return std::string();
        auto row = st->step();
        return row && *row ? st->col_text(0) + " " + st->col_text(1) + " " + st->col_text(2) : std::string();
    };
    const std::string original = rows(data / "indexes" / "book3.db");
    // The check for an empty string keeps two failed reads from passing as equal stores.
    bool same = !original.empty() && rows(target / "indexes" / "book3.db") == original;
    std::printf("restored store equal: %s\n", same ? "yes" : "NO");
    return same && ours_b.status == 0 && ours_r.status == 0 && zip_b.status == 0 && unzip_r.status == 0 ? 0 : 1;
}
