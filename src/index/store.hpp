// The book store: one SQLite file per book with its chunks, vectors,
// full-text index, section flags and back-of-book index terms.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "index/chunk.hpp"
#include "model/embed.hpp"
#include "support/error.hpp"
#include "support/sqlite.hpp"

namespace tomeva {

// The twelve kinds of section a chunk can be flagged with. The order is the
// order of the flag columns in `chunks`.
enum class SectionKind : uint8_t {
    Chargen,
    Lexicon,
    SystemTrait,
    CoreMechanic,
    Antagonist,
    ItemCreation,
    ItemCatalogue,
    SpellList,
    Equipment,
    ClassFeature,
    Condition,
    Bestiary,
};

struct SectionKindInfo {
    SectionKind kind;
    std::string_view tag;     // "lexicon": log tag and index_meta key stem
    std::string_view column;  // "is_lexicon": the flag column of `chunks`
};

// The only source of flag-column names that reach SQL.
inline constexpr std::array<SectionKindInfo, 12> kSectionKinds{{
    {SectionKind::Chargen, "chargen", "is_chargen"},
    {SectionKind::Lexicon, "lexicon", "is_lexicon"},
    {SectionKind::SystemTrait, "system_trait", "is_system_trait"},
    {SectionKind::CoreMechanic, "core_mechanic", "is_core_mechanic"},
    {SectionKind::Antagonist, "antagonist", "is_antagonist"},
    {SectionKind::ItemCreation, "item_creation", "is_item_creation"},
    {SectionKind::ItemCatalogue, "item_catalogue", "is_item_catalogue"},
    {SectionKind::SpellList, "spell_list", "is_spell_list"},
    {SectionKind::Equipment, "equipment", "is_equipment"},
    {SectionKind::ClassFeature, "class_feature", "is_class_feature"},
    {SectionKind::Condition, "condition", "is_condition"},
    {SectionKind::Bestiary, "bestiary", "is_bestiary"},
}};

// The eleven kinds after character creation, in the order their flag
// columns are ensured and their sections tagged.
inline constexpr std::span<const SectionKindInfo> kTaggedSectionKinds{kSectionKinds.data() + 1, 11};

constexpr const SectionKindInfo& section_kind_info(SectionKind k) { return kSectionKinds[size_t(k)]; }
constexpr std::string_view section_tag(SectionKind k) { return section_kind_info(k).tag; }
constexpr std::string_view flag_column(SectionKind k) { return section_kind_info(k).column; }

// The `meta` source of a store: the PDF path's last component, or "unknown"
// when it has none or it is not valid UTF-8.
std::string store_source_name(const std::filesystem::path& pdf_path);

// Creates the store's folder, opens (creates) the file, switches it to WAL,
// runs the schema with vectors of `width` floats and inserts the three
// `meta` rows. Errors: "Cannot create index dir: {}" (folder),
// "Cannot open database: {}" (store path), "Failed to initialise schema",
// or the database error of the WAL statement or of a `meta` insert.
// `shown_path`, when given, stands for store_path in texts and the log.
Result<db::Db> create_store(const std::filesystem::path& store_path, std::string_view source, uint64_t width,
                            const std::filesystem::path& shown_path = {});

// The vector width of a `chunk_embeddings` table whose CREATE statement (as
// sqlite_master keeps it) is exactly the one create_store runs: float
// vectors with the extension's defaults for everything else. Nothing for
// any other text.
std::optional<uint64_t> schema_vector_width(std::string_view create_sql);

// A store built beside its target and moved over it only once complete, so
// that a failed or killed run never touches the target. The sibling
// "<target>.<8 hex>.tmp" holds an advisory lock for as long as its run
// lives; a sibling that nobody holds is left over from a killed run.
class StagedStore {
public:
    explicit StagedStore(std::filesystem::path target);
    ~StagedStore();  // removes the sibling and its companions unless committed
    StagedStore(const StagedStore&) = delete;
    StagedStore& operator=(const StagedStore&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Creates the target's folder, removes the target's stale siblings and
    // creates and locks this run's sibling; a companion of the target that is
    // there and is no regular file refuses it first.
    // Errors: "Cannot create index dir: {}" (folder), "Cannot open database: {}"
    // (target), each over the system error or "{companion} is not a regular
    // file ({kind})".
    Status reserve();
    // Copies the target's database (when there is one) into the sibling, so
    // that tables the run does not rebuild are kept. The database error.
    Status seed_from_target();
    // Drops the target's journal companions (they belong to the old file and
    // would be replayed into the new one) and renames the sibling over the
    // target. Every connection to the sibling must be closed.
    // Error: the system's text, or "{companion} is not a regular file
    // ({kind})" before anything is moved.
    Status commit();

private:
    std::filesystem::path target_;
    std::filesystem::path path_;
    int lock_fd_ = -1;
    bool committed_ = false;
};

// Removes, in `dir`, the staged siblings that no live run holds, with their
// companions (and the fresh files "<sibling>.new" a run killed while it
// locked one left): those of `target_name` when given, else those of any "*.db".
void remove_stale_staged_stores(const std::filesystem::path& dir, std::string_view target_name = {});

// The `terms` table with its `terms_term` index and the `index_meta` table.
// Error: "Failed to create terms table" over the database error.
Status create_term_tables(const db::Db& store);

// Writes one `index_meta` row (the value as decimal text), replacing any
// row of that key.
Status set_index_meta(const db::Db& store, std::string_view key, uint64_t value);

// Adds the kind's flag column to `chunks` unless it is there already.
// Error: the database error of the ALTER statement.
Status ensure_flag_column(const db::Db& store, SectionKind kind);

// One chunk with its embedding, as one batch write receives it.
struct ChunkVector {
    const Chunk* chunk = nullptr;
    std::span<const float> vector;
};

// Writes the chunk rows and their vectors in one transaction; any failure
// rolls the batch back and is answered as the database error. A vector of
// the wrong width is refused by the vector table.
Status store_chunk_batch(const db::Db& store, std::span<const ChunkVector> batch);

// The chunk rows and vectors of one run, written with statements prepared
// once, in transactions of many rows: a transaction is committed when
// `vectors_per_commit` vectors have gone into it, or by commit(). One
// transaction is open at a time; a failed write rolls back what the open
// transaction holds.
class StoreWriter {
public:
    // Errors: the database error of a statement.
    static Result<StoreWriter> open(const db::Db& store, size_t vectors_per_commit = 512);

