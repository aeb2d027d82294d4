/*
 * Fetches the two recognition model files over HTTP and keeps them in a folder below the
 * application data directory. The main path is ensure_ocr_model: it hashes a cached copy, and if
 * that does not match the expected BLAKE3 digest it deletes the copy, downloads the file on a
 * worker thread, hashes the new bytes and writes them only when the digest agrees. The other
 * functions name the sources, find the folder, test whether the files exist and delete them. Calls
 * share no state except the files themselves.
 */
#include "extract/ocr_models.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "support/atomic_write.hpp"
#include "support/regular_file.hpp"
#include "support/hash.hpp"
#include "support/http.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"

namespace tomeva {

namespace {

// Removes a file (never a directory); answers errno, 0 on success.
int remove_file(const std::filesystem::path& p) { return ::unlink(p.c_str()) == 0 ? 0 : errno; }

}  // namespace

// The orientation and script model and the fast English LSTM model, both from
// the fast model set at its 4.1.0 tag. Weak, so that the test programs can
// point them at a loopback host.
[[gnu::weak]] OcrModelSource detection_model_source() {
    return {"https://raw.githubusercontent.com/tesseract-ocr/tessdata_fast/4.1.0/osd.traineddata",
            std::string(kDetectionModelBlake3)};
}
[[gnu::weak]] OcrModelSource recognition_model_source() {
    return {"https://raw.githubusercontent.com/tesseract-ocr/tessdata_fast/4.1.0/eng.traineddata",
            std::string(kRecognitionModelBlake3)};
}

Result<std::filesystem::path> ocr_models_dir(const ShellHandle& shell) {
    auto data = TOMEVA_TRY(ensure_app_data_dir(shell));
    std::filesystem::path dir = data / "models" / "ocr";
    std::error_code ec;
    // With an error_code the call reports instead of throwing, and a folder that already exists is
    // not an error.
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(fmt::format("Cannot create models dir: {}", os_error_text(ec.value())));
    return dir;
}

Result<std::string> download_model_file(const std::string& url) {
    // Any status is taken as the file: the digest pin decides what is kept.
    const http::Client client(http::ClientOptions{
        .timeout = std::chrono::seconds(30), .redirects_https_only = true});
    auto resp = client.get(url);
    if (!resp) return fail(fmt::format("Model download failed: {}", url), resp.error().message);
    // A transfer can break after the response has begun, so a partly read body is reported here
    // instead of being passed on for hashing.
    if (resp->body_error) return fail(fmt::format("Reading model bytes failed: {}", url), *resp->body_error);
    return std::move(resp->body);
}

Result<std::filesystem::path> ensure_ocr_model(const std::filesystem::path& dir, std::string_view file_name,
                                               const std::string& url, const std::string& expected_blake3) {
    const std::filesystem::path target = dir / file_name;
    if (path_exists(target.string())) {
        auto cached = read_regular_file(target);
        if (!cached) {
            // An unreadable copy is handled like a damaged one: both go on to the removal and the
            // download.
            eprintln("[ocr-engine] cannot read cached {} ({}); redownloading", file_name, cached.error().message);
        } else if (blake3_hex(*cached) == expected_blake3) {
            return target;
        } else {
            eprintln("[ocr-engine] cached {} failed integrity check — redownloading", file_name);
        }
        remove_file(target);  // a failure shows when the download is written
    }
    eprintln("[ocr-engine] downloading {} -> {}", url, target.string());

    // Starts as a failure, so an outcome the worker did not set still reads as an error. The
    // worker writes it by reference, so nothing may read it before the join.
    Result<std::string> bytes = fail("Model download thread panicked");
    std::thread worker = tasks::start_thread(
        "ocr model download", [&bytes, url] { bytes = download_model_file(url); },
        [&bytes](std::string_view) { bytes = fail("Model download thread panicked"); });
    worker.join();
    if (!bytes) return std::unexpected(bytes.error());

    // Hashed before writing, so bytes with a wrong digest are not stored under the target name.
    std::string got = blake3_hex(*bytes);
    if (got != expected_blake3)
        return fail(fmt::format("Model integrity check failed for {}: expected blake3 {}, got {}. Refusing to load. "
                                "The download may be corrupt or the upstream model has changed.",
                                file_name, expected_blake3, got));
    if (auto w = write_file(target, *bytes); !w)
        return fail(fmt::format("Cannot write model to {}", target.string()), w.error());
    eprintln("[ocr-engine] wrote {} ({} bytes, blake3 verified)", target.string(), bytes->size());
    return target;
}

bool ocr_model_files_present(const std::filesystem::path& dir) {
    return path_exists((dir / kDetectionModelFile).string()) && path_exists((dir / kRecognitionModelFile).string());
}

Status remove_ocr_model_files(const std::filesystem::path& dir) {
    for (std::string_view name : {kDetectionModelFile, kRecognitionModelFile}) {
        std::filesystem::path p = dir / name;
        // A missing file is skipped, so removal can be repeated. If the first unlink fails, the
        // loop ends and the second file is left alone.
        if (!path_exists(p.string())) continue;
        if (int err = remove_file(p)) return fail(os_error_text(err));
    }
    return {};
}

}  // namespace tomeva
