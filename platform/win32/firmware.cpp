// Firmware environment variables: a process-wide store that tests and the simulator fill, read through
// GetFirmwareEnvironmentVariableA.
#include <winbase.h>

#include <errhandlingapi.h>
#include <winerror.h>
#include <host/firmware.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace {

// Keys pair the variable name exactly as given with the lowercased vendor GUID, so GUID matching
// ignores case while name matching does not.
struct Store {
    std::mutex lock;
    std::map<std::pair<std::string, std::string>, std::vector<unsigned char>> variables;
};

// Built on first call and shared by the setter, the clear and the lookup, each holding its mutex.
Store& TheStore()
{
    static Store store;
    return store;
}

std::string Folded(std::string text)
{
    // Each char goes through unsigned char so bytes above 127 never reach tolower as negative
    // values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

namespace host {

void FirmwareVariableSet(const std::string& name, const std::string& vendorGuid, std::vector<unsigned char> data)
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> hold(store.lock);
    // An existing name and GUID pair has its data replaced.
    store.variables[{name, Folded(vendorGuid)}] = std::move(data);
}

void FirmwareVariablesClear()
{
    Store& store = TheStore();
    std::lock_guard<std::mutex> hold(store.lock);
    store.variables.clear();
}

} // namespace host

extern "C" DWORD GetFirmwareEnvironmentVariableA(LPCSTR lpName, LPCSTR lpGuid, PVOID pBuffer, DWORD nSize)
{
    if (lpName == nullptr || lpGuid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Store& store = TheStore();
    std::lock_guard<std::mutex> hold(store.lock);
    auto found = store.variables.find({lpName, Folded(lpGuid)});
    if (found == store.variables.end()) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    const std::vector<unsigned char>& data = found->second;
    // A value of 4 bytes with nSize 3 fails here with nothing copied, while an empty value passes
    // even with a null buffer.
    if (nSize < data.size() || (pBuffer == nullptr && !data.empty())) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (!data.empty())
        std::memcpy(pBuffer, data.data(), data.size());
    // An empty value returns 0, so the cleared last error is what tells it apart from a failure.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(data.size());
}
