// Changes to the simulated controller's settings folder as a whole, made so
// that a failure or a kill never leaves it half changed: a snapshot for a
// backup, a replacement for a restore, and the recovery of what a killed
// replacement left behind.
// Thread-safety: functions only; one replacement of a folder at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "file_io.h"

namespace zpx_sim {

// Fills the (new, empty) folder `snapshot` with the settings of `folder` as
// they are now: hard links where possible, copies otherwise. Later changes to
// `folder` replace its files and so do not reach the snapshot.
void snapshotSettings(const std::string& folder, const std::string& snapshot);

// Replaces the settings folder as a whole: `fill` builds the new one in a
// folder beside it ("<folder>.partial-XXXXXX"); then it is given the old
// folder's mode, swapped in with a rename and the old one removed. When
// `fill` throws, or the process dies before the swap, the old folder stays as
// it was. A folder that is a mount point cannot be renamed: it is refused
// before anything is made. Throws what `fill` throws, or StorageError.
// With kToDisk, the folders are flushed to disk before and after the swap.
// An old folder that cannot be removed stays and is told to `report`.
void replaceSettings(const std::string& folder,
                     const std::function<void(const std::string& newFolder)>& fill, Flush flush,
                     const ScratchPath::Report& report = {});

// The swap of replaceSettings where the file system cannot exchange two
// names in one step: `folder` is renamed aside, `fresh` into its place, and
// the old folder removed (what cannot be is told to `report`). When the
// second rename fails, `folder` is put back as it was. Throws StorageError.
void swapByRenames(const std::string& fresh, const std::string& folder,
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
