// What an installation of the bridge leaves for the user-mode driver host: the library image placed where
// the bridge imports it from, and the bridge's service with its image.
#pragma once

#include <ntdef.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace sim::install
{

inline constexpr std::u16string_view kOstravelService = u"Ostravel";

// Places `library` where the bridge imports its library from (an empty path removes what is there), or
// under another file name beside it; the disk file of the placed image, or an empty path when it could
// not be placed.
inline constexpr std::u16string_view kBridgeLibraryName = u"Sorvanta.dll";
std::filesystem::path PlaceBridgeLibrary(const std::filesystem::path& library,
                                         std::u16string_view name = kBridgeLibraryName);
// The Windows path of a library placed so.
std::u16string BridgeLibraryPath(std::u16string_view name = kBridgeLibraryName);

// Registers the bridge's image as its service.
NTSTATUS RegisterOstravel(const std::string& image);

} // namespace sim::install
