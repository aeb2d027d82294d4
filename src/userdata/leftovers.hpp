// What killed or failed writers left in the data folder and beside the
// user's files, removed at the start of a program on the data folder.
#pragma once

#include <filesystem>

namespace tomeva {

// While no other writer holds the data folder's lock (data.lock), and no
// restore waits to be finished, removes: the temporaries of the data folder's
// own writers (and those of earlier versions whose writers no longer run),
// the staged stores of index runs that no longer run, the cached texts of
// imported campaign files that a readable campaigns.json does not name and
// no live import holds, the temporaries beside the user's files that notes
// in the data folder name, and the copies of notes that a restore which did
// not finish left in the notes folder in force. Only names this program makes are
// removed, and nothing that a live process holds. Answers how many files went.
size_t remove_leftovers(const std::filesystem::path& data_dir);

}  // namespace tomeva
