// What killed or failed writers left in the data folder and beside the
// user's files, removed at the start of a program on the data folder.
#pragma once

#include <filesystem>

namespace tomeva {

// While no other writer holds the data folder's lock (data.lock), and no
// restore waits to be finished, removes: outside the data folder, the files
// that records of this data folder name (FileRecord), each only while it is
// still the file its record made; in the data folder's own folders, the
// temporaries of its writers (and those of earlier versions whose writers no
// longer run), the staged stores of index runs that no longer run, and the
// cached texts of imported campaign files that campaigns.json, read whole,
// does not name and no live import holds (when it is there but does not
// read, every text stays and the reason is logged). Nothing that a live
// process holds goes. Answers how many files went.
size_t remove_leftovers(const std::filesystem::path& data_dir);

}  // namespace tomeva
