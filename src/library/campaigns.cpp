/*
 * Loads and saves the campaign list as JSON and turns source documents into short cached texts. An
 * import reads a PDF or text file, has the model server condense it when it is long, falls back to
 * its first words if that fails, and writes the result to the text folder. The locked descriptor
 * of the new text then goes into a process-wide list, because no saved campaign names it yet. A
 * later save that names the id, or a deletion of the text, takes it out again. Saves run one at a
 * time, under a mutex and then the data folder's lock.
 */
#include "library/campaigns.hpp"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <functional>
#include <optional>
#include <set>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "extract/extractor.hpp"
#include "library/library.hpp"
#include "model/chat.hpp"
#include "model/client.hpp"
#include "support/atomic_write.hpp"
#include "support/descriptor.hpp"
#include "support/held_temp.hpp"
#include "support/path_names.hpp"
#include "support/regular_file.hpp"
#include "support/hash.hpp"
#include "support/http.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"

namespace tomeva {

using json::Json;
using json::Missing;
using json::Node;

// ---- records ----------------------------------------------------------------

CampaignFile read_campaign_file(Node n) {
    CampaignFile f;
    // The two Default members may be absent from the object: `summarized` then stays false and
    // `content_hash` empty, as the struct initialises them. The absence of any other member makes
    // the read fail.
    json::read_struct(n, "CampaignFile",
                      {{"id", Missing::Required, [&](Node v) { f.id = v.as_string(); }},
                       {"name", Missing::Required, [&](Node v) { f.name = v.as_string(); }},
                       {"kind", Missing::Required, [&](Node v) { f.kind = v.as_string(); }},
                       {"source_path", Missing::Required, [&](Node v) { f.source_path = v.as_string(); }},
                       {"enabled", Missing::Required, [&](Node v) { f.enabled = v.as_bool(); }},
                       {"word_count", Missing::Required, [&](Node v) { f.word_count = v.as_u64(); }},
                       {"summarized", Missing::Default, [&](Node v) { f.summarized = v.as_bool(); }},
                       {"content_hash", Missing::Default, [&](Node v) { f.content_hash = v.as_string(); }}});
    return f;
}

Campaign read_campaign(Node n) {
    Campaign c;
    json::read_struct(n, "Campaign",
                      {{"id", Missing::Required, [&](Node v) { c.id = v.as_string(); }},
                       {"name", Missing::Required, [&](Node v) { c.name = v.as_string(); }},
                       {"files", Missing::Required,
                        [&](Node v) { c.files = v.as_seq<CampaignFile>(read_campaign_file); }}});
    return c;
}

std::vector<Campaign> read_campaign_list(Node n) { return n.as_seq<Campaign>(read_campaign); }

// Writes every member, the optional ones too, under the same keys that read_campaign_file looks
// up; a key changed in one place must change in both.
Json campaign_file_json(const CampaignFile& f) {
    Json j = Json::object();
    j["id"] = f.id;
    j["name"] = f.name;
    j["kind"] = f.kind;
    j["source_path"] = f.source_path;
    j["enabled"] = f.enabled;
    j["word_count"] = f.word_count;
    j["summarized"] = f.summarized;
    j["content_hash"] = f.content_hash;
    return j;
}

Json campaign_json(const Campaign& c) {
    Json files = Json::array();
    for (const auto& f : c.files) files.push_back(campaign_file_json(f));
    Json j = Json::object();
    j["id"] = c.id;
    j["name"] = c.name;
    j["files"] = std::move(files);
    return j;
}

Json campaigns_json(const std::vector<Campaign>& list) {
    Json arr = Json::array();
    for (const auto& c : list) arr.push_back(campaign_json(c));
    return arr;
}

// ---- campaigns.json -----------------------------------------------------------

std::filesystem::path campaigns_file_path(const std::filesystem::path& data_dir) {
    return data_dir / "campaigns.json";
}

// The root must be an object with a `campaigns` member, so "{}" is an error and not an empty list.
// Read errors thrown by the nested readers come back as the failed result.
Result<std::vector<Campaign>> parse_campaigns(std::string_view text) {
    return json::read_text(text, [](Node n) {
        std::vector<Campaign> list;
        json::read_struct(n, "Campaigns", {{"campaigns", Missing::Required,
                                            [&](Node v) { list = read_campaign_list(v); }}});
        return list;
    });
}

namespace {

Result<std::vector<Campaign>> read_campaigns_file(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) return fail("Cannot read campaigns.json", text.error());
    auto list = parse_campaigns(*text);
    if (!list) return fail("Cannot parse campaigns.json", list.error());
    return std::move(*list);
}

}  // namespace

