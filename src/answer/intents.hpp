// Which kinds of tagged section a question calls for, from its wording and
// the chosen template.
#pragma once

#include <string>
#include <string_view>

namespace tomeva {

struct IntentSet {
    bool chargen = false;
    bool lexicon = false;
    bool system_trait = false;
    bool core_mechanic = false;
    bool antagonist = false;
    bool spell_list = false;
    bool equipment = false;
    bool class_feature = false;
    bool condition = false;
    bool bestiary = false;
    bool item_catalogue = false;
    bool item_creation = false;
    bool operator==(const IntentSet&) const = default;
};

IntentSet detect_intents(std::string_view question, std::string_view template_id);

// The term a glossary question asks about, lower-cased ("" when none).
std::string lexicon_subject(std::string_view question);

// The question text handed to the model when glossary chunks were injected.
std::string lexicon_directive(std::string_view question);

}  // namespace tomeva
