// What names a controller setting: the scenario language, the settings folder
// and the backup archives all take the same keys. A setting is a file named by
// its key, so a key is a plain file name that every usual file system holds.
// Depends on nothing but the standard library.
// Thread-safety: constants and pure functions only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace zpx_sim {

// NAME_MAX of the usual file systems. The settings folder's temporary names
// do not grow with the key, so a key of this length can be stored.
constexpr std::size_t kMaxKeyBytes = 255;

// Letters, digits, '.', '_' and '-'.
constexpr bool isKeyCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Whether `key` can name a setting: 1 to kMaxKeyBytes key characters, and
// neither "." nor "..".
inline bool isSettingKey(std::string_view key) {
  return !key.empty() && key.size() <= kMaxKeyBytes && key != "." && key != ".." &&
         std::all_of(key.begin(), key.end(), isKeyCharacter);
}

}  // namespace zpx_sim
