// The driver store, one for the machine: INFs published as "oem<N>.inf" under C:\Windows\INF (a file
// FindFirstFile sees), with what each one's [Version] says. SetupCopyOEMInf and the driver updates of
// newdev publish into it, SetupUninstallOEMInf removes from it, and the system tools (netcfg, pnputil)
// read and write the same store.
#pragma once

#include <windef.h>

#include <string>
#include <string_view>
#include <vector>

namespace host
{

inline constexpr char16_t kInfDirectory[] = u"C:\\Windows\\INF";

struct DriverStoreEntry {
    std::string publishedName; // "oem<N>.inf"
    std::string originalName;  // the INF's file name as it was published
    std::string provider{};    // [Version] Provider, Class and DriverVer ("mm/dd/yyyy,a.b.c.d")
    std::string className{};
    std::string driverVer{};
    std::string signer{}; // empty: not signed
};

// In the order they were published.
std::vector<DriverStoreEntry> DriverStore();
// An entry as an earlier installation left it; its INF (a [Version] section with the entry's values) is
// written under kInfDirectory when the host has a file system.
void DriverStoreAdd(DriverStoreEntry entry);
// Publishes the INF at the Windows path: the next free "oem<N>.inf", or the name the same text was already
// published under. The INF reader's errors for a missing or bad INF. The signer is the INF's provider when
// the catalog its CatalogFile names lies beside it.
DWORD DriverStorePublish(std::u16string_view infPath, std::string* publishedName);
// Removes the entry and its file; ERROR_NOT_AN_INSTALLED_OEM_INF when the store has no such INF.
DWORD DriverStoreRemove(std::string_view publishedName);
// Empties the store (the files go too) and forgets the updates.
void DriverStoreReset();

// What UpdateDriverForPlugAndPlayDevices was asked, in order, and whether setup's non-interactive mode
// was on at the time.
struct DriverUpdate {
    std::string hardwareId;
    std::string infPath;
    DWORD flags = 0;
    bool nonInteractive = false;
};
std::vector<DriverUpdate> DriverUpdates();

} // namespace host
