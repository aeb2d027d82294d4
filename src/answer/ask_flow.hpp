// The question road: one question end to end.
#pragma once

#include <expected>
#include <string>

#include "answer/answer.hpp"
#include "support/shell.hpp"

namespace tomeva {

// One question end to end. Errors are the texts the front end shows
// ("Query embedding failed: {}", "Retrieval failed: {}", ...).
std::expected<QueryResult, std::string> answer_query(const ShellHandle& shell, QueryRequest request,
                                                     const CancelFlag& cancel);

}  // namespace tomeva
