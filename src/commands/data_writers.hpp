// The commands that write the data folder: each is admitted through the
// data folder's gate (refused while a restore runs or is left unfinished).
#pragma once

#include <string>
#include <string_view>

namespace tomeva {

bool writes_data_folder(std::string_view command);

// What a refused restore calls the command ("a campaign file import"); empty
// for a command that does not write the data folder.
std::string data_writer_label(std::string_view command);

}  // namespace tomeva