Result<std::vector<Campaign>> read_campaigns(const std::filesystem::path& data_dir) {
    auto path = campaigns_file_path(data_dir);
    // lstat looks at the link itself, so a link whose target is gone does not count as absent. It
    // goes on to the read and fails there; taken for an empty list, it would hide campaigns that
    // still exist elsewhere.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::vector<Campaign>();
        return fail("Cannot read campaigns.json", os_error_text(errno));
    }
    return read_campaigns_file(path);
}

namespace {

// The cached texts this process wrote that no saved campaign list names yet,
// each with the descriptor that holds its lock (flock), so that the start of
// another program on the folder does not take them for leftovers. A process
// that ends lets them go; the next start removes those still unlisted.
constexpr size_t kMaxHeldTexts = 256;
// Guards the list that held_texts returns; the reference may be used only while this is locked.
std::mutex held_mu;
std::vector<std::pair<std::string, Fd>>& held_texts() {
    static std::vector<std::pair<std::string, Fd>> held;
    return held;
}

// Takes ownership of the descriptor. An older entry of the same id is dropped first, so an id has
// at most one entry and a rewritten text moves to the end of the list.
void hold_unlisted_text(const std::string& file_id, Fd fd) {
    std::lock_guard lk(held_mu);
    auto& held = held_texts();
    std::erase_if(held, [&](const auto& h) { return h.first == file_id; });
    // The front is the entry held longest. With 256 texts held, a text with a new id pushes that
    // one out, and its lock goes with its descriptor.
    if (held.size() >= kMaxHeldTexts) held.erase(held.begin());
    held.emplace_back(file_id, std::move(fd));
}

// Erasing an entry destroys its descriptor, which lets the lock go. The predicate runs under
// `held_mu`, which is not recursive, so it must not call hold_unlisted_text or release_texts.
void release_texts(const std::function<bool(const std::string&)>& which) {
    std::lock_guard lk(held_mu);
    std::erase_if(held_texts(), [&](const auto& h) { return which(h.first); });
}

}  // namespace

Status write_campaigns(const std::filesystem::path& data_dir, const std::vector<Campaign>& list) {
    std::string text;
    // The text is complete before any lock is taken or the disk touched, so a list that cannot be
    // serialised leaves the present file as it was.
    try {
        Json root = Json::object();
        root["campaigns"] = campaigns_json(list);
        text = json::to_pretty(root);
    } catch (const std::exception& e) {
        return fail("Cannot serialise campaigns", std::string(e.what()));
    }
    auto target = campaigns_file_path(data_dir);

    // The mutex orders the threads of this process, the folder lock keeps out other processes;
    // both are held until the function returns, so checking the old file and replacing it are one
    // step to other savers.
    static std::mutex save_mu;
    std::lock_guard lock(save_mu);
    auto data_lock = lock_data_folder(data_dir);
    if (!data_lock) return fail("Cannot write campaigns.json: " + data_lock.error().message, data_lock.error());
    // A link that leads nowhere (to a drive not mounted) stays: a new file in
    // its place would part the list from the campaigns it leads to.
    struct stat lst {}, st {};
    if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && ::stat(target.c_str(), &st) != 0)
        return fail("Cannot write campaigns.json: it is a link that cannot be followed (" + os_error_text(errno) + ")");
    // A file that no longer reads as campaigns is kept beside the new one.
    if (path_exists(target.string()) && std::filesystem::is_regular_file(target) && !read_campaigns(data_dir))
        TOMEVA_TRY(move_aside(target, "unreadable"));
    auto written = write_atomic(target, text, "Cannot write campaigns.json", "Cannot finalise campaigns.json");
    // Callers that show only the message still learn the reason, because the first cause is
    // appended to it.
    if (!written && !written.error().causes.empty())
        return fail(written.error().message + ": " + written.error().causes.front(), written.error());
    // Locks are let go only after the new list is in place: from then on the file itself names
    // these texts. After a failed write they stay held, as do texts that this list does not name.
    if (written) {
        std::set<std::string> named;
        for (const auto& c : list)
            for (const auto& f : c.files) named.insert(f.id);
        release_texts([&](const std::string& id) { return named.count(id) > 0; });
    }
    return written;
}

