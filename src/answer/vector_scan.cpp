#include "answer/vector_scan.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include <sqlite3.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "index/store.hpp"
#include "support/read_ahead.hpp"
#include "support/spares.hpp"
#include "support/tasks.hpp"

namespace tomeva {

namespace {

// The extension whose search the scan repeats: another version may take
// its distances or order its ties otherwise.
constexpr std::string_view kExtensionVersion = "v0.1.9";
// Vectors per chunk of the vector table: the extension's default, which the
// store schema keeps.
constexpr size_t kChunkSlots = 1024;
// The largest k the extension takes, and the widest vector it declares.
constexpr uint64_t kMaxK = 4096;
constexpr uint64_t kMaxWidth = 8192;
// A chunk's vectors are read a slice at a time, small enough to stay in the
// core's cache while their distances are taken.
constexpr size_t kSliceBytes = 128 * 1024;

// ---- distances --------------------------------------------------------------
//
// The extension's distance of a vector v to the query q: s = 0, then for
// each component in order s += (v[i] - q[i])^2, each step rounded to float,
// and the square root of s. Here several vectors go side by side, one per
// lane, each lane taking exactly those steps in that order (this file is
// built without fused multiply-add).

float distance_of(const float* v, const float* q, size_t width) {
    float s = 0.0f;
    for (size_t i = 0; i < width; ++i) {
        const float t = v[i] - q[i];
        s += t * t;
    }
    return std::sqrt(s);
}

#if defined(__SSE2__)

inline __m128 add_square(__m128 sum, __m128 v, __m128 q) {
    const __m128 t = _mm_sub_ps(v, q);
    return _mm_add_ps(sum, _mm_mul_ps(t, t));
}

// The distances of eight consecutive vectors.
void distances_of_eight(const float* v, const float* q, size_t width, float* out) {
    const float* a[4] = {v, v + width, v + 2 * width, v + 3 * width};
    const float* b[4] = {v + 4 * width, v + 5 * width, v + 6 * width, v + 7 * width};
    __m128 sa = _mm_setzero_ps(), sb = _mm_setzero_ps();
    size_t i = 0;
    for (; i + 4 <= width; i += 4) {
        __m128 a0 = _mm_loadu_ps(a[0] + i), a1 = _mm_loadu_ps(a[1] + i), a2 = _mm_loadu_ps(a[2] + i),
               a3 = _mm_loadu_ps(a[3] + i);
        __m128 b0 = _mm_loadu_ps(b[0] + i), b1 = _mm_loadu_ps(b[1] + i), b2 = _mm_loadu_ps(b[2] + i),
               b3 = _mm_loadu_ps(b[3] + i);
        // Lane j of row r: component i + r of vector j.
        _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
        _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
        const __m128 q0 = _mm_set1_ps(q[i]), q1 = _mm_set1_ps(q[i + 1]), q2 = _mm_set1_ps(q[i + 2]),
                     q3 = _mm_set1_ps(q[i + 3]);
        sa = add_square(sa, a0, q0);
        sb = add_square(sb, b0, q0);
        sa = add_square(sa, a1, q1);
        sb = add_square(sb, b1, q1);
        sa = add_square(sa, a2, q2);
        sb = add_square(sb, b2, q2);
        sa = add_square(sa, a3, q3);
        sb = add_square(sb, b3, q3);
    }
    for (; i < width; ++i) {
        const __m128 qi = _mm_set1_ps(q[i]);
        sa = add_square(sa, _mm_setr_ps(a[0][i], a[1][i], a[2][i], a[3][i]), qi);
        sb = add_square(sb, _mm_setr_ps(b[0][i], b[1][i], b[2][i], b[3][i]), qi);
    }
    _mm_storeu_ps(out, _mm_sqrt_ps(sa));
    _mm_storeu_ps(out + 4, _mm_sqrt_ps(sb));
}

#endif

// The distances of n consecutive vectors.
void distances(const float* v, size_t n, const float* q, size_t width, float* out) {
    size_t j = 0;
#if defined(__SSE2__)
    for (; j + 8 <= n; j += 8) distances_of_eight(v + j * width, q, width, out + j);
#endif
    for (; j < n; ++j) out[j] = distance_of(v + j * width, q, width);
}

// ---- the vector table ---------------------------------------------------------

// One chunk of the vector table: which slots hold a vector, and whose.
struct Chunk {
    int64_t id = 0;
    std::vector<unsigned char> validity;  // a bit per slot, lowest bit first
    std::vector<int64_t> rowids;

