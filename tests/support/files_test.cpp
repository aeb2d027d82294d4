#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include <sys/wait.h>
#include <unistd.h>

#include "kit/kit.hpp"
#include "support/clock.hpp"
#include "support/atomic_write.hpp"
#include "support/descriptor.hpp"
#include "support/file_record.hpp"
#include "support/held_temp.hpp"
#include "support/path_names.hpp"
#include "support/temporaries.hpp"
#include "support/hash.hpp"
#include "support/uuid.hpp"

using namespace tomeva;
using testkit::TempDir;

TEST(WriteAtomic, ReplacesThroughATemporaryOfItsOwn) {
    TempDir d;
    auto target = d / "library.json";
    testkit::write_all(target, "old");
    ASSERT_TRUE(write_atomic(target, "new"));
    EXPECT_EQ(testkit::read_all(target), "new");
    EXPECT_EQ(testkit::files_starting_with(d.path(), ".tomeva-"), 0u);
    EXPECT_EQ(temp_sibling(d / "settings.json"), d / "settings.tmp");
}

// Folder permissions do not stop root, so the failures come from a missing
// folder and a folder at the target.
TEST(WriteAtomic, FailurePathsLeaveNoTemporary) {
    TempDir d;
    // the temporary cannot be created: missing folder
    auto r = write_atomic(d / "missing" / "x.json", "data");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Cannot write " + (d / "missing" / "x.json").string() + ": No such file or directory (os error 2)");
    // the rename fails: the target is a non-empty folder
    std::filesystem::create_directories(d / "x.json" / "inside");
    r = write_atomic(d / "x.json", "data");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("Cannot finalise " + (d / "x.json").string() + ": ", 0), 0u)
        << r.error().message;
    EXPECT_EQ(testkit::files_starting_with(d.path(), ".tomeva-"), 0u);
}

// What a killed process left goes; what a live one holds stays, and a file
// of a record only while it is still the file the record made and bears a
// name the program records.
TEST(Temporaries, SweepsTakeOnlyAbandonedFilesOfThisProgram) {
    TempDir d;
    const auto data = d / "data", user = d / "user";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(user);
    HeldTemp live;
    ASSERT_TRUE(live.create_in(data));
    FileRecord live_record(&data);
    HeldTemp noted;
    ASSERT_TRUE(noted.create_in(user, &live_record));
    // Only the names the program records are made through a record.
    EXPECT_EQ(live_record.create(user / "copy.md").error().os_error, EINVAL);
    EXPECT_FALSE(std::filesystem::exists(user / "copy.md"));
    // A process killed while it held its record and a file of each recorded
    // name: a note save's or export's, a backup's archive and snapshot, a
    // restore's note copy.
    pid_t child = fork();
    if (child == 0) {
        FileRecord record(&data);
        HeldTemp a, b, part, snap;
        if (!a.create_at(user / ".tomeva-0000000a.tmp", &record) || !b.create_at(user / ".tomeva-0000000b.tmp", &record) ||
            !part.create_at(user / ".tomeva-0000000c.part", &record) ||
            !snap.create_at(user / ".tomeva-0000000d.snap", &record) ||
            !copy_to_new(user / ".tomeva-0000000a.tmp", user / ".0000000e-0.restoring", &record))
            _exit(1);
        _exit(0);  // no destructor runs, as after a kill
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    // One of them replaced by a file of the user's under that name.
    testkit::write_all(user / "new", "the user's");
    std::filesystem::rename(user / "new", user / ".tomeva-0000000b.tmp");
    testkit::write_all(data / ".tomeva-0123abcd.tmp", "left");
    testkit::write_all(user / ".tomeva-89abcdef.tmp", "the user's");
    testkit::write_all(data / ".tomeva-00000001.where", (user / ".tomeva-89abcdef.tmp").string());
    // A record naming a user's file by its true identity.
    testkit::write_all(user / "thesis.docx", "the user's");
    const auto thesis = *identity_of(user / "thesis.docx");
    testkit::write_all(data / ".tomeva-00000002.where", "tomeva file record 1\n" + std::to_string(thesis.dev) + " " +
                                                            std::to_string(thesis.ino) + " " +
                                                            (user / "thesis.docx").string() + std::string(1, '\0'));
    testkit::write_all(data / "x.tmp", "not a temporary of this program");
    EXPECT_EQ(remove_abandoned(data, is_temp_name), 1u);
    EXPECT_EQ(remove_recorded_files(data), 4u);
    auto names = [](const std::filesystem::path& dir) {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename());
        return out;
    };
    auto in_data = names(data);
    EXPECT_EQ(in_data.erase(live.path().filename()), 1u);
    EXPECT_EQ(in_data.erase("x.tmp"), 1u);
    ASSERT_EQ(in_data.size(), 1u);  // the live record
    EXPECT_TRUE(in_data.begin()->ends_with(".where")) << *in_data.begin();
    EXPECT_EQ(names(user), (std::set<std::string>{noted.path().filename(), ".tomeva-0000000b.tmp", ".tomeva-89abcdef.tmp",
                                                  "thesis.docx"}));
}

TEST(HashFile, MatchesB3sumAndNamesWhatItCannotOpen) {
    TempDir d;
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 7919) >> 3);
    for (size_t n : {size_t(0), size_t(8192), size_t(8193), big.size()}) {
        auto p = d / ("f" + std::to_string(n));
        testkit::write_all(p, big.substr(0, n));
        auto h = hash_file(p);
        ASSERT_TRUE(h);
        auto b3 = testkit::run_program({"/usr/bin/b3sum", "--no-names", p.string()});
        ASSERT_EQ(b3.status, 0) << b3.err;
        EXPECT_EQ(*h + "\n", b3.out) << n;
    }
    auto missing = hash_file(d / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Cannot open for hashing: " + (d / "nope").string());
    EXPECT_EQ(missing.error().causes.at(0), "No such file or directory (os error 2)");
    auto folder = hash_file(d.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, "Cannot open for hashing: " + d.path().string());
    std::string nul = (d / "f0").string() + std::string("\0tail", 5);
    EXPECT_FALSE(hash_file(nul));
}

TEST(Clock, Rfc3339Fractions) {
    using namespace std::chrono;
    sys_time<nanoseconds> base = sys_days{year{2026} / 12 / 15} + hours{20} + minutes{5} + seconds{9};
    auto at = [&](int64_t ns) { return time_point_cast<system_clock::duration>(base + nanoseconds{ns}); };
    EXPECT_EQ(rfc3339_utc(at(0)), "2026-12-15T20:05:09+00:00");
    EXPECT_EQ(rfc3339_utc(at(250'000'000)), "2026-12-15T20:05:09.250+00:00");
    EXPECT_EQ(rfc3339_utc(at(1'500)), "2026-12-15T20:05:09.000001500+00:00");
    EXPECT_EQ(rfc3339_utc(at(12'000)), "2026-12-15T20:05:09.000012+00:00");
}

TEST(Uuid, Version4Form) {
    std::string a = uuid_v4(), b = uuid_v4();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '4');
    EXPECT_TRUE(std::string("89ab").find(a[19]) != std::string::npos);
    for (char c : a) EXPECT_TRUE(c == '-' || std::isxdigit(c)) << a;
}

TEST(PlainFileName, OneNameWithoutSeparatorsOrNul) {
    EXPECT_TRUE(is_plain_file_name("abc-1.db"));
    for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(is_plain_file_name(bad)) << bad;
    EXPECT_FALSE(is_plain_file_name(std::string_view("a\0b", 3)));
}
