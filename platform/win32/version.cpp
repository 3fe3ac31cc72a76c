// Version resources: one block per file path that the host keeps a version for. The block is this
// host's own layout (a tag and the fixed file information); only the root sub-block is served, which
// is what the deliverables read.
#include <winver.h>

#include <host/files.h>
#include <host/version.h>

#include "kernel/iomgr.h"
#include "win32_internal.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string.h>

using host::win32::Fail;

namespace host {
namespace {

// Every block built by Lookup carries this tag, and VerQueryValueW accepts only buffers whose tag
// and size both match.
constexpr DWORD kBlockTag = 0x53524556; // "VERS"

// GetFileVersionInfoW copies this struct byte for byte into the caller's buffer, so its size field
// always equals sizeof(Block) and is also the size GetFileVersionInfoSizeW reports.
struct Block {
    DWORD size;
    DWORD tag;
    VS_FIXEDFILEINFO fixed;
};

struct Versions {
    std::mutex lock;
    // Keys come from Key, so spellings that differ only in case or slash direction share one
    // entry.
    std::map<std::u16string, VS_FIXEDFILEINFO> byPath;
};

// Allocated on the first call and reached only through this reference; no destructor runs for it
// at exit.
Versions& V()
{
    static Versions* versions = new Versions;
    return *versions;
}

// For example "c:/Dir/a.dll" becomes "C:\DIR\A.DLL", assuming io::Upcase upcases the text.
std::u16string Key(std::u16string_view path)
{
    std::u16string key = io::Upcase(path);
    std::replace(key.begin(), key.end(), u'/', u'\\');
    return key;
}

// Packs two 16-bit parts into one DWORD, the first in the high half: for parts {1, 2, 3, 4}, first
// 0 gives 0x00010002 and first 2 gives 0x00030004.
DWORD High(const VersionParts& parts, size_t first) { return static_cast<DWORD>(parts[first]) << 16 | parts[first + 1]; }

// The block of `path`, or the error its absence earns.
DWORD Lookup(LPCWSTR path, Block* block)
{
    if (path == nullptr || *path == 0)
        return ERROR_INVALID_PARAMETER;
    {
        // The lock covers only the map lookup, so FilesResolve below runs without it.
        std::lock_guard<std::mutex> guard(V().lock);
        auto it = V().byPath.find(Key(path));
        if (it != V().byPath.end()) {
            *block = Block{sizeof(Block), kBlockTag, it->second};
            return ERROR_SUCCESS;
        }
    }
    // With no version registered, a path that resolves to an existing file gets
    // ERROR_RESOURCE_TYPE_NOT_FOUND; a failed resolve or a missing file gets ERROR_FILE_NOT_FOUND.
    FilesResolved resolved;
    return FilesResolve(path, &resolved) == ERROR_SUCCESS && resolved.exists ? ERROR_RESOURCE_TYPE_NOT_FOUND
                                                                             : ERROR_FILE_NOT_FOUND;
}

} // namespace

void VersionSet(std::u16string_view path, const VersionParts& fileVersion, const VersionParts& productVersion)
{
    VS_FIXEDFILEINFO fixed{};
    fixed.dwSignature = VS_FFI_SIGNATURE;
    fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    fixed.dwFileVersionMS = High(fileVersion, 0);
    fixed.dwFileVersionLS = High(fileVersion, 2);
    fixed.dwProductVersionMS = High(productVersion, 0);
    fixed.dwProductVersionLS = High(productVersion, 2);
    std::lock_guard<std::mutex> guard(V().lock);
    // Replaces any earlier entry for the same key.
    V().byPath[Key(path)] = fixed;
}

void VersionRemove(std::u16string_view path)
{
    std::lock_guard<std::mutex> guard(V().lock);
    // Erasing a path that has no entry does nothing.
    V().byPath.erase(Key(path));
}

} // namespace host

using namespace host;

extern "C" {

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle)
{
    // The handle is always reported as zero.
    if (lpdwHandle != nullptr)
        *lpdwHandle = 0;
    Block block;
    DWORD error = Lookup(lptstrFilename, &block);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    return block.size;
}

BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData)
{
    if (lpData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    Block block;
    DWORD error = Lookup(lptstrFilename, &block);
    if (error != ERROR_SUCCESS)
        return Fail(error);
    // The handle argument is not used; only the buffer length is checked against the block size.
    if (dwLen < block.size)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    memcpy(lpData, &block, sizeof(block));
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen)
{
    if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr || puLen == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    auto* block = static_cast<const Block*>(pBlock);
    // The tag and size checks accept only buffers filled by GetFileVersionInfoW, and only the root
    // sub-block "\" is served; the pointer handed back points into the caller's own buffer.
    if (block->tag != kBlockTag || block->size != sizeof(Block) || std::u16string_view(lpSubBlock) != u"\\")
        return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
    *lplpBuffer = const_cast<VS_FIXEDFILEINFO*>(&block->fixed);
    *puLen = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
}

} // extern "C"
