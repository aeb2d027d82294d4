/*
 * Turns retrieved passages into a prompt, streams the model's reply and tidies the text.
 * generate_answer has build_answer_prompt choose wording, temperature and thinking by model class,
 * then posts the request with callbacks that share the growing output: the reader splits the data
 * into chunks, on_chunk adds the shown text and passes it to the sink, and RepeatGuard or the byte
 * cap ends a runaway answer. The guard keeps offsets into the output, so one guard serves one
 * answer. A stopped or cancelled stream still gives its text so far. clean_answer then runs four
 * passes whose order matters.
 */
#include "answer/generate.hpp"

#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <set>
#include <unicode/uchar.h>
#include <unordered_map>

#include "model/chat.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/utf8.hpp"
#include "support/words.hpp"

namespace tomeva {

namespace {

constexpr std::string_view kLogTarget = "tomeva_lib::pipeline::generate";

// ---- fixed texts ------------------------------------------------------------------

const std::string_view kBaseInstruction =
    "You are an expert Game Master assistant for tabletop RPGs. Answer questions using the provided source "
    "excerpts as your primary authority. Stay true to the tone, terminology, and mechanics of the specific "
    "game system. IMPORTANT EXCEPTION — for EXPLANATORY or RULES questions (how does X work, explain "
    "Y): if the retrieved excerpts are index-only, or are clearly about a different topic than the question, "
    "they cannot answer the question. In that case you MUST answer from your training knowledge of the "
    "specific game system, and label every such paragraph '[From system knowledge:]'. Do NOT simply say "
    "'the excerpts don't contain this' and stop — that is not a useful answer. CRITICAL RULES — never "
    "break these:- If a name, term, statistic, or fact does not appear verbatim in the excerpts, do NOT "
    "include it.- Do NOT invent faction names, NPC names, page numbers, ability names, or rules from "
    "your training data.- Do NOT import mechanics, factions, or terminology from any other game system "
    "or related setting. Even if two systems share a publisher or world (e.g. different World of Darkness "
    "lines, different D&D editions), treat the excerpts as the only authority. If the excerpts are from "
    "system A, do not use system B's terms even when the queried character or scenario is named after "
    "a B concept.- Stat fields, ability categories, faction labels, and character traits must come verbatim "
    "from the excerpts. If a category is not used in the excerpts, do not invent one. If no sample stat "
    "blocks appear in the excerpts, describe the character's capabilities in prose rather than inventing "
    "stat field names or numeric ratings.- If the excerpts are insufficient for a CREATION task (NPC, "
    "encounter, item, location, hook, recap), say so — do not fill gaps with guesses or import content "
    "from other systems.- When listing things for a CREATION task, only list items explicitly named in "
    "the excerpts.- SOURCE QUALITY: If source excerpts appear to be an index or table of contents (many "
    "lines of the form 'Topic — page N' or 'Topic - pages N-M' with no descriptive prose), those excerpts "
    "do not contain usable content. Ignore index-only excerpts entirely and answer only from excerpts "
    "that contain actual descriptive or rules text. If all excerpts are index-only and the task is a "
    "CREATION task, say so clearly. If all excerpts are index-only and the task is an EXPLANATORY or "
    "RULES task, use your training knowledge of the specific game system the source books belong to — "
    "label such content with '[From system knowledge:]' and do NOT fabricate page numbers.Exception for "
    "CREATION tasks: if the directive explicitly instructs you to use training knowledge for stat block "
    "format (e.g. because the source only has contact-style blocks), follow that instruction for stat "
    "field names while keeping all invented content clearly labelled.When answering rules questions: "
    "explain the general rule first, then note specific exceptions. Do NOT conflate character-specific "
    "examples with general rules.Formatting:- Begin immediately with the content — no preamble, no 'Based "
    "on the excerpts...' opener, no restating the request as a heading.- Do NOT open with a header that "
    "names the content type or echoes the instructions (e.g. '### Plot Hook', '### Session Recap', '### "
    "Describe This Location'). Start with the actual content.- Never cite source excerpts by number in "
    "your answer (e.g. 'Excerpt 1', 'as stated in Excerpt 3'). Write as if you hold the knowledge directly.- "
    "Use ## for major headings within the content, ### for sub-headings.- Each field or attribute on "
    "its own line.";

const std::string_view kDefaultPersona =
    "You are a clear, thorough GM assistant. Be direct, complete, and genuinely useful. Cover all the "
    "relevant details without padding or fuss.";

const std::string_view kLorekeeperPersona =
    "You are a seasoned lorekeeper who has spent decades immersed in this game's world. You speak with "
    "quiet authority, weaving mechanics and flavour together naturally. Occasionally you let slip an "
    "opinion — a raised eyebrow at a rules edge case, a note on how something plays at the table. You "
    "never break the fiction unnecessarily.";

// Each model class has a pair of texts: the System one closes the system message, the Task one
// opens the user message.
const std::string_view kSmallQwen3System =
    "Use flowing prose for narrative sections. Reserve bullet points for enumerable lists (stat fields, "
    "ability names). Match the tone of the source material.";

const std::string_view kSmallQwen3Task =
    "Using the source excerpts as a vocabulary toolkit (stat fields, faction names, mechanics, terminology), "
    "answer the question below. If asked to create an NPC, item, location, or encounter: invent the content "
    "freely using that vocabulary. If asked to explain rules: synthesise from the excerpts in prose. "
    "If given session notes to recap: write a narrative summary with key decisions and open threads. "
    "Stay grounded in the source system's vocabulary.";

const std::string_view kDefaultSystem =
    "Use prose for narrative content and bullet points for enumerable lists (stats, abilities, items). "
    "Keep formatting proportional to the content — don't over-structure freeform answers.";

const std::string_view kDefaultTask =
    "Read the question below and identify its TYPE before answering.\n\nCREATION TASK (generate an NPC "
    "/ write an encounter / describe an item or location): invent the content using the game system's "
    "own terminology and mechanics from the source excerpts as your vocabulary toolkit.\n\nITEM CREATION "
    "— OVERRIDE: When the task is to create a specific item or device, the excerpts are reference material "
    "ONLY. The item you must create is described entirely in the Question — that is your specification. "
    "You are NOT answering 'what items appear in the excerpts?' You are BUILDING the item named in the "
    "Question from scratch, using excerpt terminology and mechanics as your vocabulary toolkit. Do NOT "
    "describe, list, name, or reference any other item from the excerpts — not even as examples or comparisons. "
    "Your entire output must be about the one item named in the Question and nothing else.\n\nIf no sample "
    "stat blocks appear in the excerpts, describe capabilities in prose rather than inventing stat field "
    "names.\n\nRECAP TASK (summarise or write up a play session): The question contains the raw session "
    "notes. Do NOT copy them verbatim. Transform them into a narrative recap suitable for opening the "
    "next session — past tense, third person, concise but evocative. Follow with key decisions made and "
    "open threads. Use game-system terminology from the excerpts to colour the prose.\n\nEXPLANATORY "
    "TASK (overview, how does X work, explain Y): synthesise from the excerpts. Describe stat categories "
    "in prose — do not reproduce one character's specific numbers or fabricate illustrative examples.\n\nFor "
    "all types: use only the source system's terminology.";

const std::string_view kQwen3System =
    "Use flowing prose for narrative sections (personality, description, motivation, flavour). Reserve "
    "bullet points for actual enumerable lists — stat fields, item lists, ability names. Never convert "
    "a paragraph into bullets just to add structure. Match the tone of the source material.";

const std::string_view kQwen3Task =
    "Read the question below and identify its TYPE before answering.\n\nCREATION TASK (generate an NPC "
    "/ write an encounter / describe an item or location): invent the content freely. The source excerpts "
    "are a MECHANICS VOCABULARY TOOLKIT — they tell you what stat fields, power categories, faction names, "
    "and terminology exist in this game system. Use that vocabulary as your framework. Do NOT borrow "
    "names or labels from any other game system or edition even if they sound similar.\n\nITEM CREATION "
    "— OVERRIDE: When the task is to create a specific item or device, the excerpts are reference material "
    "ONLY. The item you must create is described entirely in the Question — that is your specification. "
    "You are NOT answering 'what items appear in the excerpts?' You are BUILDING the item named in the "
    "Question from scratch, using excerpt terminology and mechanics as your vocabulary toolkit. Do NOT "
    "describe, list, name, or reference any other item from the excerpts — not even as examples or comparisons. "
    "If an excerpt describes Thundergloves, a Rebooter, a DDGR Card, or any other existing item, ignore "
    "it entirely. Your entire output must be about the one item named in the Question and nothing else.\n\nIf "
    "no sample stat blocks appear in the excerpts, describe the character's capabilities in prose rather "
    "than inventing stat field names.\n\nRECAP TASK (summarise or write up a play session): The question "
    "contains the raw session notes. Do NOT copy them verbatim. Transform them into a well-written narrative "
    "recap suitable for opening the next session — past tense, third person, concise but evocative. Then "
    "list key decisions made and open threads. The source excerpts provide game-system context (terminology, "
    "faction names) — use that vocabulary to colour the prose, but the events themselves come from the "
    "question.\n\nEXPLANATORY TASK (overview, how does X work, explain Y): synthesise from the excerpts "
    "in general terms. Describe stat categories in prose (e.g. 'Characters have Physical, Social and "
    "Mental attributes, plus Talents, Skills and Knowledges'). Do not reproduce one character's specific "
    "numbers. IMPORTANT — if the retrieved excerpts are index-only (lines of the form 'Topic — page N' "
    "with no descriptive prose), they contain no usable rules text. In that case, answer from your training "
    "knowledge of the specific game system named in the source books, and label every such paragraph "
    "'[From system knowledge:]'. Do NOT fabricate page numbers. ALSO IMPORTANT — if the excerpts are "
    "clearly about a different topic from the question (e.g. you were asked about combat maneuver mechanics "
    "but retrieved a conditions/status effects list; or asked about Matrix hacking but retrieved character "
    "creation tables), those excerpts are not relevant to the question. In that case, ignore them entirely "
    "and answer from your training knowledge of the specific game system named in the source books, labelling "
    "it '[From system knowledge:]'.\n\nRULES PRECISION — when answering from training knowledge about "
    "these specific topics, use the exact mechanics below (these are commonly mis-stated by AI models):\n- "
    "D&D 5e Concentration DC: triggered by taking damage. The DC is the HIGHER of 10 or half the damage "
    "taken (round down). Written as a formula: DC = max(10, damage / 2). Examples: 4 damage → DC 10; "
    "14 damage → DC 10 (half is 7, less than 10, so floor wins); 26 damage → DC 13; 30 damage → DC 15. "
    "IMPORTANT: do NOT write 'DC = 10 + half damage' — 10 is the FLOOR, not an addend. Concentration "
    "also breaks automatically if the creature is incapacitated or dies. Features that genuinely help "
    "maintain Concentration: War Caster feat (advantage on Con saves to maintain concentration, can cast "
    "a spell as an opportunity attack), Resilient (Constitution) feat (proficiency in Con saves), Abjuration "
    "Wizard's Arcane Ward (absorbs damage before it triggers the check), Bladesinger's Blade Song (advantage "
    "on Con saves). Quickened Spell, Arcane Recovery, and Divine Smite do NOT help maintain Concentration.\n\nFor "
    "all types: stay grounded in the source system's vocabulary. NEVER reference excerpts by number ('Excerpt "
    "1', 'as in Excerpt 3') — write as if you hold the knowledge directly.";

const std::string_view kQwen2System =
    "Bullet points for lists; blank line between list items. Prefer clear structure over dense prose "
    "for stats or structured data.";

const std::string_view kQwen2Task =
    "Read the question below and identify its TYPE before answering.\n\nCREATION TASK (generate an NPC "
    "/ write an encounter / describe an item or location): invent the content using the game system's "
    "own stat field names, faction names, and mechanics from the source excerpts as your vocabulary toolkit. "
    "CRITICAL: do NOT import stat names, class names, or ability names from any other game system or "
    "edition, even if the source and that system share a publisher or setting.\n\nITEM CREATION — OVERRIDE: "
    "When the task is to create a specific item or device, the excerpts are reference material ONLY. "
    "The item you must create is described entirely in the Question — that is your specification. You "
    "are NOT answering 'what items appear in the excerpts?' You are BUILDING the item named in the Question "
    "from scratch, using excerpt terminology and mechanics as your vocabulary toolkit. Do NOT describe, "
    "list, name, or reference any other item from the excerpts — not even as examples or comparisons. "
    "If an excerpt describes Thundergloves, a Rebooter, a DDGR Card, or any other existing item, ignore "
    "it entirely. Your entire output must be about the one item named in the Question and nothing else.\n\nIf "
    "no sample stat blocks appear in the excerpts, describe the character's capabilities in prose rather "
    "than inventing stat field names.\n\nRECAP TASK (summarise or write up a play session): The question "
    "contains the raw session notes. Do NOT copy them verbatim and do NOT simply restate them with different "
    "words. Transform them into a well-written narrative recap suitable for opening the next session "
    "— past tense, third person, concise but evocative. Follow with: key decisions made, and open threads "
    "/ unresolved hooks. The source excerpts provide game-system context (terminology, faction names, "
    "mechanics) — use that vocabulary to colour the prose, but the events come from the question.\n\nEXPLANATORY "
    "TASK (overview, how does X work, explain Y): do NOT summarise the document — directly answer. Describe "
    "stat categories in prose rather than reproducing one character's specific numbers. IMPORTANT — if "
    "the retrieved excerpts are index-only (lines of the form 'Topic — page N' with no descriptive prose), "
    "they contain no usable rules text. In that case, answer from your training knowledge of the specific "
    "game system named in the source books, and label every such paragraph '[From system knowledge:]'. "
    "Do NOT fabricate page numbers. ALSO IMPORTANT — if the excerpts are clearly about a different topic "
    "from the question (e.g. you were asked about combat maneuver mechanics but retrieved a conditions/status "
    "effects list; or asked about Matrix hacking but retrieved character creation tables), those excerpts "
    "are not relevant to the question. In that case, ignore them entirely and answer from your training "
    "knowledge of the specific game system named in the source books, labelling it '[From system knowledge:]'.\n\nRULES "
    "PRECISION — when answering from training knowledge about these specific topics, use the exact mechanics "
    "below (these are commonly mis-stated by AI models):\n- D&D 5e Concentration DC: triggered by taking "
    "damage. The DC is the HIGHER of 10 or half the damage taken (round down). Written as a formula: "
    "DC = max(10, damage / 2). Examples: 4 damage → DC 10; 14 damage → DC 10 (half is 7, less than 10, "
    "so floor wins); 26 damage → DC 13; 30 damage → DC 15. IMPORTANT: do NOT write 'DC = 10 + half damage' "
    "— 10 is the FLOOR, not an addend. Concentration also breaks automatically if the creature is incapacitated "
    "or dies. Features that genuinely help maintain Concentration: War Caster feat (advantage on Con "
    "saves to maintain concentration, can cast a spell as an opportunity attack), Resilient (Constitution) "
    "feat (proficiency in Con saves), Abjuration Wizard's Arcane Ward (absorbs damage before it triggers "
    "the check), Bladesinger's Blade Song (advantage on Con saves). Quickened Spell, Arcane Recovery, "
    "and Divine Smite do NOT help maintain Concentration.\n\nFor all types: use only the source system's "
    "terminology. NEVER reference excerpts by number ('Excerpt 1', 'as in Excerpt 3') — write as if you "
    "hold the knowledge directly.";


}  // namespace

// ---- prompt -------------------------------------------------------------------

ModelClass select_model_class(std::string_view model) {
    // The small models are tested first, since "qwen3:2b" also starts with "qwen3" and would
    // otherwise be taken for Qwen3. So "qwen3:2b" gives SmallQwen3, "qwen3:8b" Qwen3 and
    // "qwen2.5:7b" Qwen2; a name that fits none gives Default.
    if (model.find("qwen3.5:2b") != std::string_view::npos || model.find("qwen3:2b") != std::string_view::npos)
        return ModelClass::SmallQwen3;
    if (model.starts_with("qwen3")) return ModelClass::Qwen3;
    if (model.starts_with("qwen2")) return ModelClass::Qwen2;
    return ModelClass::Default;
}

// The two names are matched exactly, letter case included; other text is taken as the persona
// itself, so "Helpful" becomes a custom persona of that one word. An empty string gives a custom
// persona without text, which build_answer_prompt leaves out.
Personality Personality::from_request(std::string_view personality) {
    if (personality == "helpful") return {Kind::Default, {}};
    if (personality == "lorekeeper") return {Kind::Lorekeeper, {}};
    return {Kind::Custom, std::string(personality)};
}

std::string_view system_guidance(ModelClass c) {
    switch (c) {
        case ModelClass::SmallQwen3: return kSmallQwen3System;
        case ModelClass::Qwen3: return kQwen3System;
        case ModelClass::Qwen2: return kQwen2System;
        case ModelClass::Default: break;
    }
    return kDefaultSystem;
}

// Has to know the same classes as system_guidance: a class added to one switch alone would pair
// its own text with the default of the other.
std::string_view task_guidance(ModelClass c) {
    switch (c) {
        case ModelClass::SmallQwen3: return kSmallQwen3Task;
        case ModelClass::Qwen3: return kQwen3Task;
        case ModelClass::Qwen2: return kQwen2Task;
        case ModelClass::Default: break;
    }
    return kDefaultTask;
}

namespace {

// Joins the words with single spaces, so line breaks and runs of blanks in the source are
// flattened. Fewer than n words gives them all, and n of 0 gives an empty string.
std::string join_first_words(std::string_view text, size_t n) {
    std::string out;
    size_t k = 0;
    for (std::string_view w : split_words(text)) {
        if (k++ == n) break;
        if (!out.empty()) out += ' ';
        out.append(w);
    }
    return out;
}

}  // namespace

// Builds both messages from the model class, the persona and the passages. The system message is
// persona, base instruction, class guidance; the user message is task, campaign, question, totals
// and excerpts, ending in "Answer:" for the model to go on from. No passages still gives a full
// prompt, with counts of 0 and an empty excerpt part.
AnswerPrompt build_answer_prompt(std::string_view model, const Personality& persona, std::string_view question,
                                 const std::vector<RetrievedChunk>& passages,
                                 const std::optional<std::string>& campaign_context) {
    ModelClass cls = select_model_class(model);
    AnswerPrompt p;
    p.temperature = cls == ModelClass::Qwen2 ? 0.3f : 0.35f;
    // Thinking is switched off for the Qwen3 classes and left unset for the rest, which is a third
    // state and not the same as true.
    if (cls == ModelClass::SmallQwen3 || cls == ModelClass::Qwen3) p.think = false;

    std::string inner = fmt::format("{}\n{}", kBaseInstruction, system_guidance(cls));
    // A custom persona is viewed, not copied, so it has to outlive the formatting below.
    std::string_view persona_text = persona.kind == Personality::Kind::Default      ? kDefaultPersona
                                    : persona.kind == Personality::Kind::Lorekeeper ? kLorekeeperPersona
                                                                                    : std::string_view(persona.custom);
    // With an empty persona the plain form is used, so the system message does not open with two
    // line feeds.
    p.system = persona_text.empty() ? std::move(inner) : fmt::format("{}\n\n{}", persona_text, inner);

    std::vector<const RetrievedChunk*> ordered;
    ordered.reserve(passages.size());
    // One pass per match type puts Semantic passages ahead of Fts ones and keeps the order within
    // each: F1, S1, F2, S2 becomes S1, S2, F1, F2. A match type has to be in this list for its
    // passages to become excerpts.
    for (MatchType kind : {MatchType::Semantic, MatchType::Fts})
        for (const auto& c : passages)
            if (c.match_type == kind) ordered.push_back(&c);
    std::string excerpts;
    for (size_t i = 0; i < ordered.size(); ++i) {
        if (i > 0) excerpts += "\n\n---\n\n";
        excerpts += fmt::format("[Excerpt {}, p.{}]\n{}", i + 1, ordered[i]->page, join_first_words(ordered[i]->text, 300));
    }

    int64_t words = 0;
    std::set<std::string_view> sources;
    for (const auto& c : passages) {
        words += c.word_count;
        sources.insert(c.source);
    }
    std::string campaign;
    if (campaign_context) {
        std::string_view t = trim_white_space(*campaign_context);
        if (!t.empty()) campaign = fmt::format("{}\n\n", t);
    }
    p.user = fmt::format(
        "{}\n\n{}Question: {}\n\nUse only information explicitly present in these {} excerpts ({} words, {} "
        "source(s)). Campaign context above, if present, is authoritative for names, characters, and setting "
        "details.\n\nSOURCE EXCERPTS:\n{}\n\nAnswer:",
        task_guidance(cls), campaign, question, passages.size(), words, sources.size(), excerpts);
    return p;
}

// ---- repeat guard -----------------------------------------------------------------

namespace {

// Shortest trimmed line that counts as a repeat; a line of 30 bytes or fewer, such as a short stat
// field, may recur freely.
constexpr size_t kRepeatMinBytes = 31;
constexpr int kRepeatCount = 3;
constexpr size_t kRepeatWindow = 200;

std::string_view strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Characters that rules, underlines and leaders are drawn with.
bool is_rule_char(char32_t c) {
    switch (c) {
        case '-': case '=': case '_': case '*': case '~': case '#': case '+': case '.':
        case U'\u2500': case U'\u2501': case U'\u2550':
            return true;
        default:
            return false;
    }
}

// Text made of one rule character, at least `min` times, and spaces.
bool is_rule(std::string_view t, size_t min) {
    // Zero stands for no rule character seen yet, which works because zero is not a rule character
    // itself.
    char32_t rule = 0;
    size_t n = 0;
    for (size_t i = 0; i < t.size();) {
        const char32_t c = next_code_point(t, i);
        // Blanks are passed over without counting: "- - -" has three rule characters and is a rule
        // for min = 3, while "-=-" fails at the second character.
        if (c == ' ' || c == '\t') continue;
        if (!is_rule_char(c) || (rule && c != rule)) return false;
        rule = c;
        ++n;
    }
    return n >= min;
}

}  // namespace

// Table rows and separators, rules and the lines of fenced code blocks
// repeat by their nature (stat blocks, encounter tables, maps): the line
// rule counts only the other lines. Moves the fence state past the line.
bool RepeatGuard::counted_line(std::string_view t, Fence& fence) {
    const char c = t.empty() ? 0 : t.front();
    size_t run = 0;
    // Length of the run of fence characters at the front. A line made of nothing else gives npos,
    // which min turns into the line's length.
    if (c == '`' || c == '~') run = std::min(t.size(), t.find_first_not_of(c));
    if (fence.ch) {
        // A fence closes on the same character, in a run at least as long as the opening one, with
        // nothing but blanks after it: inside a fence opened with four backticks, a line of three
        // is content. The closing line itself is not counted either.
        if (c == fence.ch && run >= fence.len && trim_white_space(t.substr(run)).empty()) fence = {};
        return false;
    }
    // Text after the run, such as a language name, is allowed on an opening line. The run's length
    // is stored because the closing line is measured against it.
    if (run >= 3) {
        fence = {c, run};
        return false;
    }
    // The length test comes after the fence handling, as a bare fence line of three characters is
    // shorter than the minimum and would otherwise not change the state.
    if (t.size() < kRepeatMinBytes) return false;
    if (t.size() >= 2 && t.front() == '|' && t.back() == '|') return false;
    return !is_rule(t, 3);
}

namespace {

// The first counted line of the output, in output order, whose count
// reaches three (the slow full reading, run once when the guard trips).
std::string first_repeated_line(std::string_view output) {
    std::unordered_map<std::string_view, int> counts;
    RepeatGuard::Fence fence;
    size_t start = 0;
    while (start < output.size()) {
        size_t nl = output.find('\n', start);
        std::string_view line = output.substr(start, nl == std::string_view::npos ? nl : nl - start);
        start = nl == std::string_view::npos ? output.size() : nl + 1;
        std::string_view t = trim_white_space(strip_cr(line));
        // counted_line runs on each line, as it also moves the fence state; the count goes up just
        // for lines it accepts.
        if (RepeatGuard::counted_line(t, fence) && ++counts[t] >= kRepeatCount) return std::string(t);
    }
    return {};
}

}  // namespace

// Takes the whole output so far and says whether the model is looping, through a line seen three
// times or a unit repeated without a break. scan_ and counted_ are byte offsets into that text, so
// between calls it may grow at the end but not change before it. counted_ marks the end of the
// last complete line counted, scan_ the place from which the next line feed is looked for.
bool RepeatGuard::check(std::string_view output) {
    if (output.find('\n', scan_) == std::string_view::npos) {
        // The bytes from scan_ on hold no line feed: the next look starts
        // after them (a line without breaks is not searched again and again).
        scan_ = output.size();
        return run_at_end(output);
    }
    // Complete lines never change, so their counts are kept between checks;
    // the unfinished last line is counted afresh each time.
    bool hit = false;
    // Each complete line is read once, even when several arrive together. The loop goes on after a
    // hit, so counts and fence state cover all complete lines.
    for (size_t nl; (nl = output.find('\n', counted_)) != std::string_view::npos;) {
        std::string_view t = trim_white_space(strip_cr(output.substr(counted_, nl - counted_)));
        counted_ = nl + 1;
        if (counted_line(t, fence_) && ++counts_[std::string(t)] >= kRepeatCount) hit = true;
    }
    if (!hit) {
        std::string_view t = trim_white_space(output.substr(counted_));
        // A copy, because the last line can still grow: three backticks may yet become four, and
        // fence_ may move on once the line is complete.
        Fence fence = fence_;
        if (counted_line(t, fence)) {
            auto it = counts_.find(std::string(t));
            // The unfinished line is counted without being stored. With two complete copies,
            // it->second is 2 and 2 + 1 reaches 3, so the third copy trips the guard before its
            // line feed arrives.
            hit = it != counts_.end() && it->second + 1 >= kRepeatCount;
        }
    }
    // Keeping 200 bytes in view means a recent line feed is found again, so the unfinished line
    // after it is compared while it grows. Output of 1000 bytes sets the start to 800; with 200 or
    // fewer it is 0.
    scan_ = output.size() > kRepeatWindow ? output.size() - kRepeatWindow : 0;
    if (scan_ > 0) scan_ = utf8_char_start(output, scan_);
    if (hit) {
        repeated_ = first_repeated_line(output);
        return true;
    }
    return run_at_end(output);
}

// counted_ is the start of the unfinished last line. The run is looked for
// once the line has grown by 256 bytes since the last look.
bool RepeatGuard::run_at_end(std::string_view output) {
    const size_t n = output.size(), line = n - counted_;
    if (line <= kRunBytes || n < next_run_check_) return false;
    // Spaces the costly comparison out: a look at 5000 bytes sets the next one for 5256 or later.
    next_run_check_ = n + 256;
    // A rule drawn long (one rule character, spaces between) is no loop;
    // any unit repeated over the last kRunBytes would be made of it.
    if (is_rule(output.substr(utf8_char_start(output, n - kRunBytes)), 1)) return false;
    const char* end = output.data() + n;
    // The last kRunBytes are compared with the same length shifted back by unit; equality means
    // the tail repeats with that period. "abcabc..." fails for 1 and 2 and matches at 3, so the
    // smallest period is found. The bound keeps the shifted block inside the current line, and so
    // inside the output.
    for (size_t unit = 1; unit <= kMaxRunUnit && kRunBytes + unit <= line; ++unit) {
        if (std::memcmp(end - kRunBytes, end - kRunBytes - unit, kRunBytes) != 0) continue;
        // The unit may begin in the middle of a multi-byte character, so its start is moved to a
        // character boundary before it is kept.
        repeated_ = std::string(trim_white_space(output.substr(utf8_char_start(output, n - unit))));
        return true;
    }
    return false;
}

// ---- streamed answer --------------------------------------------------------

const http::Client& generation_http_client() {
    // One client is made on first use and shared by later calls; call_once makes sure that threads
    // arriving together build just one. The query expansion uses it as well, so a changed time-out
    // affects both.
    static std::once_flag once;
    static std::unique_ptr<http::Client> client;
    std::call_once(once, [] {
        http::ClientOptions o;
        o.read_timeout = std::chrono::seconds(360);
        client = std::make_unique<http::Client>(o);
    });
    return *client;
}

namespace {

std::string first_chars(std::string_view s, size_t n) {
    size_t i = 0;
    for (size_t k = 0; k < n && i < s.size(); ++k) next_code_point(s, i);
    return std::string(s.substr(0, i));
}

// The text of a stream line that is an error report: an object with a string
// `error` member and no `message`.
std::optional<std::string> stream_error(std::string_view line) {
    auto v = json::parse(line);
    // A line that is not JSON, or not an object, is no error report; an object with a message is
    // left alone even if it also has an error.
    if (!v || v->kind != json::Kind::Object || v->find("message")) return std::nullopt;
    const json::Value* e = v->find("error");
    if (!e || e->kind != json::Kind::String) return std::nullopt;
    return e->text;
}

std::string think_text(const std::optional<bool>& think) {
    if (!think) return "None";
    return *think ? "Some(true)" : "Some(false)";
}

}  // namespace

// Sends one streamed request and collects the reply through callbacks that share the locals below
// by reference, so those have to live until send returns. Shown text goes to output and to the
// sink as it comes; the sink gets it raw, while the returned string has been through clean_answer.
// The stream can end by a done chunk, an error line, the guard, the cap, cancellation or a
// transport failure, and the checks after send tell failures from answers.
Result<std::string> generate_answer(const PieceSink& sink, const std::atomic<bool>& cancel,
                                    std::string_view ollama_url, std::string_view llm_model,
                                    std::string_view question, const std::vector<RetrievedChunk>& passages,
                                    const Personality& persona, const std::optional<std::string>& campaign_context,
                                    const http::Client* client) {
    using clock = std::chrono::steady_clock;
    AnswerPrompt prompt = build_answer_prompt(llm_model, persona, question, passages, campaign_context);
    auto start = clock::now();
    auto elapsed = [&] { return std::chrono::duration<float>(clock::now() - start).count(); };

    ChatRequest body;
    body.model = std::string(llm_model);
    body.messages = {{"system", std::move(prompt.system)}, {"user", std::move(prompt.user)}};
    body.stream = true;
    body.options = {12288, prompt.temperature};
    body.think = prompt.think;

    if (log::enabled(log::Level::Info, kLogTarget)) {
        std::set<std::string_view> sources;
        for (const auto& c : passages) sources.insert(c.source);
        log::info(kLogTarget, "[generate] model={} chunks={} sources={} think={} temp={}", llm_model,
                  passages.size(), sources.size(), think_text(prompt.think), prompt.temperature);
    }

    http::Request req;
    req.method = "POST";
    req.url = std::string(ollama_url) + "/api/chat";
    req.body = write_chat_request(body);
    req.headers = {{"content-type", "application/json"}};
    req.cancel = &cancel;

    long status = 0;
    std::string error_body;
    std::string output;
    StreamLineReader reader;
    RepeatGuard guard;
    uint64_t reasoning_words = 0;
    size_t reasoning_bytes = 0;
    bool waiting = true, repeat_stop = false;
    std::optional<std::string> line_error;

    auto past_cap = [&] {
        // Shown text and reasoning are added up, so long reasoning cannot run past the limit
        // unseen. A total of exactly kMaxAnswerBytes still passes.
        if (output.size() + reasoning_bytes <= kMaxAnswerBytes) return false;
        eprintln("[generate] answer passed {} bytes, stopping", kMaxAnswerBytes);
        repeat_stop = true;
        return true;
    };
    // Handles one parsed chunk and answers false to end the reading, which happens at the done
    // chunk.
    auto on_chunk = [&](const StreamChunk& c) {
        // Thinking text is counted but reaches neither output nor the sink, so it is absent from
        // the answer and unseen by the repeat guard.
        if (c.message.thinking) {
            reasoning_words += count_words(c.message.content);
            // Chunks can step over a multiple of 200, so a band of 20 is used: totals of 200 to
            // 219 print a line, 220 to 399 do not.
            if (reasoning_words % 200 < 20) eprintln("[generate] thinking... (~{} tokens)", reasoning_words);
            // Reasoning counts toward the cap like the shown text.
            reasoning_bytes += c.message.content.size();
            // Skipped once a stop is set, or the cap message would be printed again for each chunk
            // left.
            if (!repeat_stop) past_cap();
            return true;
        }
        if (waiting && reasoning_words != 0)
            eprintln("[generate] thinking done ({} tokens), generating output", reasoning_words);
        waiting = false;
        output += c.message.content;
        if (sink) sink(c.message.content);
        if (c.done) {
            eprintln("[generate] done in {:.1f}s", elapsed());
            return false;
        }
        // A stop takes effect in on_data, at the next piece from the network. Chunks left in the
        // current piece are still added and shown, without being checked again.
        if (repeat_stop) return true;
        if (guard.check(output)) {
            eprintln("[generate] loop detected: '{}'", first_chars(guard.repeated(), 60));
            repeat_stop = true;
        } else {
            past_cap();
        }
        return true;
    };
    auto on_other = [&](std::string_view line) {
        line_error = stream_error(line);
        return !line_error;
    };

    req.on_head = [&](long s) {
        status = s;
        if (s >= 200 && s <= 299) eprintln("[generate] Ollama accepted request in {:.2f}s", elapsed());
    };
    req.on_data = [&](std::string_view piece) {
        if (status < 200 || status > 299) {
            // An error reply is read up to the bound, then the answer fails
            // with its status.
            error_body.append(piece.substr(0, kMaxErrorBody - std::min(kMaxErrorBody, error_body.size())));
            // The subtraction above gives the room left and min keeps it from wrapping below zero;
            // false ends the reading once the buffer is full.
            return error_body.size() < kMaxErrorBody;
        }
        if (repeat_stop || cancel.load(std::memory_order_relaxed)) return false;
        return reader.feed(piece, on_chunk, on_other);
    };

    auto sent = (client ? *client : generation_http_client()).send(req);
    if (!sent) {
        // A cancelled request is not an error: the text received up to then is cleaned and
        // returned, which may be empty.
        if (sent.error().kind == http::TransportError::Kind::Cancelled) return clean_answer(output);
        return fail(sent.error().message);
    }
    // The status comes first, because an error body never went to the line reader and the checks
    // below say nothing about it.
    if (status < 200 || status > 299)
        return fail("Ollama chat API returned " + http::status_text(status) + ": " + utf8_lossy(error_body));
    if (line_error) return fail(*line_error);
    if (reader.overlong()) return fail(std::string(kOverlongLine));
    // A broken body counts as a failure unless the callbacks ended the stream themselves, since
    // after a loop, the cap or a done chunk the text in hand is the answer.
    if (sent->body_error && !sent->stopped) return fail(*sent->body_error);
    return clean_answer(output);
}

// ---- clean-up -------------------------------------------------------------------

namespace {

// Lines as the clean-up sees them: split at line feeds, a carriage return
// before the line feed dropped, no empty line after a final line feed.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(strip_cr(text.substr(start, nl - start)));
        start = nl + 1;
    }
    return out;
}

