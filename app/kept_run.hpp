// What the window keeps of this run for its page, in memory only: the
// entries of the Scratchpad history in the order they were made, and the
// last value of every other item the page keeps (its template, its question,
// the answer on show, whether an answer streams). A page loaded again after
// its web process ended recalls them and comes back as it was.
#pragma once

#include <vector>

#include "support/error.hpp"
#include "support/json.hpp"

namespace tomeva::app {

class KeptRun {
public:
    // {"entry": {...}} adds a history entry; every other member replaces the
    // item of its name. Arguments that are no object are refused.
    Status keep(const json::Json& args);
    // {"history": [the entries, newest first], "<item>": value, ...}
    json::Json recall() const;
    void clear();

private:
    std::vector<json::Json> history_;  // oldest first
    json::Json items_ = json::Json::object();
};

}  // namespace tomeva::app
