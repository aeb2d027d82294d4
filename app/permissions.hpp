// The built-in commands granted to the window "main" and the scope checks of
// the link and file opener.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/shell.hpp"

namespace tomeva::app {

struct Grant {
    std::string command;                  // "plugin:dialog|open"
    std::vector<std::string> url_scope;   // glob patterns; empty: no URL scope
};

struct Grants {
    std::vector<Grant> entries;
    const Grant* find(std::string_view command) const;
};

// The one capability: version, event listen/unlisten, the four dialogs, the
// opener's URL and path commands, and keeping and recalling the page's state
// of this run.
Grants window_grants();

// Built-in commands are named "plugin:<group>|<command>".
bool is_builtin_command(std::string_view name);

// Error for a built-in that no grant allows: "{name} not allowed by the
// window's permissions".
std::string not_allowed(std::string_view name);

// "*" matches any run of characters, every other character itself.
bool glob_match(std::string_view pattern, std::string_view text);

// Ok when the URL matches the opener's URL scope.
Status check_open_url(const Grants& grants, std::string_view url);

// A path the opener may hand to the system: an existing regular file with
// the extension pdf, txt or md that is the source file of a campaign file in
// campaigns.json. Errors: "Path not allowed: {}", the campaign list's own.
Status check_open_path(const ShellHandle& shell, std::string_view path);

}  // namespace tomeva::app
