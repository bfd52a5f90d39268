// Changes to the simulated controller's settings folder as a whole, made so
// that a failure or a kill never leaves it half changed: a snapshot for a
// backup, a replacement for a restore, and the recovery of what a killed
// replacement left behind.
// Thread-safety: functions only; one replacement of a folder at a time.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/file_io.h"

namespace zpx_sim {

// Calls `visit` with the key, the path and the status of every setting in
// `folder`, in the folder's own order, holding none of them. A setting is a
// regular file, or a symbolic link to one (resolved from `folder`), named by
// a setting key; a file being written by writeFile (".#XXXXXX") is passed
// over. Every other entry (a fifo, a socket, a device, a folder, a link to
// nothing or to one of those, a name that is no key) and every error of the
// listing, also one partway through it, throws StorageError naming the
// entry as "FOLDERNAME/NAME" (or the folder) and the reason. An entry removed
// between the listing and its status is no longer there and is passed over.
void forEachSetting(const std::string& folder,
                    const std::function<void(const std::string& key, const std::string& path,
                                             const struct stat& status)>& visit);

// Fills the (new, empty) folder `snapshot` with copies of the settings of
// `folder` (see forEachSetting), each a value the setting held: a setting
// whose identity, size, modification or change time differ after its read
// from before is read again, and after 3 reads that each saw it change, the
// snapshot fails naming it. A copy keeps the setting's mode and modification
// time; a link's copy holds what the link points to. Throws StorageError
// naming "FOLDERNAME/KEY" or the folder; later changes to `folder` do not
// reach the snapshot.
void snapshotSettings(const std::string& folder, const std::string& snapshot);

// Replaces the settings folder as a whole: `fill` builds the new one in a
// folder beside it ("<folder>.partial-XXXXXX"); then it is given the old
// folder's mode and swapped in with a rename. Returns the old folder, under
// a name of unfinished work, which is removed when the returned object goes
// (so that a caller can answer first; a kill before leaves it to the clearing
// at the next start). When `fill` throws, or the process dies before the
// swap, the old folder stays as it was. A folder that is a mount point cannot be renamed: it is
// refused before anything is made. Throws what `fill` throws, or StorageError. With kToDisk, the
// new folder and its files are on disk before the swap (one flush of the file system for them all,
// however many files `fill` wrote), and the swap itself is flushed after it. Where that flush
// fails, the swap is undone and this throws, saying so; where it cannot be undone, the new folder
// stays, the failed flush is told to `report` and this returns. An old folder that cannot be
// removed stays and is told to `report`.
std::unique_ptr<ScratchPath> replaceSettings(
    const std::string& folder, const std::function<void(const std::string& newFolder)>& fill,
    Flush flush, const ScratchPath::Report& report = {});

// The swap of replaceSettings where the file system cannot exchange two
// names in one step: a record of which folder is which ("<folder>.journal",
// flushed with kToDisk) is written first; then `folder` is renamed aside,
// `fresh` into its place, the swap flushed (kToDisk) and the record removed.
// The old folder is returned, removed when the returned object goes (what
// cannot be is told to `report`). When the second rename or the flush fails,
// `folder` is put back as it was (or, should that fail halfway, the record
// stays for recoverSettings). Throws StorageError.
std::unique_ptr<ScratchPath> swapByRenames(const std::string& fresh, const std::string& folder,
                                           const ScratchPath::Report& report = {},
                                           Flush flush = Flush::kNo);

// Whether `folder` is the root of a mounted file system, which no rename
// moves.
bool isMountPoint(const std::string& folder);

// Removes a leftover of a killed run (a file or a folder); returns the line
// that says so, or that and why it could not be removed. Never throws for a
// removal that fails: a leftover is never read, so it does not stop a run.
std::string removeLeftover(const std::string& path);

// Puts right what a killed replaceSettings left beside `folder`: an
// interrupted swap is undone (the old folder that the swap's record names is
// put back; with no record, no folder is guessed at and the old folders
// stay), unfinished folders are removed. Returns what it did, one line each.
// Throws StorageError when the folder that holds `folder` cannot be listed.
std::vector<std::string> recoverSettings(const std::string& folder);

}  // namespace zpx_sim
