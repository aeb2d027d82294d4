/*
 * Checks how ensure_ocr_model fills and verifies a model file, and how the commands
 * is_ocr_available and reset_ocr_models treat the folder that holds such files. A local FakeOllama
 * plays the download host; ensure makes the call and returns its result together with what was
 * printed to standard error. A file counts as good when its blake3 digest equals the expected one,
 * so the tests vary what lies on disk and what the host sends. The command tests send command
 * lines to a temporary data folder.
 */
#include "extract/ocr_models.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kit/fake_ollama.hpp"
#include "kit/kit.hpp"
#include "support/hash.hpp"

using namespace tomeva;
using namespace tomeva::testkit;

namespace {

const std::string kModel = "model bytes \x01\x02\x03 of a small stand-in file";

// A host serving the stand-in model at /m.
struct ModelHost {
    // Must stay ahead of url: members are initialised in the order of declaration, and url asks
    // host for its address.
    FakeOllama host;
    std::string url = host.url() + "/m";
    std::string digest = blake3_hex(kModel);
    ModelHost() {
        host.on("/m", [](const Recorded&) { return Reply{200, kModel, {}, "application/octet-stream"}; });
    }
};

struct Captured {
    Result<std::filesystem::path> result;
    std::string log;
};

Captured ensure(const std::filesystem::path& dir, const std::string& url, const std::string& digest) {
    // The capture has to be ended after the call whatever its outcome, as gtest allows one capture
    // of a stream at a time; r is therefore stored before the log is taken.
    testing::internal::CaptureStderr();
    auto r = ensure_ocr_model(dir, "text-detection.model", url, digest);
    return {r, testing::internal::GetCapturedStderr()};
}

}  // namespace

TEST(OcrModelFile, FetchedOnceThenServedFromTheCache) {
    TempDir dir;
    ModelHost h;
    auto first = ensure(dir.path(), h.url, h.digest);
    ASSERT_TRUE(first.result) << first.result.error().full();
    const auto target = dir / "text-detection.model";
    EXPECT_EQ(*first.result, target);
    EXPECT_EQ(read_all(target), kModel);
    EXPECT_EQ(first.log, fmt::format("[ocr-engine] downloading {} -> {}\n"
                                     "[ocr-engine] wrote {} ({} bytes, blake3 verified)\n",
                                     h.url, target.string(), target.string(), kModel.size()));

    auto second = ensure(dir.path(), h.url, h.digest);
    ASSERT_TRUE(second.result);
    EXPECT_EQ(second.log, "");
    // Still one request after two calls: the second was met from disk.
    EXPECT_EQ(h.host.count("/m"), 1u);
}

TEST(OcrModelFile, FlippedByteIsFetchedAgain) {
    TempDir dir;
    ModelHost h;
    std::string damaged = kModel;
    // Flips the lowest bit of one byte (e becomes d) and leaves the length alone, so a check of
    // the size would miss the damage.
    damaged[3] ^= 0x01;
    write_all(dir / "text-detection.model", damaged);
    auto r = ensure(dir.path(), h.url, h.digest);
    ASSERT_TRUE(r.result) << r.result.error().full();
    EXPECT_EQ(read_all(dir / "text-detection.model"), kModel);
    EXPECT_TRUE(r.log.starts_with("[ocr-engine] cached text-detection.model failed integrity check — redownloading\n"))
        << r.log;
    EXPECT_NE(r.log.find("blake3 verified"), std::string::npos);
    EXPECT_EQ(h.host.count("/m"), 1u);
}

TEST(OcrModelFile, ErrorPageIsRefusedAndNothingWritten) {
    TempDir dir;
    FakeOllama host;
    const std::string page = "<html>404 Not Found</html>";
    host.on("/m", [&](const Recorded&) { return Reply{404, page, {}, "text/html"}; });
    const std::string expected = blake3_hex(kModel);
    auto r = ensure(dir.path(), host.url() + "/m", expected);
    ASSERT_FALSE(r.result);
    // The status 404 is not what gets reported: the body is hashed like a model, and the digest of
    // the page appears as the one received.
    EXPECT_EQ(r.result.error().message,
              fmt::format("Model integrity check failed for text-detection.model: expected blake3 {}, got {}. "
                          "Refusing to load. The download may be corrupt or the upstream model has changed.",
                          expected, blake3_hex(page)));
    EXPECT_FALSE(std::filesystem::exists(dir / "text-detection.model"));
    EXPECT_EQ(r.log.find("wrote"), std::string::npos);
}

