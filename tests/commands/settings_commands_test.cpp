/*
 * Loads and saves the settings through the command runner, with a fresh data directory per case,
 * and compares the answers and the bytes of settings.json. Loading fills in defaults for optional
 * members, drops unknown ones and refuses a malformed file with a message that names the position
 * where reading stopped. Saving checks its argument by the same rules before it touches the disk,
 * then writes the whole file anew. Both directions therefore depend on one fixed member order,
 * which the tests compare as text.
 */
#include <gtest/gtest.h>

#include "kit/kit.hpp"

using namespace tomeva;
using testkit::cmd_line;
using testkit::answers;
using testkit::err;
using testkit::read_all;
using testkit::TempDir;
using testkit::write_all;
using OJ = nlohmann::ordered_json;

namespace {

// Holds just the members that have no default. It is 52 characters long, so in
// BadFilesFailWithPositionedMessages the blank after it is column 53 and the stray x is column 54.
const char* kMinimal = R"({"ollama_url":"u","llm_model":"l","embed_model":"e"})";

}  // namespace

TEST(SettingsCommands, NoFileLoadsDefaultsAndWritesNothing) {
    TempDir d;
    // Neither directory exists yet: loading must create both levels, yet leave the file itself
    // unwritten.
    auto data = d / "nested" / "data";
    auto a = answers(data, {cmd_line("settings_load")});
    EXPECT_EQ(a.at(0)["ok"].dump(),
              R"({"ollama_url":"http://localhost:11434","llm_model":"qwen3:latest","index_model":"qwen2.5:3b",)"
              R"("embed_model":"nomic-embed-text","scratchpad_dir":null,"template_directives":{}})");
    EXPECT_TRUE(std::filesystem::is_directory(data));
    EXPECT_FALSE(std::filesystem::exists(data / "settings.json"));
}

// The server address in force without a settings file is the one that the
// README and the page (its placeholder and first values) name.
TEST(SettingsCommands, DefaultAddressIsTheOneReadmeAndPageName) {
    TempDir d;
    std::string url = answers(d / "data", {cmd_line("settings_load")}).at(0)["ok"]["ollama_url"].get<std::string>();
    // The searched text includes the words around the address, so rewording that README sentence
    // or the constant's line in the page fails this test even when the address still agrees.
    std::string readme = read_all(std::filesystem::path(TOMEVA_SOURCE_DIR) / "README.md");
    std::string page = read_all(std::filesystem::path(TOMEVA_SOURCE_DIR) / "frontend/src/lib/product.js");
    EXPECT_NE(readme.find("server, by default on `" + url + "`"), std::string::npos) << url;
    EXPECT_NE(page.find("DEFAULT_OLLAMA_URL = '" + url + "';"), std::string::npos) << url;
}

TEST(SettingsCommands, BadFilesFailWithPositionedMessages) {
    struct Case {
        std::string file, error;
    };
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {std::string(kMinimal) + " x", "trailing characters at line 1 column 54"},
        {R"("text")", "invalid type: string \"text\", expected struct Settings at line 1 column 6"},
        {"null", "invalid type: null, expected struct Settings at line 1 column 4"},
        {R"({"ollama_url":"u","llm_model":"l"})", "missing field `embed_model` at line 1 column 34"},
        {R"({"llm_model":"l","embed_model":"e"})", "missing field `ollama_url` at line 1 column 35"},
        {R"({"ollama_url":"u","llm_model":"l","embed_model":"e","index_model":null})",
         "invalid type: null, expected a string at line 1 column 70"},
        {R"({"ollama_url":"u","llm_model":5,"embed_model":"e"})",
         "invalid type: integer `5`, expected a string at line 1 column 31"},
        {R"({"ollama_url":"u","llm_model":"l","embed_model":"e","scratchpad_dir":true})",
         "invalid type: boolean `true`, expected a string at line 1 column 73"},
        {R"({"ollama_url":"u","llm_model":"l","embed_model":"e","template_directives":null})",
         "invalid type: null, expected a map at line 1 column 78"},
        {"{\"ollama_url\":\"u\",\"llm_model\":\"l\",\"embed_model\":\"e\",\n\"template_directives\":{\"npc\":{\"full\":\"f\"}}}",
         "missing field `light` at line 2 column 41"},
        {R"({"ollama_url":"u","llm_model":"l","embed_model":"e","template_directives":{"npc":"x"}})",
         "invalid type: string \"x\", expected struct TemplateDirective at line 1 column 84"},
        {R"({"ollama_url":"u","llm_model":"l","embed_model":"e","template_directives":{"npc":{"full":1,"light":"l"}}})",
         "invalid type: integer `1`, expected a string at line 1 column 90"},
        {"{\"ollama_url\":\"u\",\n\"llm_model\":\"l\",\n\"llm_model\":\"m\",\"embed_model\":\"e\"}",
         "duplicate field `llm_model` at line 3 column 11"},
        {R"({"ollama_url":"u","llm_model":"l","embed_model":"e","template_directives":{"npc":{"full":"a","full":"b","light":"c"}}})",
         "duplicate field `full` at line 1 column 99"},
    };
    for (const auto& c : cases) {
        TempDir d;
        write_all(d / "settings.json", c.file);
        auto a = answers(d.path(), {cmd_line("settings_load")});
        EXPECT_EQ(err(a.at(0)), c.error) << c.file;
    }
    TempDir d;
    // The byte 0xFF occurs in no valid UTF-8 text. The file is refused as a whole, so this message
    // has no line or column.
    write_all(d / "settings.json", std::string("{\"ollama_url\":\"\xff\"}"));
    EXPECT_EQ(err(answers(d.path(), {cmd_line("settings_load")}).at(0)), "stream did not contain valid UTF-8");
}

