// The ask command's records: the request, the sources and retrieval
// events, the campaign context and the rules-mode page index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "answer/retrieve.hpp"
#include "support/error.hpp"
#include "support/json.hpp"
#include "support/shell.hpp"

namespace tomeva {

struct CampaignFileRef {
    std::string id;
    std::string name;
};

// Fields in their declared order (the array form and the order of the
// missing-field checks follow it).
struct QueryRequest {
    std::vector<std::string> db_paths;
    std::vector<std::string> db_names;
    std::string query;
    std::optional<std::string> directive;
    uint64_t top_k = 0;
    bool use_hyde = false;
    std::string llm_model;
    std::string embed_model;
    std::string ollama_url;
    std::string personality;
    bool debug_retrieval = false;
    bool rules_mode = false;
    std::string template_id;  // JSON key `template`
    std::vector<CampaignFileRef> campaign_files;
};

// Typed readers (object or array form); errors are the JSON reader's.
QueryRequest read_query_request(json::Node n);
CampaignFileRef read_campaign_file_ref(json::Node n);

struct Source {
    std::string source;
    uint64_t page = 0;
};

struct QueryResult {
    std::string output;
    std::vector<Source> sources;
};

// One citation per passage, in order, nothing merged.
std::vector<Source> sources_of(const std::vector<RetrievedChunk>& passages);
json::Json sources_json(const std::vector<Source>& sources);
// sources_json written compactly, as the retrieval_sources payload goes out.
std::string serialize_sources(const std::vector<Source>& sources);
// {"output","sources"}, compact.
json::Json query_result_json(const QueryResult& result);

// The `debug_retrieval` payload: one item per passage with its text cut at
// 120 bytes (on a character boundary, then "…").
json::Json debug_retrieval_json(const std::vector<RetrievedChunk>& passages);

// The cached texts of the named campaign files (2500 words each at most)
// under the fixed instruction; none when no file gives text. Files that
// cannot be found, read or decoded are left out.
std::optional<std::string> build_campaign_context(const std::vector<CampaignFileRef>& files,
                                                  const std::filesystem::path& data_dir);

// The rules-mode answer: the pages of each source, then numbered excerpts.
std::string build_page_index(const std::vector<RetrievedChunk>& passages);

}  // namespace tomeva