TEST(OcrModelFile, HostDownFailsTheDownload) {
    TempDir dir;
    std::string url;
    {
        // The inner block ends the life of the server, leaving url pointing at a port where it no
        // longer listens.
        FakeOllama gone;
        url = gone.url() + "/m";
    }
    auto r = ensure(dir.path(), url, blake3_hex(kModel));
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message, "Model download failed: " + url);
    EXPECT_EQ(r.result.error().causes.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / "text-detection.model"));
}

TEST(OcrModelFile, DirectoryAtTheModelPathCannotBeReplaced) {
    TempDir dir;
    ModelHost h;
    // A directory under the file's name can neither be read as a cached model nor be written over,
    // so both steps report: the read in the log, the write as the error.
    std::filesystem::create_directory(dir / "text-detection.model");
    auto r = ensure(dir.path(), h.url, h.digest);
    ASSERT_FALSE(r.result);
    const auto target = (dir / "text-detection.model").string();
    EXPECT_EQ(r.result.error().message, "Cannot write model to " + target);
    EXPECT_EQ(r.result.error().causes.size(), 1u);
    EXPECT_TRUE(r.log.starts_with("[ocr-engine] cannot read cached text-detection.model (")) << r.log;
    EXPECT_NE(r.log.find("); redownloading\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(target));
}

TEST(OcrModelCommands, AvailabilityAndResetThroughTheDispatcher) {
    TempDir data;
    const auto models = data / "models" / "ocr";
    auto run = run_cmd(data.path(), {cmd_line("is_ocr_available"), cmd_line("reset_ocr_models")});
    ASSERT_EQ(run.answers().size(), 2u) << run.stderr_text;
    EXPECT_EQ(run.answers()[0], nlohmann::ordered_json({{"ok", false}}));
    EXPECT_EQ(run.answers()[1], nlohmann::ordered_json({{"ok", nullptr}}));
    EXPECT_TRUE(std::filesystem::is_directory(models));

    // Presence alone counts: wrong content still reads as available.
    write_all(models / "text-detection.model", "x");
    run = run_cmd(data.path(), {cmd_line("is_ocr_available")});
    EXPECT_EQ(run.answers()[0]["ok"], false);
    write_all(models / "text-recognition.model", "y");
    // One run, three commands: the last answer shows that the reset is seen by a command that
    // follows it in the same run.
    run = run_cmd(data.path(), {cmd_line("is_ocr_available"), cmd_line("reset_ocr_models"), cmd_line("is_ocr_available")});
    ASSERT_EQ(run.answers().size(), 3u);
    EXPECT_EQ(run.answers()[0]["ok"], true);
    EXPECT_EQ(run.answers()[1]["ok"], nullptr);
    EXPECT_EQ(run.answers()[2]["ok"], false);
    EXPECT_FALSE(std::filesystem::exists(models / "text-detection.model"));
    EXPECT_FALSE(std::filesystem::exists(models / "text-recognition.model"));
}

TEST(OcrModelCommands, FailuresOfTheModelsFolder) {
    TempDir data;
    // With a plain file named models, the folder models/ocr cannot be made. The availability query
    // takes that as false; the reset answers an error.
    write_all(data / "models", "a file where the folder belongs");
    auto run = run_cmd(data.path(), {cmd_line("is_ocr_available"), cmd_line("reset_ocr_models")});
    ASSERT_EQ(run.answers().size(), 2u);
    EXPECT_EQ(run.answers()[0]["ok"], false);
    ASSERT_TRUE(run.answers()[1].contains("err"));
    EXPECT_TRUE(run.answers()[1]["err"].get<std::string>().starts_with("Cannot create models dir: "));

    // A model file that cannot be deleted answers the system's text.
    TempDir other;
    // The inner folder matters: an empty directory could be removed like a file, a filled one
    // cannot.
    std::filesystem::create_directories(other / "models" / "ocr" / "text-detection.model" / "inner");
    run = run_cmd(other.path(), {cmd_line("reset_ocr_models")});
    ASSERT_TRUE(run.answers()[0].contains("err"));
    EXPECT_NE(run.answers()[0]["err"].get<std::string>().find("os error"), std::string::npos);
}
