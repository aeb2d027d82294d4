/*
 * Stands in for the indexing pipeline: a call ignores its arguments, builds no store and fails at
 * once with a fixed message.
 */
#include "lib/index_pipeline.hpp"

namespace tomeva {

std::expected<std::uint64_t, PipelineError> run_index_pipeline(
    const ShellHandle&, const std::string&, const std::string&, const std::string&, const std::string&,
    const std::string&, const std::filesystem::path&, bool, const CancelFlag&) {
    return std::unexpected(PipelineError{"Indexing is not available in this build", false});
}

}  // namespace tomeva
