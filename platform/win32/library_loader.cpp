// LoadLibrary, GetProcAddress and FreeLibrary over library images: shared objects placed in the host's
// file system under their Windows path. A library image names its entry point in its ELF header's
// entry field, as a PE header names DllMain (it need not be exported); the loader registers that entry
// with the process module table (host/process.h), which attaches and detaches it per process.
#include <libloaderapi.h>
#include <newdev.h>
#include <setupapi.h>

#include <host/files.h>
#include <host/image.h>
#include <host/process.h>

#include "kernel/iomgr.h"
#include "win32_internal.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <fstream>
#include <map>
#include <mutex>

using host::win32::Fail;

namespace host {
namespace {

struct Mapped {
    void* handle = nullptr; // the dynamic loader's handle; never closed
    uintptr_t base = 0;     // load base, for telling the image's own symbols from its imports'
};

struct Libraries {
    std::mutex lock; // guards the tables only: never held while calling out
    // Upper-cased Windows path and the disk file behind it -> module: a file placed anew under the same
    // Windows path (another sandbox) is another image, not the one an earlier process mapped.
    std::map<std::pair<std::u16string, std::filesystem::path>, HMODULE> byPath;
    std::map<HMODULE, Mapped> mapped;
};

Libraries& L()
{
    static Libraries* libraries = new Libraries;
    return *libraries;
}

// The entry field of the image's ELF header: an offset from the load base, 0 for none.
uintptr_t EntryOffset(const std::filesystem::path& disk)
{
    std::ifstream file(disk, std::ios::binary);
    ElfW(Ehdr) header{};
    if (!file.read(reinterpret_cast<char*>(&header), sizeof(header)))
        return 0;
    return static_cast<uintptr_t>(header.e_entry);
}

// Maps the image and registers it; 0 with the error set when it cannot be loaded.
HMODULE Map(const FilesResolved& resolved)
{
    std::pair<std::u16string, std::filesystem::path> key{io::Upcase(resolved.windowsPath), resolved.disk};
    {
        std::lock_guard<std::mutex> guard(L().lock);
        auto it = L().byPath.find(key);
        if (it != L().byPath.end())
            return it->second;
    }
    // RTLD_NODELETE: FreeLibrary keeps the mapping, as the driver loader keeps its images.
    void* handle = dlopen(resolved.disk.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    uintptr_t offset = EntryOffset(resolved.disk);
    LibraryEntry entry = offset != 0 ? reinterpret_cast<LibraryEntry>(map->l_addr + offset) : nullptr;
    // Registered outside the table's lock: entry points run under the loader lock and may look modules
    // up. Two first loads racing each register; the loser's registration is never attached.
    HMODULE module = LibraryRegister(resolved.windowsPath, entry);
    if (entry != nullptr)
        ImageRegister(resolved.disk.stem().string(), reinterpret_cast<const void*>(entry));
    std::lock_guard<std::mutex> guard(L().lock);
    auto [it, inserted] = L().byPath.emplace(key, module);
    if (inserted)
        L().mapped[module] = Mapped{handle, static_cast<uintptr_t>(map->l_addr)};
    return it->second;
}

bool Find(HMODULE module, Mapped* mapped)
{
    std::lock_guard<std::mutex> guard(L().lock);
    auto it = L().mapped.find(module);
    if (it == L().mapped.end())
        return false;
    *mapped = it->second;
    return true;
}

// System libraries the host serves from its own code: loaded by file name (or their System32 path)
// without an image file; their exports are this table's.
struct BuiltInExport {
    const char16_t* module;
    const char* name;
    FARPROC address;
};

template <class F>
FARPROC Export(F* function)
{
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(function));
}

const BuiltInExport kBuiltIns[] = {
    {u"NEWDEV.DLL", "UpdateDriverForPlugAndPlayDevicesA", Export(UpdateDriverForPlugAndPlayDevicesA)},
    {u"SETUPAPI.DLL", "SetupSetNonInteractiveMode", Export(SetupSetNonInteractiveMode)},
    {u"SETUPAPI.DLL", "SetupUninstallOEMInfA", Export(SetupUninstallOEMInfA)},
};

struct BuiltIns {
    std::mutex lock;
    std::map<std::u16string, HMODULE> byName; // upper-cased file name -> module
};

BuiltIns& B()
{
    static BuiltIns* builtIns = new BuiltIns;
    return *builtIns;
}

// The built-in module that `path` names, registered at its first load; null when it names none.
HMODULE BuiltInModule(std::u16string_view path)
{
    std::u16string upper = io::Upcase(path);
    constexpr std::u16string_view kSystem = u"C:\\WINDOWS\\SYSTEM32\\";
    if (upper.compare(0, kSystem.size(), kSystem) == 0)
        upper.erase(0, kSystem.size());
    bool known = false;
    for (const BuiltInExport& row : kBuiltIns)
        known = known || upper == row.module;
    if (!known)
        return nullptr;
    std::lock_guard<std::mutex> guard(B().lock);
    auto it = B().byName.find(upper);
    if (it == B().byName.end())
        it = B().byName.emplace(upper, LibraryRegister(std::u16string(kSystem) + upper, nullptr)).first;
    return it->second;
}

// The module's built-in name, or empty when it is not a built-in module.
std::u16string BuiltInName(HMODULE module)
{
    std::lock_guard<std::mutex> guard(B().lock);
    for (const auto& [name, registered] : B().byName)
        if (registered == module)
            return name;
    return {};
}

} // namespace

HMODULE LibraryLoad(const char16_t* path, bool processStart)
{
    if (path == nullptr || *path == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    FilesResolved resolved;
    ULONG error = FilesResolve(path, &resolved);
    if (error != ERROR_SUCCESS || !resolved.exists) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    HMODULE module = Map(resolved);
    if (module == nullptr)
        return nullptr;
    return LibraryAttach(module, processStart) ? module : nullptr;
}

} // namespace host

using namespace host;

extern "C" {

HMODULE LoadLibraryW(LPCWSTR lpLibFileName)
{
    if (lpLibFileName != nullptr)
        if (HMODULE module = BuiltInModule(lpLibFileName))
            return LibraryAttach(module) ? module : nullptr;
    return LibraryLoad(lpLibFileName, false);
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName)
{
    if (lpLibFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string path = win32::Wide(lpLibFileName);
    return LoadLibraryW(path.c_str());
}

// No alternative search order or data-file mapping is emulated: only a plain load (no file, no flags).
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags)
{
    if (hFile != nullptr || dwFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return LibraryLoad(lpLibFileName, false);
}

BOOL FreeLibrary(HMODULE hLibModule)
{
    Mapped mapped;
    if (!Find(hLibModule, &mapped) && BuiltInName(hLibModule).empty())
        return Fail(ERROR_INVALID_HANDLE);
    LibraryDetach(hLibModule);
    return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    Mapped mapped;
    std::u16string builtIn = BuiltInName(hModule);
    if (!Find(hModule, &mapped) && builtIn.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (reinterpret_cast<uintptr_t>(lpProcName) <= 0xFFFF) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    if (!builtIn.empty()) {
        for (const BuiltInExport& row : kBuiltIns)
            if (builtIn == row.module && strcmp(row.name, lpProcName) == 0)
                return row.address;
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* symbol = dlsym(mapped.handle, lpProcName);
    // dlsym also searches the image's dependencies; an export is the image's own.
    Dl_info info{};
    if (symbol == nullptr || !dladdr(symbol, &info) || reinterpret_cast<uintptr_t>(info.dli_fbase) != mapped.base) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

} // extern "C"
