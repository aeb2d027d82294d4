/*
 * Saves, lists, loads and deletes notes, each one a Markdown file whose leading comment block
 * holds its query, sources, template and time. The folder comes from the settings and is created
 * on demand before any of the four operations touches it. Saving builds a file name from the time
 * and template, then moves a finished temporary to a free name. Listing reads the block back from
 * each file, so what the writer puts there and what the parser looks for must change together.
 * Loading and deleting both go through one check that turns a caller's file name into a path in
 * that folder.
 */
#include "userdata/notes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <unicode/uchar.h>

#include "library/library.hpp"
#include "support/atomic_write.hpp"
#include "support/descriptor.hpp"
#include "support/file_record.hpp"
#include "support/held_temp.hpp"
#include "support/path_names.hpp"
#include "support/utf8.hpp"
#include "support/words.hpp"

namespace tomeva {

namespace fs = std::filesystem;

namespace {

// Replaces from left to right without looking again at inserted text, so a replacement containing
// `from` cannot loop. `from` must not be empty: find would match at the same place forever.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    size_t i = 0;
    for (;;) {
        size_t j = s.find(from, i);
        if (j == std::string_view::npos) break;
        out.append(s.substr(i, j - i)).append(to);
        i = j + from.size();
    }
    out.append(s.substr(i));
    return out;
}

// One header line's value: CR and LF each become one space.
std::string one_line(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '\n', ' ');
    std::replace(out.begin(), out.end(), '\r', ' ');
    return out;
}

// Drops a CR only when an LF follows it: "a\r\nb" gives "a", while "a\r" with no LF is returned
// unchanged.
std::string first_line(std::string_view s) {
    size_t lf = s.find('\n');
    if (lf == std::string_view::npos) return std::string(s);
    std::string_view line = s.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
}

// realpath resolves every link and needs the path to exist, so a missing file comes back as an
// error.
Result<fs::path> canonical_path(const fs::path& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return fail(os_error_text(errno));
    return fs::path(buf);
}

// Case-sensitive, and a dot in first place does not count: "a.md" passes, while "a.MD" and ".md"
// do not.
bool has_md_extension(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "md";
}

// The note file inside the folder, for load and delete: only a plain name
// that the listing would show, and only when it resolves inside the folder.
Result<fs::path> resolve_note(const ShellHandle& shell, const Settings& settings, std::string_view filename,
                              bool for_delete, bool& absent) {
    absent = false;
    if (!is_plain_file_name(filename) || !has_md_extension(filename) || !is_valid_utf8(filename))
        return fail("Invalid filename");
    auto dir = TOMEVA_TRY(notes_dir(shell, settings));
    fs::path joined = dir / std::string(filename);
    // Delete learns of a missing note through `absent`, not an error, which lets delete_note
    // succeed when there is nothing to remove. For a load, canonical_path below reports the
    // failure.
    if (for_delete) {
        struct stat st {};
        if (::stat(joined.c_str(), &st) != 0) {
            absent = true;
            return joined;
        }
    }
    auto file = TOMEVA_TRY(canonical_path(joined));
    // The folder is resolved too, since it may itself be reached through a link; comparing a
    // resolved file with an unresolved folder would then refuse every note.
    auto folder = TOMEVA_TRY(canonical_path(dir));
    // A link is followed only to a note directly in the folder.
    if (file.parent_path() != folder || !has_md_extension(file.filename().native()))
        return fail("Invalid filename");
    return file;
}

}  // namespace

json::Json saved_note_json(const SavedNote& n) {
    json::Json j = json::Json::object();
    j["filename"] = n.filename;
    j["title"] = n.title;
    j["query"] = n.query;
    j["sources"] = n.sources;
    j["template"] = n.template_id;
    j["saved_at"] = n.saved_at;
    j["size"] = n.size;
    return j;
}

// A setting made only of white space counts as unset. The trimming serves this test alone;
// notes_folder uses the configured path as written.
bool uses_default_notes_dir(const Settings& settings) {
    return !settings.scratchpad_dir || trim_white_space(*settings.scratchpad_dir).empty();
}

