// Version resources of files: the host keeps a version record per Windows path (a test or the machine
// assembly sets the host executable's), which GetFileVersionInfoW and VerQueryValueW answer.
#pragma once

#include <winver.h>

#include <array>
#include <string_view>

namespace host {

// Four parts each, most significant first (10.0.22621.1 is {10, 0, 22621, 1}).
using VersionParts = std::array<WORD, 4>;

// Sets (or replaces) the version of the file at `path`; matched case-insensitively, either separator.
void VersionSet(std::u16string_view path, const VersionParts& fileVersion, const VersionParts& productVersion);
// Forgets the version of `path` (a no-op without one).
void VersionRemove(std::u16string_view path);

} // namespace host