// ---- cached texts ---------------------------------------------------------------

Result<std::filesystem::path> campaign_text_path(const std::filesystem::path& data_dir, std::string_view file_id) {
    // The id becomes part of a path, so anything beyond a single plain name is refused before the
    // folder is created; a colon is refused as well.
    if (!is_plain_file_name(file_id) || file_id.find(':') != std::string_view::npos)
        return fail("Invalid campaign file id");
    auto folder = data_dir / "campaign_files";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // An error from creating the folder counts only when no directory is there afterwards.
    if (ec && !std::filesystem::is_directory(folder))
        return fail("Cannot create campaign_files dir", os_error_text(ec.value()));
    return folder / (std::string(file_id) + ".txt");
}

Status delete_campaign_text(const std::filesystem::path& data_dir, std::string_view file_id) {
    auto path = TOMEVA_TRY(campaign_text_path(data_dir, file_id));
    // Comes after the id check, so an invalid id releases nothing. The hold is dropped even when
    // there is no file or the unlink below fails.
    release_texts([&](const std::string& id) { return id == file_id; });
    if (!path_exists(path.string())) return {};
    // ENOENT is accepted because the file may vanish between the check above and this call; the
    // outcome is the one wanted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail("Cannot delete cached campaign file", os_error_text(errno));
    return {};
}

// ---- naming -----------------------------------------------------------------------

namespace {

// The last normal component of the path, if any ("a/b/." gives "b", "a/.." none).
std::optional<std::string_view> file_name_of(std::string_view p) {
    auto parts = path_components(p);
    if (parts.empty() || parts.back() == "..") return std::nullopt;
    return parts.back();
}

// Position of the dot that starts the extension, or npos (no dot, or only a
// leading one).
size_t extension_dot(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
    return dot;
}

}  // namespace