// Only names the notes folder and does not create it; notes_dir does that.
Result<fs::path> notes_folder(const ShellHandle& shell, const Settings& settings) {
    if (uses_default_notes_dir(settings)) return TOMEVA_TRY(ensure_app_data_dir(shell)) / "scratchpad";
    // A path handed to the system as a C string ends at its first NUL, so such a setting would
    // silently mean another folder.
    if (settings.scratchpad_dir->find('\0') != std::string::npos) return fail("Invalid path");
    return fs::path(*settings.scratchpad_dir);
}

Result<fs::path> notes_dir(const ShellHandle& shell, const Settings& settings) {
    fs::path dir = TOMEVA_TRY(notes_folder(shell, settings));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return dir;
}

// Keeps at most 15 code points, and dropped characters do not count towards them.
// "2024-05-06T07:08:09Z" becomes "2024-05-06_0708": ten for the date, one for the underscore, four
// for hour and minute, and the seconds are cut off.
std::string note_stamp(std::string_view saved_at) {
    // Separators and control characters (a line feed among them) never
    // reach a file name.
    std::string out;
    size_t i = 0, count = 0;
    while (i < saved_at.size() && count < 15) {
        size_t start = i;
        char32_t c = next_code_point(saved_at, i);
        const int8_t type = u_charType(UChar32(c));
        if (c == U':' || c == U'Z' || c == U'/' || c == U'\\' || type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR ||
            type == U_PARAGRAPH_SEPARATOR)
            continue;
        if (c == U'T')
            out += '_';
        else
            out.append(saved_at.substr(start, i - start));
        ++count;
    }
    return out;
}

// Keeps letters, digits and underscores of any script and drops the rest, so "my-template v2"
// becomes "mytemplatev2". The result may be empty.
std::string note_slug(std::string_view template_id) {
    std::string out;
    size_t i = 0;
    while (i < template_id.size()) {
        size_t start = i;
        char32_t c = next_code_point(template_id, i);
        int8_t type = u_charType(UChar32(c));
        if (c == U'_' || u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
            type == U_LETTER_NUMBER || type == U_OTHER_NUMBER)
            out.append(template_id.substr(start, i - start));
    }
    return out;
}

std::string note_title(std::string_view query) {
    if (query.empty()) return "Generation";
    return first_line(query);
}

