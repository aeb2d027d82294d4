// Campaigns: the records of campaigns.json, the cached texts of campaign
// files, and the routine that reads, condenses and caches one campaign file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "model/client.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/words.hpp"  // first_words

namespace tomeva {

struct CampaignFile {
    std::string id;
    std::string name;
    std::string kind;         // "pdf" or "text"
    std::string source_path;  // as the import or refresh received it
    bool enabled = true;
    uint64_t word_count = 0;  // words of the cached text
    bool summarized = false;  // the cached text is the model's condensation
    std::string content_hash; // empty when hashing the source failed
    bool operator==(const CampaignFile&) const = default;
};

struct Campaign {
    std::string id;
    std::string name;
    std::vector<CampaignFile> files;
    bool operator==(const Campaign&) const = default;
};

// Typed readers (throw json::ReadError inside json::read_text/read_value).
CampaignFile read_campaign_file(json::Node n);
Campaign read_campaign(json::Node n);
std::vector<Campaign> read_campaign_list(json::Node n);

json::Json campaign_file_json(const CampaignFile& f);
json::Json campaign_json(const Campaign& c);
json::Json campaigns_json(const std::vector<Campaign>& list);

std::filesystem::path campaigns_file_path(const std::filesystem::path& data_dir);

// The campaigns of campaigns.json, read whole: the empty list only when
// nothing is there, not even a link. A file that cannot be looked at,
// followed, read or parsed is an error: "Cannot read campaigns.json",
// "Cannot parse campaigns.json", with the system's or the reader's error as
// cause.
Result<std::vector<Campaign>> read_campaigns(const std::filesystem::path& data_dir);
// The campaigns of a campaigns.json text; the reader's message.
Result<std::vector<Campaign>> parse_campaigns(std::string_view text);

// Replaces campaigns.json through a temporary (flushed to disk, removed on
// failure).
// A present file that cannot be read as campaigns is first moved aside.
// Saves are serialised within the process.
// Errors: "Cannot serialise campaigns", "Cannot write campaigns.json: {}",
// "Cannot finalise campaigns.json: {}" (the cause).
Status write_campaigns(const std::filesystem::path& data_dir, const std::vector<Campaign>& list);

// <data dir>/campaign_files/<id>.txt, the folder created when missing.
// Refuses an id that is not one plain file-name component ("Invalid campaign
// file id"). Error: "Cannot create campaign_files dir".
Result<std::filesystem::path> campaign_text_path(const std::filesystem::path& data_dir, std::string_view file_id);

// Deletes the cached text of a file id; a missing text is no error.
// Error: "Cannot delete cached campaign file".
Status delete_campaign_text(const std::filesystem::path& data_dir, std::string_view file_id);

// Words above which a campaign file is condensed by the model.
inline constexpr size_t kCondenseThreshold = 2000;
// Words of the source that the model sees.
inline constexpr size_t kCondenseInputWords = 6000;
// Words kept when condensing fails.
inline constexpr size_t kFallbackWords = 2500;
// The largest text file read as a campaign file, far more than the words
// that are kept of it; a larger one is refused before it is read.
inline constexpr uint64_t kCampaignTextLimit = uint64_t(32) << 20;
inline constexpr std::string_view kCampaignTextLimitText = "32 MiB";

// The condensing prompt around the model input.
std::string condense_prompt(std::string_view input);
// The body of the condensing request (members in ascending name order).
std::string condense_request_body(std::string_view model, std::string_view prompt);

// "pdf" when the source's extension is pdf in any letter case, else "text".
std::string campaign_file_kind(std::string_view source_path);
// The file name without its last extension, underscores and hyphens turned
// into spaces; "Untitled" when the path has no file name.
std::string campaign_file_name(std::string_view source_path);

// The longest the model server may stay silent on a condensing request, as
// on the requests of indexing.
inline constexpr std::chrono::milliseconds kCondenseSilenceLimit = kIndexSilenceLimit;

// Reads the source, condenses it when long (or truncates it when condensing
// fails, the server silent for `silence` included), caches the text under
// the file id and answers the record. The cached text stays locked (flock)
// by this process until write_campaigns saves a list that names it, or
// delete_campaign_text removes it.
Result<CampaignFile> summarise_campaign_file(const std::filesystem::path& data_dir, const std::string& file_id,
                                             const std::string& source_path, const std::string& server,
                                             const std::string& model, Silence silence = kCondenseSilenceLimit);

}  // namespace tomeva