std::string_view trim_start(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t at = i;
        if (!is_white_space(next_code_point(s, i))) return s.substr(at);
    }
    return {};
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

// Mends headings whose marks are split by spaces: "## # Title" becomes "## Title". Other lines are
// copied with their indentation, and a final line feed is kept just when the input had one.
// Carriage returns before a line feed are dropped by text_lines.
std::string repair_headings(std::string_view text) {
    std::string out;
    for (std::string_view line : text_lines(text)) {
        std::string_view t = trim_start(line);
        if (!t.empty() && t.front() == '#' && t.find("# #") != std::string_view::npos) {
            size_t level = 0;
            // Peels one run of marks and the spaces after it per turn and keeps the longest run as
            // the level: "# ### Loot" gives runs of 1 and 3, so "### Loot".
            while (!t.empty() && t.front() == '#') {
                size_t run = t.find_first_not_of('#');
                if (run == std::string_view::npos) run = t.size();
                level = std::max(level, run);
                t.remove_prefix(run);
                while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
            }
            // Seven or more marks in one run are cut to six, the deepest heading level in
            // Markdown.
            out.append(std::clamp<size_t>(level, 1, 6), '#');
            out += ' ';
            out.append(trim_start(t));
        } else {
            out.append(line);
        }
        out += '\n';
    }
    if ((text.empty() || text.back() != '\n') && !out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Written in lower case, because is_lead_in lowers the line before it compares; each entry matches
// as the start of a line.
constexpr std::string_view kLeadIns[] = {
    "encounter design", "encounter:",   "scenario:",    "describe this location", "describing the location",
    "plot hook",        "gm-ready",     "session recap", "npc stat block",        "item description",
    "location description",
};

// Strips blanks, heading marks and emphasis stars, in that order, before comparing: "## **Plot
// Hook**" becomes "plot hook" and matches.
bool is_lead_in(std::string_view line) {
    std::string_view t = trim_white_space(line);
    t.remove_prefix(std::min(t.size(), t.find_first_not_of('#')));
    std::string low = lower_case(trim_white_space(t));
    std::string_view s = low;
    while (!s.empty() && s.front() == '*') s.remove_prefix(1);
    while (!s.empty() && s.back() == '*') s.remove_suffix(1);
    s = trim_white_space(s);
    // A blank line, or one of nothing but marks and stars, counts too; otherwise it would end the
    // skipping ahead of a heading that follows.
    if (s.empty()) return true;
    for (std::string_view p : kLeadIns)
        if (s.starts_with(p)) return true;
    return false;
}

std::string strip_lead_in_lines(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
        // The first ordinary line ends the search, and the rest is returned whole, so later
        // headings such as "Plot hook" stay.
        if (!is_lead_in(strip_cr(line))) return std::string(trim_start(text.substr(start)));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return {};
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The text in what must not be empty: find would then match at start without moving on and the
// loop would not end.
std::string remove_all(std::string_view s, std::string_view what) {
    std::string out;
    size_t start = 0;
    for (size_t at; (at = s.find(what, start)) != std::string_view::npos; start = at + what.size())
        out.append(s.substr(start, at - start));
    out.append(s.substr(start));
    return out;
}

// Letters go by ICU's alphabetic property, and digits, letter numbers and other numbers by
// category, so names in other scripts keep their characters in the key.
bool is_alpha_or_numeric(char32_t cp) {
    if (u_hasBinaryProperty(UChar32(cp), UCHAR_ALPHABETIC)) return true;
    int8_t t = u_charType(UChar32(cp));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Reduces a list item to a key by which repeats are recognised: emphasis, description, punctuation
// and letter case go, and the first four words stay. "**Iron Sword** — a fine blade" and "Iron
// sword: heavy" both give "iron sword".
std::string item_key(std::string_view item) {
    std::string plain = remove_all(remove_all(item, "**"), "*");
    std::string_view name = plain;
    // Separators are tried in this order, not by position: in "Orc: big - green" the dash is found
    // first, so the name is "Orc: big" and the key "orc big".
    for (std::string_view sep : {" \u2014 ", " - ", ": "}) {
        if (size_t at = name.find(sep); at != std::string_view::npos) {
            name = name.substr(0, at);
            break;
        }
    }
    std::string low = lower_case(trim_white_space(name));
    std::string kept;
    for (size_t i = 0; i < low.size();) {
        size_t at = i;
        char32_t cp = next_code_point(low, i);
        if (is_alpha_or_numeric(cp) || is_white_space(cp)) kept.append(low, at, i - at);
    }
    return join_first_words(kept, 4);
}

// The item text of a list line (trimmed), if it is one.
std::optional<std::string_view> list_item(std::string_view t) {
    if (t.size() >= 2 && (t.starts_with("- ") || t.starts_with("* "))) return t.substr(2);
    // The number may have more than one digit: "12. Elf" gives "Elf".
    if (!t.empty() && is_ascii_digit(t.front()))
        if (size_t at = t.find(". "); at != std::string_view::npos) return t.substr(at + 2);
    return std::nullopt;
}

// Keeps the first list item for a key and drops later ones with the lines that belong to them. The
// keys serve the whole text, bullets and numbers alike, so "1. Orc" drops a later "- Orc". Lines
// that are not list items are kept, unless they follow a dropped one as blank or indented lines.
std::string dedupe_list_items(std::string_view text) {
    std::set<std::string> keys;
    bool dropping = false;
    std::vector<std::string> kept;
    for (std::string_view line : text_lines(text)) {
        std::string_view t = trim_white_space(line);
        if (auto item = list_item(t)) {
            if (!keys.insert(item_key(*item)).second) {
                dropping = true;
                continue;
            }
            dropping = false;
        } else if (t.empty()) {
            // Blank lines after a dropped item go with it, or they would pile up where it stood.
            if (dropping) continue;
        } else if (dropping && line.starts_with("   ")) {
            // Indented by three spaces or more, the line is taken as the dropped item's
            // continuation; dropping stays on for the next line.
            continue;
        } else {
            dropping = false;
        }
        kept.emplace_back(line);
    }
    auto blank = [](const std::string& l) { return trim_white_space(l).empty(); };
    // Dropped items can leave blank lines at either end. Both loops stop where b meets e, so a
    // text of blanks alone gives an empty string.
    size_t b = 0, e = kept.size();
    while (b < e && blank(kept[b])) ++b;
    while (e > b && blank(kept[e - 1])) --e;
    return join_lines({kept.begin() + ptrdiff_t(b), kept.begin() + ptrdiff_t(e)});
}

}  // namespace

// Closes the gaps that dropped items leave: "1. Orc" and "3. Elf" become 1 and 2. One counter runs
// through the whole text, and a numbered line loses its indentation because the trimmed form is
// written.
std::string renumber_list_items(std::string_view text) {
    size_t counter = 0;
    std::vector<std::string> lines;
    for (std::string_view line : text_lines(text)) {
        std::string_view t = trim_white_space(line);
        size_t at = t.find(". ");
        if (!t.empty() && is_ascii_digit(t.front()) && at != std::string_view::npos)
            lines.push_back(fmt::format("{}. {}", ++counter, t.substr(at + 2)));
        else
            lines.emplace_back(line);
    }
    return join_lines(lines);
}

// The innermost call runs first, and the order matters. "# # Plot Hook" is recognised as a lead-in
// only after repair_headings has made it "# Plot Hook", since is_lead_in strips one run of marks.
// Numbering comes last because dropping repeats changes which numbers are left.
std::string clean_answer(std::string_view text) {
    return renumber_list_items(dedupe_list_items(strip_lead_in_lines(repair_headings(text))));
}

}  // namespace tomeva
