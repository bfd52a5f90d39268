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

#include "file_io.h"

namespace zpx_sim {

// Calls `visit` with the key, the path and the status of every setting in
// `folder` (its regular files named by setting keys), in the folder's own
// order, holding none of them. Nothing for a folder that is not there.
void forEachSetting(const std::string& folder,
                    const std::function<void(const std::string& key, const std::string& path,
                                             const struct stat& status)>& visit);

// Fills the (new, empty) folder `snapshot` with the settings of `folder` as
// they are now: hard links where possible, copies otherwise. Later changes to
// `folder` replace its files and so do not reach the snapshot.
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
// however many files `fill` wrote), and the swap itself is flushed after it. An old folder that
// cannot be removed stays and is told to `report`.
std::unique_ptr<ScratchPath> replaceSettings(
    const std::string& folder, const std::function<void(const std::string& newFolder)>& fill,
    Flush flush, const ScratchPath::Report& report = {});

// The swap of replaceSettings where the file system cannot exchange two
// names in one step: `folder` is renamed aside, `fresh` into its place; the
// old folder is returned, removed when the returned object goes (what cannot
// be is told to `report`). When the second rename fails, `folder` is put back
// as it was. Throws StorageError.
std::unique_ptr<ScratchPath> swapByRenames(const std::string& fresh, const std::string& folder,
                                           const ScratchPath::Report& report = {});

// Whether `folder` is the root of a mounted file system, which no rename
// moves.
bool isMountPoint(const std::string& folder);

// Removes a leftover of a killed run (a file or a folder); returns the line
// that says so, or that and why it could not be removed. Never throws for a
// removal that fails: a leftover is never read, so it does not stop a run.
std::string removeLeftover(const std::string& path);

// Puts right what a killed replaceSettings left beside `folder`: an
// interrupted swap is undone, unfinished folders are removed. Returns what it
// did, one line each.
std::vector<std::string> recoverSettings(const std::string& folder);

}  // namespace zpx_sim
