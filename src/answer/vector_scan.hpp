// The nearest chunks of one store, found by reading the vector table's own
// storage (its chunks of 1024 vectors) instead of through the vector
// extension's search: on the question's connection and, for a store of
// several chunks, on connections of threads beside it. The answer is the
// extension's to the bit: each distance is the same sum of squared
// differences taken in the same order, and equal distances keep its order
// (the earlier chunk first, within a chunk the later slot first).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "support/sqlite.hpp"

namespace tomeva {

// One of the nearest vectors: the chunk id it belongs to and its distance.
struct NearChunk {
    int64_t id = 0;
    float distance = 0.0f;
};

class VectorScan {
public:
    // The k nearest vectors of `store` (a connection to the store file at
    // `path`) to each query, nearest first. Nothing when the scan cannot
    // stand in for the extension's search: another version of the extension
    // than the one whose search it repeats, a vector table that is not the
    // store schema's, a query of another width, a k outside 1 to 4096, a
    // distance that is not a number, a vector table chunk of another size
    // than the extension's, or any read that fails. The caller then runs the
    // extension's search, which gives its own answer or error.
    // `meanwhile`, when given, runs exactly once whatever the outcome, free
    // to read `store` while the threads beside (if any) already scan; the
    // question's other reads of the store fit there.
    static std::optional<VectorScan> run(const db::Db& store, const std::filesystem::path& path,
                                         std::span<const std::span<const float>> queries, uint64_t k,
                                         const std::function<void()>& meanwhile = {});

    const std::vector<NearChunk>& nearest(size_t query) const { return nearest_[query]; }

    // Whether every read of the store from the start of the scan up to this
    // call, the scan's own and those the caller made on the same connection
    // since, saw one and the same state of the store: nothing was committed
    // to it in between and, when connections beside the question's read it,
    // its path still names the file the question's connection has open.
    bool unchanged() const;

private:
    VectorScan(const db::Db& store, int64_t version, bool beside)
        : store_(&store), version_(version), beside_(beside) {}

    const db::Db* store_;
    int64_t version_;
    bool beside_;
    std::vector<std::vector<NearChunk>> nearest_;
};

}  // namespace tomeva