    bool holds(size_t slot) const { return (validity[slot / 8] >> (slot % 8)) & 1; }
};

bool is_blob_of(sqlite3_stmt* st, int col, size_t bytes) {
    return sqlite3_column_type(st, col) == SQLITE_BLOB && size_t(sqlite3_column_bytes(st, col)) == bytes;
}

// The chunks in the order the extension's search takes them; nothing when a
// read fails or a chunk is not of the expected shape.
std::optional<std::vector<Chunk>> read_chunks(const db::Db& store) {
    auto st = store.prepare("SELECT chunk_id, validity, rowids FROM chunk_embeddings_chunks");
    if (!st) return std::nullopt;
    std::vector<Chunk> chunks;
    for (;;) {
        auto row = st->step();
        if (!row) return std::nullopt;
        if (!*row) return chunks;
        sqlite3_stmt* h = st->handle();
        if (sqlite3_column_type(h, 0) != SQLITE_INTEGER || !is_blob_of(h, 1, kChunkSlots / 8) ||
            !is_blob_of(h, 2, kChunkSlots * sizeof(int64_t)))
            return std::nullopt;
        Chunk c;
        c.id = sqlite3_column_int64(h, 0);
        const auto* validity = static_cast<const unsigned char*>(sqlite3_column_blob(h, 1));
        c.validity.assign(validity, validity + kChunkSlots / 8);
        c.rowids.resize(kChunkSlots);
        std::memcpy(c.rowids.data(), sqlite3_column_blob(h, 2), kChunkSlots * sizeof(int64_t));
        chunks.push_back(std::move(c));
    }
}

std::optional<size_t> vector_width(const db::Db& store) {
    auto st = store.prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name='chunk_embeddings'");
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row || sqlite3_column_type(st->handle(), 0) != SQLITE_TEXT) return std::nullopt;
    auto width = schema_vector_width(st->col_text(0));
    if (!width || *width > kMaxWidth) return std::nullopt;
    return size_t(*width);
}

// Whether the extension loaded into this process is the one the scan
// repeats (asked once, of the first connection that asks).
bool known_extension(const db::Db& store) {
    static const bool known = [&] {
        auto st = store.prepare("SELECT vec_version()");
        if (!st) return false;
        auto row = st->step();
        return row && *row && st->col_text(0) == kExtensionVersion;
    }();
    return known;
}

std::optional<int64_t> data_version(const db::Db& store) {
    auto st = store.prepare("PRAGMA data_version");
    if (!st) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->col_int(0);
}

// Whether each read of the connection takes a read transaction of its own,
// so that a commit by another between two of them shows in its data
// version: no transaction is open and no statement is part way through.
bool reads_in_turns(const db::Db& store) {
    if (!sqlite3_get_autocommit(store.handle())) return false;
    for (sqlite3_stmt* st = sqlite3_next_stmt(store.handle(), nullptr); st; st = sqlite3_next_stmt(store.handle(), st))
        if (sqlite3_stmt_busy(st)) return false;
    return true;
}

// Whether the connection's path no longer names the file it has open (or
// that cannot be told).
bool file_moved(const db::Db& store) {
    int moved = 1;
    if (sqlite3_file_control(store.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return true;
    return moved != 0;
}

// A slot of a chunk and its distance; per chunk, the nearest slots of each
// query.
struct Slot {
    float distance;
    uint32_t slot;
};
using ChunkNearest = std::vector<std::vector<Slot>>;

// The extension's order within one chunk: nearer first, and of equal
// distances the later slot first.
bool slot_before(const Slot& a, const Slot& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.slot > b.slot);
}

struct BlobHandle {
    sqlite3_blob* blob = nullptr;
    ~BlobHandle() {
        if (blob) sqlite3_blob_close(blob);
    }
};

// What the threads of one scan share.
struct Work {
    std::span<const std::span<const float>> queries;
    size_t width;
    size_t k;
    const std::vector<Chunk>& chunks;
    std::vector<ChunkNearest> nearest;  // by chunk
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
};

// A scan's slice of vectors and their distances, kept for the next scan on
// whatever thread (a question's own thread is new each time).
struct Buffers {
    std::vector<float> vectors, dist;
};

Spares<Buffers>& spare_buffers() {
    // At most one set for each scan that ran at one time; never destroyed,
    // for a scan may end while the process exits.
    static auto* s = new Spares<Buffers>(std::numeric_limits<size_t>::max());
    return *s;
}

// Takes chunks until none is left, reading them through `store`; false when
// a read fails or a distance is not a number.
bool scan_chunks(const db::Db& store, Work& w) {
    const size_t nq = w.queries.size();
    const size_t slice = std::clamp<size_t>(kSliceBytes / (w.width * sizeof(float)) / 8 * 8, 8, kChunkSlots);
    Spares<Buffers>::Lease kept(spare_buffers());
    std::vector<float>& vectors = kept->vectors;
    std::vector<float>& dist = kept->dist;
    if (vectors.size() < slice * w.width) vectors.resize(slice * w.width);
    if (dist.size() < nq * kChunkSlots) dist.resize(nq * kChunkSlots);
    BlobHandle b;
    for (size_t c; !w.failed.load(std::memory_order_relaxed) && (c = w.next.fetch_add(1)) < w.chunks.size();) {
        const Chunk& chunk = w.chunks[c];
        const int rc = b.blob ? sqlite3_blob_reopen(b.blob, chunk.id)
                              : sqlite3_blob_open(store.handle(), "main", "chunk_embeddings_vector_chunks00",
                                                  "vectors", chunk.id, 0, &b.blob);
        if (rc != SQLITE_OK || size_t(sqlite3_blob_bytes(b.blob)) != kChunkSlots * w.width * sizeof(float))
            return false;
        for (size_t at = 0; at < kChunkSlots; at += slice) {
            const size_t n = std::min(slice, kChunkSlots - at);
            bool any = false;
            for (size_t s = at; s < at + n && !any; ++s) any = chunk.holds(s);
            if (!any) continue;
            const size_t bytes = n * w.width * sizeof(float);
            if (sqlite3_blob_read(b.blob, vectors.data(), int(bytes), int(at * w.width * sizeof(float))) != SQLITE_OK)
                return false;
            for (size_t q = 0; q < nq; ++q)
                distances(vectors.data(), n, w.queries[q].data(), w.width, dist.data() + q * kChunkSlots + at);
        }
        ChunkNearest& out = w.nearest[c];
        out.resize(nq);
        for (size_t q = 0; q < nq; ++q) {
            std::vector<Slot>& slots = out[q];
            slots.reserve(kChunkSlots);
            for (size_t s = 0; s < kChunkSlots; ++s) {
                if (!chunk.holds(s)) continue;
                const float d = dist[q * kChunkSlots + s];
                if (std::isnan(d)) return false;
                slots.push_back({d, uint32_t(s)});
            }
            const size_t keep = std::min(w.k, slots.size());
            std::partial_sort(slots.begin(), slots.begin() + ptrdiff_t(keep), slots.end(), slot_before);
            slots.resize(keep);
        }
    }
    return true;
}

}  // namespace

std::optional<VectorScan> VectorScan::run(const db::Db& store, const std::filesystem::path& path,
                                          std::span<const std::span<const float>> queries, uint64_t k,
                                          const std::function<void()>& meanwhile) {
    auto stand_aside = [&]() -> std::optional<VectorScan> {
        if (meanwhile) meanwhile();
        return std::nullopt;
    };
    if constexpr (std::endian::native != std::endian::little) return stand_aside();
    if (queries.empty() || k < 1 || k > kMaxK || !known_extension(store)) return stand_aside();
    const auto width = vector_width(store);
    if (!width) return stand_aside();
    for (const auto& q : queries)
        if (q.size() != *width) return stand_aside();

    // Every read from here on is checked at the end to have seen the state
    // of this moment.
    const auto version = data_version(store);
    if (!version) return stand_aside();
    const auto chunks = read_chunks(store);
    if (!chunks) return stand_aside();

    Work w{queries, *width, size_t(k), *chunks, std::vector<ChunkNearest>(chunks->size()), {}, {}};
    // Other connections read the same file only while the path names it,
    // and only while this one's data version tells of commits meanwhile.
    const bool beside = chunks->size() > 1 && reads_in_turns(store) && !file_moved(store);
    const size_t workers = beside ? chunks->size() : 1;
    tasks::side_by_side(workers, [&](size_t i) {
        if (i == 0) {
            if (meanwhile) meanwhile();
            if (!scan_chunks(store, w)) w.failed = true;
            return;
        }
        if (w.next.load() >= w.chunks.size() || w.failed.load()) return;
        auto opened = db::open_read_ahead(path);
        if (!opened) {
            w.failed = true;
            return;
        }
        StoreReader beside(std::move(*opened), path);
        if (!scan_chunks(beside, w)) w.failed = true;
    });
    if (w.failed.load()) return std::nullopt;

    VectorScan scan(store, *version, beside);
    scan.nearest_.resize(queries.size());
    for (size_t q = 0; q < queries.size(); ++q) {
        // Across chunks, of equal distances the earlier chunk's first.
        struct Found {
            Slot s;
            size_t chunk;
        };
        std::vector<Found> found;
        for (size_t c = 0; c < chunks->size(); ++c)
            for (const Slot& s : w.nearest[c][q]) found.push_back({s, c});
        std::stable_sort(found.begin(), found.end(),
                         [](const Found& a, const Found& b) { return a.s.distance < b.s.distance; });
        if (found.size() > k) found.resize(size_t(k));
        auto& out = scan.nearest_[q];
        out.reserve(found.size());
        for (const Found& f : found) out.push_back({(*chunks)[f.chunk].rowids[f.s.slot], f.s.distance});
    }
    return scan;
}

bool VectorScan::unchanged() const {
    if (beside_ && file_moved(*store_)) return false;
    const auto now = data_version(*store_);
    return now && *now == version_;
}

}  // namespace tomeva
