/*
 * Stores what the page hands over and gives it back as one object. History entries pile up, while
 * any other item holds just its latest value.
 */
#include "kept_run.hpp"

namespace tomeva::app {

Status KeptRun::keep(const json::Json& args) {
    // Both checks come before the first change, so refused arguments leave the kept state as it
    // was.
    if (!args.is_object()) return fail("invalid args for command `keep`: an object is expected");
    if (args.contains("entry") && !args["entry"].is_object())
        return fail("invalid args `entry` for command `keep`: an object is expected");
    for (const auto& [key, value] : args.items()) {
        if (key == "entry") history_.push_back(value);
        else items_[key] = value;
    }
    return {};
}

json::Json KeptRun::recall() const {
    json::Json out = json::Json::object();
    out["history"] = json::Json::array();
    for (auto it = history_.rbegin(); it != history_.rend(); ++it) out["history"].push_back(*it);
    // An item named "history" is left out, as it would replace the list built above.
    for (const auto& [key, value] : items_.items())
        if (key != "history") out[key] = value;
    return out;
}

void KeptRun::clear() {
    history_.clear();
    items_ = json::Json::object();
}

}  // namespace tomeva::app
