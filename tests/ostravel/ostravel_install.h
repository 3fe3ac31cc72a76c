// What an installation of the bridge leaves for the user-mode driver host: the library image placed where
// the bridge imports it from, and the bridge's service with its image.
#pragma once

#include <winerror.h>

#include <host/files.h>
#include <host/loader.h>
#include <host/registry.h>
#include <host/umdf.h>

#include <filesystem>
#include <string>

namespace ostraveltest
{

constexpr std::u16string_view kService = u"Ostravel";

// The disk file of the placed library image, or an empty path when it could not be placed.
inline std::filesystem::path PlaceLibrary(const std::filesystem::path& library)
{
    host::FilesResolved resolved;
    if (host::FilesResolve(std::u16string(host::umdf::kDriverDirectory) + u"\\Sorvanta.dll", &resolved) !=
        ERROR_SUCCESS)
        return {};
    std::error_code error;
    std::filesystem::create_directories(resolved.disk.parent_path(), error);
    if (!library.empty())
        std::filesystem::copy_file(library, resolved.disk, std::filesystem::copy_options::overwrite_existing, error);
    else
        std::filesystem::remove(resolved.disk, error);
    return error ? std::filesystem::path() : resolved.disk;
}

inline NTSTATUS RegisterService(const std::string& image)
{
    return host::RegistrySetString(std::u16string(host::kServicesKey) + u"\\" + std::u16string(kService), u"ImagePath",
                                   std::u16string(image.begin(), image.end()));
}

} // namespace ostraveltest
