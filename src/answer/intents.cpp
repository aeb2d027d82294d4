/*
 * Turns the wording of a question and the id of its template into a set of flags, and supplies the
 * looked-up term and the prompt text for glossary questions. Nearly all wording tests are
 * substring searches of the lower-cased question in the constant phrase tables below; the glossary
 * test alone adds ordered rules and looks at the capitals as typed. The functions share only those
 * tables and keep no state between calls, so they can be called in any order.
 */
#include "answer/intents.hpp"

#include <fmt/format.h>
#include <span>
#include <unicode/uchar.h>

#include "support/utf8.hpp"
#include "support/words.hpp"

namespace tomeva {

namespace {

using Phrases = std::span<const std::string_view>;

// One hit here is enough, whatever the object: "how to make a potion" counts as well as "how to
// make a character".
constexpr std::string_view kChargen[] = {
    "create a character", "creating a character", "character creation", "make a character", "making a character",
    "build a character",  "building a character", "new character",      "character generation", "chargen",
    "char gen",           "how do i make",        "how to make a",      "how do i create",      "how to create a",
    "how do i build",     "how to build a",       "starting character", "generate a character", "creation process",
    "generation process", "what steps",           "what are the steps", "walk me through",      "walk through",
};
// These verbs and point words count only together with a word from kTraits: "spend points on
// skills" passes, "spend freebie points" does not.
constexpr std::string_view kAllocation[] = {"distribute", "spend",        "assign",          "allocate",       "prioritise",
                                 "prioritize", "freebie",      "bonus points",    "starting points", "creation points"};
constexpr std::string_view kTraits[] = {"character", "attributes", "skills", "abilities", "background"};
constexpr std::string_view kNotLexicon[] = {"how do i", "how to roll", "how many dice", "how does"};
// The trailing spaces matter: "define " is not found in "defined", and a trimmed question that
// ends in "what is a" does not match the last entry.
constexpr std::string_view kGlossary[] = {"define ",          "definition of ",      "meaning of ",
                               "what does ",       "what do ",            "explain the term",
                               "explain the concept", "what is the term", "what is a "};
constexpr std::string_view kOpenings[] = {"what is ", "what are ", "what's a ", "what's the "};
// Everyday words that, typed in lower case as the whole subject, do not make a glossary question.
// Entries must be lower case, since they are compared with a lower-cased word.
constexpr std::string_view kNotTerms[] = {"enlightenment", "reality", "magic", "death", "life",  "power",  "evil",
                               "good",          "chaos",   "order", "time",  "space", "love",   "war",
                               "peace",         "truth",   "fate",  "light", "dark",  "darkness", "nature",
                               "free",          "will",    "the",   "a",     "an",    "this",   "that",
                               "everything",    "nothing", "something", "anything", "god", "gods"};
// An entry may also fit the glossary rule, and then both flags are set: "what is a botch" matches
// here and "what is a " in kGlossary.
constexpr std::string_view kMechanics[] = {
    "how do i roll",       "how to roll",          "how many dice",         "what happens if i fail",
    "what happens on a failure", "what happens if i botch", "what happens on a botch", "what is a botch",
    "what is difficulty",  "how does rolling work", "how does the dice",    "dice pool",
    "target number",       "roll for",             "how does combat work",  "how does action",
    "resolution",          "mechanic",             "mechanics",             "difficulty rating",
    "number of successes", "combat maneuver",      "cmb",                   "cmd",
    "base attack bonus",   "attack of opportunity", "how does grapple",     "how does trip",
    "how does disarm",     "how does bull rush",   "how does sunder",       "iterative attack",
    "full attack",         "concentration check",  "saving throw",          "damage reduction",
    "spell resistance",    "how does concentration work", "proficiency bonus", "how does spellcasting",
    "how do saving throws", "advantage and disadvantage", "action economy",  "bonus action",
    "death save",          "death saving throw",   "device rating",         "noise",
    "hot-sim",             "cold-sim",             "ar vs vr",              "matrix action",
    "hacking action",      "data spike",           "brute force",           "hack on the fly",
    "dumpshock",           "biofeedback",          "edge",
};
constexpr std::string_view kAntagonists[] = {"antagonist", "antagonists", "enemy",     "enemies",     "villain",
                                  "villains",   "opposition",  "threat",    "threats",     "bestiary",
                                  "monster",    "monsters",    "creature",  "creatures",   "npc profile",
                                  "sample npc", "ready-made",  "pre-made character", "storytelling character"};
constexpr std::string_view kSpells[] = {"what spells",  "spell list",        "which spells", "what cantrips",
                             "what rituals", "complex forms",     "what powers does", "spell options"};
// Apart from the general words, a state counts only after "what does": "what does stunned mean"
// matches, "he is stunned" does not.
constexpr std::string_view kConditions[] = {
    "condition",          "conditions",          "status effect",        "what does blinded",
    "what does charmed",  "what does frightened", "what does grappled",  "what does paralyzed",
    "what does poisoned", "what does restrained", "what does stunned",   "what does prone",
    "what does exhaustion", "what does incapacitated", "what does confused", "what does shaken",
    "what does fatigued", "what does flat-footed", "what does petrified",
};
constexpr std::string_view kSubjectOpenings[] = {"what is ",  "what are ", "what's a ",      "what's the ", "define ",
                                      "definition of ", "meaning of ", "what does ", "what do ", "explain the term "};

// Ignores word boundaries, so "monster" is also found in "monsters". The phrases must be lower
// case because callers pass lower-cased text.
bool contains_any(std::string_view text, Phrases phrases) {
    for (std::string_view p : phrases)
        if (text.find(p) != std::string_view::npos) return true;
    return false;
}

// Returns a view into the argument and may leave white space that stood before the marks, which is
// why callers trim the result.
std::string_view strip_question_marks(std::string_view s) {
    while (!s.empty() && s.back() == '?') s.remove_suffix(1);
    return s;
}

bool is_upper(char32_t cp) { return (cp >= 'A' && cp <= 'Z') || u_hasBinaryProperty(UChar32(cp), UCHAR_UPPERCASE); }

bool is_alpha_or_numeric(char32_t cp) {
    if (u_hasBinaryProperty(UChar32(cp), UCHAR_ALPHABETIC)) return true;
    int8_t t = u_charType(UChar32(cp));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The order decides: a kNotLexicon phrase vetoes everything after it, a kGlossary phrase then
// accepts, and only the remaining questions are judged by their opening. "how do i find the
// meaning of arete" is therefore refused.
bool lexicon_rule(std::string_view question) {
    std::string_view trimmed = trim_white_space(question);
    std::string q = lower_case(trimmed);
    if (contains_any(q, kNotLexicon)) return false;
    if (contains_any(q, kGlossary)) return true;
    for (std::string_view opening : kOpenings) {
        if (!std::string_view(q).starts_with(opening)) continue;
        std::string_view subject = trim_white_space(strip_question_marks(std::string_view(q).substr(opening.size())));
        if (subject.empty()) return false;
        // The typed character after the opening (the opening is ASCII, so p
        // bytes are p characters).
        size_t i = 0;
        // Steps by characters through the typed text, because lower-casing can change a
        // character's byte length and an offset into q need not fit trimmed.
        for (size_t k = 0; k < opening.size() && i < trimmed.size(); ++k) next_code_point(trimmed, i);
        // A capital accepts the subject before the word count and kNotTerms are looked at: "What
        // is Magic?" and "What are Blood Points?" pass, while "what is magic" and "what are blood
        // points" fail below.
        if (i < trimmed.size() && is_upper(next_code_point(trimmed, i))) return true;
        auto words = split_words(subject);
        if (words.size() != 1) return false;
        for (std::string_view w : kNotTerms)
            if (words[0] == w) return false;
        return true;
    }
    return false;
}

}  // namespace

// The flags are independent, so several can be set at once. An empty question leaves just those
// that the template sets.
IntentSet detect_intents(std::string_view question, std::string_view template_id) {
    std::string low = lower_case(question);
    // The ids are compared exactly, case included; any other id sets no flag by itself.
    bool npc = template_id == "npc", encounter = template_id == "encounter", item = template_id == "item";
    IntentSet s;
    s.chargen = contains_any(low, kChargen) || (contains_any(low, kAllocation) && contains_any(low, kTraits));
    // Gets the question as typed, not low, since the rule needs its capitals.
    s.lexicon = lexicon_rule(question);
    s.system_trait = npc;
    s.core_mechanic = contains_any(low, kMechanics);
    s.antagonist = contains_any(low, kAntagonists);
    s.spell_list = npc || contains_any(low, kSpells);
    s.equipment = npc || encounter;
    s.class_feature = npc;
    s.condition = contains_any(low, kConditions);
    s.bestiary = npc || encounter;
    s.item_catalogue = item;
    s.item_creation = item;
    return s;
}

// Takes one word: the first after a known opening, or else the first of the whole question. "What
// does Frenzy mean?" gives "frenzy". The result is a copy because the views point into the local
// low.
std::string lexicon_subject(std::string_view question) {
    std::string low = lower_case(trim_white_space(question));
    std::string_view s = trim_white_space(strip_question_marks(low));
    for (std::string_view opening : kSubjectOpenings) {
        if (!s.starts_with(opening)) continue;
        auto words = split_words(s.substr(opening.size()));
        if (words.empty()) return {};
        std::string_view w = words[0];
        // drop trailing characters that are neither letters nor digits
        while (!w.empty()) {
            // Goes back a whole character at a time, so a multi-byte mark such as a curly quote is
            // never cut in half. Leading marks stay, and a word made only of marks ends up empty.
            size_t start = utf8_char_start(w, w.size() - 1);
            // next_code_point advances its index, so a copy is passed and start still marks the
            // cut.
            size_t i = start;
            if (is_alpha_or_numeric(next_code_point(w, i))) break;
            w = w.substr(0, start);
        }
        return std::string(w);
    }
    // Without an opening the first word keeps its punctuation: "arete, please" gives "arete,".
    auto words = split_words(s);
    return words.empty() ? std::string() : std::string(words[0]);
}

// The question goes in unchanged, as a format argument, so braces in it are not read as
// placeholders. The Arete sentence is fixed example wording, whatever term was asked about.
std::string lexicon_directive(std::string_view question) {
    return fmt::format(
        "The excerpts are from the game's Glossary or Lexicon. Answer ONLY the specific question: {}. If the excerpts "
        "contain a definition for the term asked about, give it directly in 1-3 sentences. If the excerpts do NOT "
        "define that specific term, say so explicitly (e.g. 'Arete is not defined in the provided glossary "
        "excerpts') and do not attempt to answer from other content. Do NOT list or summarise other terms from the "
        "glossary. Do NOT restate the question. Do NOT speculate.",
        question);
}

}  // namespace tomeva