    // The chunks' rows (no vector).
    Status write_chunks(std::span<const Chunk> chunks);
    // The vector of each chunk, pairwise. A vector of the wrong width is
    // refused by the vector table.
    Status write_vectors(std::span<const Chunk> chunks, std::span<const Embedding> vectors);
    // Commits the open transaction, if any.
    Status commit();
    // For the time the next batch is awaited: at most every 100 ms, commits
    // and moves the write-ahead log into the store file, so that closing the
    // store has little left to do.
    Status idle();

private:
    StoreWriter(const db::Db& store, size_t per_commit) : store_(&store), per_commit_(per_commit) {}
    Status begin();

    const db::Db* store_;
    size_t per_commit_;
    size_t in_tx_ = 0;
    std::chrono::steady_clock::time_point checkpointed_{};
    db::Stmt chunk_st_, vec_st_;
    std::optional<db::Transaction> tx_;
};

// Builds the full-text index from every row of `chunks`; the database error
// on failure. Success logs "FTS index built" unless `announce` is false.
Status rebuild_fts(const db::Db& store, bool announce = true);
// The log line of a built full-text index.
void announce_fts_built();

// Runs `work` on the store connection while holding the run's store lock;
// skips it when the lock is unusable.
using WithStore = std::function<void(const std::function<void(const db::Db&)>& work)>;

// Deletes the store file and its -wal, -shm and -journal companions where
// they exist; failures are ignored.
void remove_store_file(const std::filesystem::path& store_path);

// A connection of this process that reads a store file. While one is open
// on a path, a replacement of that file leaves the journal companions the
// connection uses in place under other names (see replace_store_file); the
// last reader to close removes them. A reader whose file was replaced closes
// without touching the companions now at its path, which belong to the new
// file.
class StoreReader : public db::Db {
public:
    StoreReader() = default;
    StoreReader(db::Db db, const std::filesystem::path& path);
    StoreReader(StoreReader&& o) noexcept;
    ~StoreReader();

private:
    void release();
    std::string key_;
    uint64_t dev_ = 0, ino_ = 0;
};

// Moves `staged` over `target`. Journal companions left at the target belong
// to the old file and would be replayed into the new one, so they go first:
// removed when no reader of this process has the target open, otherwise
// renamed aside and removed once the last such reader has closed. The
// staged file's connection must be closed. Error: the file-system error text.
std::expected<void, std::string> replace_store_file(const std::filesystem::path& staged,
                                                    const std::filesystem::path& target);

}  // namespace tomeva
