/*
 * Puts the bridge's library image into the file sandbox at the driver directory path, and records
 * the bridge service's image path in the registry.
 */
#include "ostravel_install.h"

#include <winerror.h>

#include <host/files.h>
#include <host/loader.h>
#include <host/registry.h>
#include <host/umdf.h>

namespace sim::install
{

std::u16string BridgeLibraryPath(std::u16string_view name)
{
    return std::u16string(host::umdf::kDriverDirectory) + u"\\" + std::u16string(name);
}

std::filesystem::path PlaceBridgeLibrary(const std::filesystem::path& library, std::u16string_view name)
{
    host::FilesResolved resolved;
    // A path the sandbox cannot map gives an empty result before anything on disk changes.
    if (host::FilesResolve(BridgeLibraryPath(name), &resolved) != ERROR_SUCCESS)
        return {};
    std::error_code error;
    std::filesystem::create_directories(resolved.disk.parent_path(), error);
    if (!library.empty())
        std::filesystem::copy_file(library, resolved.disk, std::filesystem::copy_options::overwrite_existing, error);
    else
        std::filesystem::remove(resolved.disk, error);
    return error ? std::filesystem::path() : resolved.disk;
}

NTSTATUS RegisterOstravel(const std::string& image)
{
    // Each byte of image widens to one UTF-16 unit.
    return host::RegistrySetString(std::u16string(host::kServicesKey) + u"\\" + std::u16string(kOstravelService),
                                   u"ImagePath", std::u16string(image.begin(), image.end()));
}

} // namespace sim::install