// Judges by the name alone and never opens the file. "Map.PDF" gives "pdf", while ".pdf" gives
// "text" because its only dot is a leading one. Letters are lowered by ASCII range, so the locale
// has no influence.
std::string campaign_file_kind(std::string_view source_path) {
    auto name = file_name_of(source_path);
    if (!name) return "text";
    size_t dot = extension_dot(*name);
    if (dot == std::string_view::npos) return "text";
    std::string ext(name->substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return ext == "pdf" ? "pdf" : "text";
}

// Only the last extension goes and other dots stay: "old_keep-map.v2.pdf" becomes "old keep
// map.v2".
std::string campaign_file_name(std::string_view source_path) {
    auto name = file_name_of(source_path);
    if (!name) return "Untitled";
    size_t dot = extension_dot(*name);
    std::string stem(dot == std::string_view::npos ? *name : name->substr(0, dot));
    for (char& c : stem)
        if (c == '_' || c == '-') c = ' ';
    return stem;
}

// ---- condensing -------------------------------------------------------------------

std::string condense_prompt(std::string_view input) {
    std::string p =
        "You are condensing a tabletop RPG campaign document so it can serve as background context for a game "
        "master's AI assistant. Preserve EVERY proper name, number, stat, relationship, secret, location, and "
        "concrete detail. Remove only filler, repetition, and stylistic padding. Stay strictly factual \u2014 do "
        "not invent or add anything not in the source. Write dense, plain prose. Aim for roughly half the "
        "original length.\n\nDOCUMENT:\n";
    p += input;
    p += "\n\nCONDENSED VERSION:";
    return p;
}

std::string condense_request_body(std::string_view model, std::string_view prompt) {
    GenerateRequest req;
    req.model = std::string(model);
    req.options = GenerateOptions{16384, 0.2};
    req.prompt = std::string(prompt);
    // With streaming off the answer is one JSON object, which condense parses in a single step.
    req.stream = false;
    req.think = false;
    return write_generate_request(req);
}

namespace {

// The model's condensation of the text, trimmed.
Result<std::string> condense(std::string_view text, const std::string& server, const std::string& model,
                             Silence silence) {
    std::string body;
    try {
        // Of a 10000-word source the model sees the first 6000 words; the rest has no part in the
        // condensation.
        body = condense_request_body(model, condense_prompt(first_words(text, kCondenseInputWords)));
    } catch (const std::exception& e) {
        return fail("Summariser request failed", std::string(e.what()));
    }
    auto resp =
        shared_http_client(ClientSlot::Summariser).post_json(server + "/api/generate", std::move(body), nullptr, silence);
    if (!resp) {
        // A timeout under a silence limit is reported in terms of that limit; other transport
        // failures keep their own message.
        if (resp.error().kind == http::TransportError::Kind::Timeout && silence)
            return fail("Summariser request failed", silence_text(*silence));
        return fail("Summariser request failed", resp.error().message);
    }
    // The response began but its body did not arrive whole. This is checked before parsing, which
    // would otherwise report the cut-off text as the problem.
    if (resp->body_error)
        return fail("Summariser returned invalid JSON", resp->timed_out && silence ? silence_text(*silence) : *resp->body_error);
    auto reply = read_generate_response(resp->body);
    if (!reply) return fail("Summariser returned invalid JSON", reply.error());
    // `out` is a view into `reply`, hence the copy on return.
    std::string_view out = trim_white_space(*reply);
    if (out.empty()) return fail("Summariser returned empty output");
    return std::string(out);
}

struct SourceText {
    std::string text;
    std::string kind;
};

Result<SourceText> read_source(const std::string& source_path) {
    std::string kind = campaign_file_kind(source_path);
    // A path with an embedded NUL would be cut short by calls that take a C string and could name
    // another file. It therefore skips the file-kind check here and is refused in either branch
    // below before anything is opened.
    bool nul = source_path.find('\0') != std::string::npos;
    const std::string_view cannot = kind == "pdf" ? "Cannot read PDF page count" : "Cannot read text file";
    // What is no regular file is refused unopened, naming it: a named pipe
    // would block the import, a device never end.
    if (auto what = nul ? std::nullopt : not_regular_file_kind(source_path))
        return fail(fmt::format("{}: {} is not a regular file ({})", cannot, source_path, *what));
    if (kind == "pdf") {
        if (nul) return fail("Cannot read PDF page count", "file name contained an unexpected NUL byte");
        auto pages = count_pdf_pages(source_path);
        if (!pages) return fail("Cannot read PDF page count", pages.error());
        auto texts = extract_pages(extract_mode::Native{}, source_path, *pages);
        if (!texts) return fail("PDF text extraction failed", texts.error());
        std::string joined;
        for (size_t i = 0; i < texts->size(); ++i) {
            // The blank line keeps the last word of one page from running into the first word of
            // the next, which would also falsify the word counts.
            if (i) joined += "\n\n";
            joined += (*texts)[i];
        }
        // Extraction can succeed and still yield next to no words when the pages are images, so
        // the number of words decides.
        if (count_words(joined) < kMinTextLayerWords)
            return fail(
                "This PDF has no selectable text layer (scanned image). Convert it to a text file or use a "
                "text-layer PDF.");
        return SourceText{std::move(joined), kind};
    }
    if (nul) return fail("Cannot read text file", "file name contained an unexpected NUL byte");
    // A file over the limit is refused before anything is read, saying why;
    // the read itself stops at the limit too, and refuses what became no
    // regular file since.
    std::error_code ec;
    // If the size cannot be determined, the check is passed over and the read below reports the
    // problem.
    if (auto size = std::filesystem::file_size(source_path, ec); !ec && size > kCampaignTextLimit)
        return fail("Cannot read text file: " + source_path + " is larger than the limit of " +
                    std::string(kCampaignTextLimitText));
    auto text = read_regular_file(source_path, kCampaignTextLimit, kCampaignTextLimitText);
    if (!text) return fail("Cannot read text file", text.error());
    if (!is_valid_utf8(*text)) return fail("Cannot read text file", "stream did not contain valid UTF-8");
    return SourceText{std::move(*text), kind};
}

}  // namespace

// Runs in the order read, shorten, write, rename, hold, describe. An unreadable source returns
// before the cache is touched, so an earlier text of the same id survives.
Result<CampaignFile> summarise_campaign_file(const std::filesystem::path& data_dir, const std::string& file_id,
                                             const std::string& source_path, const std::string& server,
                                             const std::string& model, Silence silence) {
    SourceText src = TOMEVA_TRY(read_source(source_path));

    std::string cached;
    bool summarized = false;
    // Exactly 2000 words are cached unchanged; 2001 go to the model. Only this branch moves
    // `src.text` away, as the others still need it, and `src.kind` remains valid for the record.
    if (count_words(src.text) <= kCondenseThreshold) {
        cached = std::move(src.text);
    } else if (auto condensed = condense(src.text, server, model, silence)) {
        cached = std::move(*condensed);
        summarized = true;
    } else {
        // A failed condensation does not fail the import. A 10000-word source is cached as its
        // first 2500 words, and `summarized` stays false, which tells the result from a real
        // condensation.
        eprintln("[campaigns] summarisation failed ({}); falling back to truncation", condensed.error().message);
        cached = first_words(src.text, kFallbackWords);
    }
    // Counted on what is cached, not on the source, so the number follows the condensing or
    // truncation.
    uint64_t word_count = count_words(cached);

    // Written beside the target and renamed over it, so a failed write keeps
    // the previous text; each write has a temporary of its own, so concurrent
    // writes of one id stay apart. The text stays held until a saved list names it.
    auto path = TOMEVA_TRY(campaign_text_path(data_dir, file_id));
    {
        HeldTemp temp;
        Status written = temp.create_in(path.parent_path());
        // Each step runs only if the one before succeeded, so the error reported is the first one.
        if (written) written = write_fully(temp.fd(), cached.data(), cached.size());
        // Flushed before the rename, so that a crash does not leave the final name on a text whose
        // bytes never reached the disk.
        if (written && ::fsync(temp.fd()) != 0) written = fail_os(errno);
        if (!written) {
            const std::string why = "Cannot write " + temp.path().string() + ": " + written.error().message;
            return fail("Cannot cache campaign file text: " + why, why);
        }
        if (auto renamed = rename_over(temp, path); !renamed) {
            const std::string why = "Cannot finalise " + path.string() + ": " + renamed.error().message;
            return fail("Cannot cache campaign file text: " + why, why);
        }
        // The flock belongs to the open file and not to its name, so it still covers the text
        // after the rename. Releasing the descriptor from `temp` and handing it to the list lets
        // the lock outlive this block.
        hold_unlisted_text(file_id, Fd(temp.release()));
    }

    CampaignFile rec;
    rec.id = file_id;
    rec.name = campaign_file_name(source_path);
    rec.kind = src.kind;
    rec.source_path = source_path;
    rec.enabled = true;
    rec.word_count = word_count;
    rec.summarized = summarized;
    // Hashes the source file, not the cached text. A failure here leaves the hash empty and the
    // import still succeeds.
    if (auto h = hash_file(source_path)) rec.content_hash = std::move(*h);
    return rec;
}

}  // namespace tomeva
