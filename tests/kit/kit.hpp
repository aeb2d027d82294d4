// Test helpers: temporary folders, the command runner, fixture paths.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tomeva::testkit {

// A fresh folder under the temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Output of one tomeva_cmd run, one parsed JSON value per line.
struct CmdRun {
    std::vector<nlohmann::ordered_json> lines;
    std::string stderr_text;
    int status = 0;
    // The answers ({"ok"} / {"err"}) in order, and the events by name.
    std::vector<nlohmann::ordered_json> answers() const;
    std::vector<nlohmann::ordered_json> events(const std::string& name = "") const;
};

// Runs tomeva_cmd on the data folder with the given input lines.
CmdRun run_cmd(const std::filesystem::path& data_dir, const std::vector<std::string>& input_lines,
               const std::vector<std::pair<std::string, std::string>>& env = {});

// The answers of one tomeva_cmd run on the data folder.
std::vector<nlohmann::ordered_json> answers(const std::filesystem::path& data_dir,
                                            const std::vector<std::string>& input_lines);
// An answer's value, or "<err> {text}"; an answer's error text, or "<ok> {json}".
nlohmann::ordered_json ok(const nlohmann::ordered_json& answer);
std::string err(const nlohmann::ordered_json& answer);

// Builds one input line {"cmd": name, "args": args}.
std::string cmd_line(const std::string& name, const nlohmann::ordered_json& args = nlohmann::ordered_json::object());

// Runs a program with arguments; captures standard output and error.
struct ProcResult {
    int status = -1;
    std::string out, err;
};
ProcResult run_program(const std::vector<std::string>& argv, const std::string& stdin_text = "",
                       const std::vector<std::pair<std::string, std::string>>& env = {});

// Starts a program (output discarded, `stdin_text` as its input), kills it
// with SIGKILL after `after` and reaps it. Answers false when it had ended
// on its own before.
bool kill_program_after(const std::vector<std::string>& argv, std::chrono::milliseconds after,
                        const std::string& stdin_text = "");

std::string read_all(const std::filesystem::path& p);
void write_all(const std::filesystem::path& p, const std::string& bytes);

std::filesystem::path bin_dir();     // the built programs
std::filesystem::path fixture_dir();  // tests/fixtures of the checkout

}  // namespace tomeva::testkit
