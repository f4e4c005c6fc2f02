// Zip archives of app packages: Compress packs files and folders into a stored (not
// compressed) archive, DeCompress unpacks one into a folder.
#pragma once

#include <string>
#include <vector>

#include "utils/status.h"

namespace utils {

// Creates the archive `dest`. A file gives the entry "/" + its base name; a folder is
// walked, its files named "/" + folder name + "/" + file name (each sub-folder adding
// "/" + its name), in the order the file system lists them; folders get no entries.
// Entries are stored (method Store) with each file's size, modification time and mode.
// The first failure is returned; entries written before it stay in the file.
Status Compress(const std::vector<std::string>& files, const std::string& dest);

// Unpacks `zipFile`: each entry goes to `dest` followed directly by the entry's name (no
// separator added: archives of Compress have names beginning with "/", and callers pass
// folders such as "../management/packages/"). Missing folders are made with mode 0755.
// An entry that would lead outside `dest` fails the operation and writes nothing; so
// does a folder entry (a name ending in "/"). Files written before a failure stay.
Status DeCompress(const std::string& zipFile, const std::string& dest);

// Whether `dest` + `name`, normalised lexically, is `dest` or lies below it (compared by
// path components).
bool EntryStaysInside(const std::string& dest, const std::string& name);

}  // namespace utils