// Never fails: without a complete comment block the fields stay empty and the title becomes
// "Generation". Unknown lines are ignored, and a repeated key takes its last value.
SavedNote parse_note_header(std::string_view filename, std::string_view text) {
    SavedNote n;
    n.filename = std::string(filename);
    n.size = text.size();
    size_t open = text.find("<!---");
    if (open != std::string_view::npos) {
        size_t close = text.find("--->", open + 5);
        if (close != std::string_view::npos) {
            std::string_view header = text.substr(open + 5, close - open - 5);
            size_t i = 0;
            // The last line may lack an LF; `lf` is then the header's size, and i = lf + 1 passes
            // the bound and ends the loop.
            while (i <= header.size()) {
                size_t lf = header.find('\n', i);
                if (lf == std::string_view::npos) lf = header.size();
                std::string_view line = header.substr(i, lf - i);
                if (lf < header.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
                if (line.starts_with("query: ")) n.query = line.substr(7);
                else if (line.starts_with("sources: ")) n.sources = line.substr(9);
                else if (line.starts_with("template: ")) n.template_id = line.substr(10);
                else if (line.starts_with("saved: ")) n.saved_at = line.substr(7);
                i = lf + 1;
            }
        }
    }
    n.title = note_title(n.query);
    return n;
}

// Stricter than has_md_extension, as it also refuses hidden names such as ".a.md".
bool is_note_file_name(std::string_view name) {
    return is_plain_file_name(name) && !name.starts_with(".") && name.ends_with(".md");
}

Result<SavedNote> save_note(const ShellHandle& shell, const Settings& settings, std::string_view query,
                            std::string_view output, std::string_view sources, std::string_view template_id,
                            std::string_view saved_at) {
    auto dir = TOMEVA_TRY(notes_dir(shell, settings));
    std::string stamp = note_stamp(saved_at);
    // Dropping separators can still leave dots in front: "../x" becomes "..x", which is refused
    // here.
    if (stamp == "." || stamp.starts_with("..")) return fail("Cannot write: Invalid filename");
    std::string base = stamp + "_" + note_slug(template_id);
    std::string title = note_title(query);

    // parse_note_header splits the block at LF and matches these exact prefixes, so each value has
    // to stay on one line.
    std::string text = "<!---\nquery: " + replace_all(query, "\n", " ") + "\nsources: " + one_line(sources) +
                       "\ntemplate: " + one_line(template_id) + "\nsaved: " + one_line(saved_at) +
                       "\n--->\n\n# " + title + "\n\n" + std::string(trim_white_space(output)) + "\n\n---\n" +
                       std::string(kNoteFooter) + "\n";

    // The text goes into a hidden temporary first (recorded in the data
    // folder, for the next start to remove after a kill), then takes the
    // first free name ("-N" added when taken) without replacing anything, so
    // a failed save leaves no file behind.
    if (base.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return fail("Cannot write: Invalid filename");
    // A data folder that cannot be had does not fail the save; the record is then given no folder.
    auto data_dir = ensure_app_data_dir(shell);
    FileRecord record(data_dir ? &*data_dir : nullptr);
    HeldTemp temp;
    Status written = temp.create_in(dir, &record);
    if (written) written = write_fully(temp.fd(), text.data(), text.size());
    // Flushed before the move, so that the final name does not appear ahead of text that is not
    // yet on disk.
    if (written && ::fsync(temp.fd()) != 0) written = fail_os(errno);
    if (!written) return fail("Cannot write: " + written.error().message);
    std::string name;
    // The stamp stops at the minute, so two saves with one template in the same minute collide:
    // the first gets "base.md", the next "base-2.md". Only EEXIST tries another number; other
    // errors end the save.
    for (int n = 1;; ++n) {
        name = base + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".md";
        auto moved = move_no_replace(temp.path(), dir / name);
        if (moved) break;
        if (moved.error().os_error != EEXIST) return fail("Cannot write: " + moved.error().message);
    }
    // Reached only after a successful move; each failing return above leaves without it.
    temp.keep();

    // Carries the arguments as given, not as flattened for the header: a query "a\nb" has the
    // title "a" here, but "a b" once read back from the file.
    SavedNote note;
    note.filename = name;
    note.title = title;
    note.query = std::string(query);
    note.sources = std::string(sources);
    note.template_id = std::string(template_id);
    note.saved_at = std::string(saved_at);
    note.size = text.size();
    return note;
}

Result<std::vector<SavedNote>> list_notes(const ShellHandle& shell, const Settings& settings) {
    auto dir = TOMEVA_TRY(notes_dir(shell, settings));
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(os_error_text(ec.value()));
    std::vector<SavedNote> notes;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error part way ends the walk, and the notes gathered so far are still returned.
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!has_md_extension(name) || !is_valid_utf8(name)) continue;
        auto text = read_text_file(it->path());
        // One unreadable file is passed over so that it does not hide the others.
        if (!text) continue;
        notes.push_back(parse_note_header(name, *text));
    }
    // Newest first by comparing text, which matches time order only while the stamps share one
    // format and zone. Notes without a saved time sort last.
    std::stable_sort(notes.begin(), notes.end(),
                     [](const SavedNote& a, const SavedNote& b) { return a.saved_at > b.saved_at; });
    return notes;
}

Result<std::string> load_note(const ShellHandle& shell, const Settings& settings, std::string_view filename) {
    bool absent = false;
    auto file = TOMEVA_TRY(resolve_note(shell, settings, filename, false, absent));
    auto text = read_text_file(file);
    if (!text) return fail(text.error().message);
    return *text;
}

Status delete_note(const ShellHandle& shell, const Settings& settings, std::string_view filename) {
    bool absent = false;
    auto file = TOMEVA_TRY(resolve_note(shell, settings, filename, true, absent));
    if (absent) return {};
    // A note that is a link goes itself; the file it points to stays.
    const fs::path entry = file.parent_path() / std::string(filename);
    // `entry` joins the resolved folder with the name asked for, because `file` has links already
    // followed and unlinking it would remove the target.
    if (::unlink(entry.c_str()) != 0) return fail(os_error_text(errno));
    return {};
}

}  // namespace tomeva