// A repeated key in the directive map is allowed and the last one wins, whereas a repeated field
// of the settings or of one directive is an error in the table above. Empty and blank strings are
// kept as they are; only the absent index_model takes its default.
TEST(SettingsCommands, OptionalMembersAndUnknownOnesAreReadAndDropped) {
    TempDir d;
    write_all(d / "settings.json",
              R"({"x":[1,{"y":2}],"ollama_url":"","llm_model":"l","embed_model":"e","scratchpad_dir":"  ",)"
              R"("template_directives":{"npc":{"full":"a","light":"b","z":0},"npc":{"full":"c","light":"d"}}})");
    auto a = answers(d.path(), {cmd_line("settings_load")});
    EXPECT_EQ(a.at(0)["ok"].dump(),
              R"({"ollama_url":"","llm_model":"l","index_model":"qwen2.5:3b","embed_model":"e",)"
              R"("scratchpad_dir":"  ","template_directives":{"npc":{"full":"c","light":"d"}}})");
}

TEST(SettingsCommands, SaveWritesThePrettyFileAndLoadsItBack) {
    TempDir d;
    // The old file cannot be parsed, which must not stop a save from replacing it.
    write_all(d / "settings.json", "{ not json");
    // The input is deliberately out of order: npc stands before hook and light before full. The
    // file must list the directives sorted by name, and full before light. The absent index_model
    // is written with its default.
    OJ s = {{"ollama_url", "http://h:1"},
            {"llm_model", "m"},
            {"embed_model", "e"},
            {"scratchpad_dir", nullptr},
            {"unknown", 1},
            {"template_directives",
             {{"npc", {{"light", "l\u00e9ger \x01/"}, {"full", "F \"q\" \\ \n\t"}}}, {"hook", {{"full", ""}, {"light", ""}}}}}};
    // The second line reads what the first wrote, so the test depends on the save being finished
    // before the load starts.
    auto a = answers(d.path(), {cmd_line("settings_save", {{"settings", s}}), cmd_line("settings_load")});
    EXPECT_EQ(a.at(0)["ok"], OJ(nullptr));
    EXPECT_FALSE(std::filesystem::exists(d / "settings.tmp"));
    EXPECT_EQ(read_all(d / "settings.json"),
              "{\n  \"ollama_url\": \"http://h:1\",\n  \"llm_model\": \"m\",\n  \"index_model\": \"qwen2.5:3b\",\n"
              "  \"embed_model\": \"e\",\n  \"scratchpad_dir\": null,\n  \"template_directives\": {\n"
              "    \"hook\": {\n      \"full\": \"\",\n      \"light\": \"\"\n    },\n"
              "    \"npc\": {\n      \"full\": \"F \\\"q\\\" \\\\ \\n\\t\",\n      \"light\": \"l\u00e9ger \\u0001/\"\n    }\n"
              "  }\n}");
    OJ loaded = a.at(1)["ok"];
    EXPECT_EQ(loaded["template_directives"]["npc"]["full"], "F \"q\" \\ \n\t");
    EXPECT_EQ(loaded["template_directives"]["npc"]["light"], "l\u00e9ger \x01/");
    EXPECT_FALSE(loaded.contains("unknown"));

    auto b = answers(d.path(), {cmd_line("settings_save", {{"settings", OJ::parse(kMinimal)}})});
    // Saving replaces the file and merges nothing: the directives of the first save are gone, and
    // the empty map is written as {} on one line.
    EXPECT_NE(read_all(d / "settings.json").find("\"template_directives\": {}\n}"), std::string::npos);
}

// These messages carry no line or column, unlike those for a bad file. A null index_model is
// refused although leaving it out would be fine. The missing file at the end shows that the check
// comes before any writing.
TEST(SettingsCommands, BadSettingsArgumentWritesNothing) {
    TempDir d;
    auto a = answers(d.path(), {cmd_line("settings_save", {{"settings", {{"ollama_url", "u"}, {"llm_model", "l"}}}}),
                                cmd_line("settings_save"),
                                cmd_line("settings_save", {{"settings", {{"ollama_url", "u"}, {"llm_model", "l"},
                                                                         {"embed_model", "e"}, {"index_model", nullptr}}}})});
    EXPECT_EQ(err(a.at(0)), "invalid args `settings` for command `settings_save`: missing field `embed_model`");
    EXPECT_EQ(err(a.at(1)), "invalid args `settings` for command `settings_save`: command settings_save missing required key settings");
    EXPECT_EQ(err(a.at(2)), "invalid args `settings` for command `settings_save`: invalid type: null, expected a string");
    EXPECT_FALSE(std::filesystem::exists(d / "settings.json"));
}
