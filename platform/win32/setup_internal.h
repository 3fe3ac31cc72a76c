// The setup API's state shared by its files: device information sets and their members, and the
// process-wide tables behind them.
#pragma once

#include <setupapi.h>

#include <host/pnp.h>
#include <host/setup.h>

#include "kernel/iomgr.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace host
{

struct ClassRow {
    const char* name;
    GUID guid;
    const char* description;
};

inline const ClassRow kClasses[] = {
    {"Net", {0x4d36e972, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}}, "Network adapters"},
    {"System", {0x4d36e97d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}}, "System devices"},
    {"Ports", {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}}, "Ports (COM & LPT)"},
    {"Modem", {0x4d36e96d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}}, "Modems"},
    {"USB", {0x36fc9e60, 0xc465, 0x11cf, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}},
     "Universal Serial Bus controllers"},
};
// The table's row of a class GUID, or null.
const ClassRow* ClassOf(const GUID& guid);
// "{xxxxxxxx-...}", as class keys are named.
using io::GuidText;

// A driver node: one models line of an INF (setup_driver.cpp).
struct DriverNode {
    std::string infPath; // the INF's full Windows path
    std::string section; // the install section the models line names
    std::string description;
    std::string manufacturer;
    std::string provider;
    ULONGLONG date = 0; // FILETIME value
    ULONGLONG version = 0;
    DWORD rank = 0;
    DWORD flags = 0;
    std::vector<std::string> ids; // the hardware id, then the compatible ids
};

struct Member {
    std::u16string instanceId;
    DWORD devInst = 0;
    GUID classGuid{};
    bool hasParams = false;
    SP_PROPCHANGE_PARAMS params{};
    DWORD installFlags = 0;
    // Made by SetupDiCreateDeviceInfoA and not registered yet: a phantom whose instance key holds the
    // properties set on it, not on the bus until DIF_REGISTERDEVICE.
    bool phantom = false;
    DWORD installFlagsEx = 0;
    PVOID fileQueue = nullptr;
    std::string driverPath;
    // Driver lists by type (SPDIT_CLASSDRIVER - 1, SPDIT_COMPATDRIVER - 1) and the selected driver.
    std::vector<DriverNode> drivers[2];
    bool selected = false;
    DriverNode selectedDriver;
};

struct DeviceInfoSet {
    bool hasClass = false;
    GUID classGuid{};
    std::vector<Member> members;
};

struct Setup {
    std::mutex lock;
    std::set<DeviceInfoSet*> sets;
    std::vector<std::u16string> instances; // DevInst - 1 -> instance id
    std::map<std::u16string, PropertyChangeOutcome> outcomes; // by upcased instance id
    DWORD classLookupError = 0;
    std::vector<std::string> calls;
};

Setup& S();
void Called(const char* name);
bool Local(PCSTR machine);
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"; false for anything else.
bool ParseGuid(std::u16string_view text, GUID* guid);
DWORD DevInstOf(const std::u16string& instanceId);
// The common checks of a configuration manager call, in Windows' order: the local machine only, the
// pointers it needs, flags it knows.
inline CONFIGRET CheckCall(HMACHINE machine, bool pointers, bool flags)
{
    return machine != nullptr ? CR_INVALID_MACHINENAME : !pointers ? CR_INVALID_POINTER : !flags ? CR_INVALID_FLAG : CR_SUCCESS;
}
// The instance id a DevInst stands for; false for a value never handed out.
bool InstanceOf(DWORD devInst, std::u16string* instanceId);
// The root device node's instance id (the configuration manager's tree starts there).
inline constexpr char16_t kRootInstance[] = u"HTREE\\ROOT\\0";
bool InClass(const DeviceInfoSet& set, const GUID& guid);
Member MemberOf(const PnpDeviceView& device);
// The live set behind a handle, or null (ERROR_INVALID_HANDLE set).
DeviceInfoSet* SetOf(HDEVINFO handle);
// The set's member that `data` names, or null (the error set).
Member* MemberOf(HDEVINFO handle, PSP_DEVINFO_DATA data);
void Fill(const Member& member, PSP_DEVINFO_DATA data);
HDEVINFO NewSet(const GUID* classGuid);
const PnpDeviceView* FindDevice(const std::vector<PnpDeviceView>& devices, std::u16string_view instanceId);

namespace inf
{
struct File;
}
// The device's instance key, ...\Enum\<instance id>.
std::u16string InstanceKeyOf(std::u16string_view instanceId);
// The strings of a text value (one for REG_SZ) in the ANSI form; empty when the value is missing.
std::vector<std::string> RegistryStrings(std::u16string_view keyPath, std::u16string_view valueName);
std::string RegistryText(std::u16string_view keyPath, std::u16string_view valueName);
// The driver nodes of one INF: every models line for this machine, or with `hardwareIds` only the lines
// that match one of the device's ids, ranked.
void AppendDriverNodes(const std::string& infPath, const inf::File& file, const std::vector<std::string>* hardwareIds,
                       const std::vector<std::string>* compatibleIds, std::vector<DriverNode>* nodes);

// The members never registered go with their set, and so do their instance keys.
void ForgetPhantoms(const DeviceInfoSet& set);
// Records an update asked of newdev with setup's non-interactive mode as it is (driver_store.cpp).
void RecordDriverUpdate(std::string_view hardwareId, std::string_view infPath, DWORD flags);
// A text result: *required gets its size with the terminator; a null buffer only asks for it;
// ERROR_INSUFFICIENT_BUFFER when it does not fit.
BOOL CopyText(const std::string& text, PSTR buffer, DWORD size, PDWORD required);

// The class installer's functions other than DIF_PROPERTYCHANGE (device registration, removal, driver
// selection and files), for SetupDiCallClassInstaller.
BOOL CallDriverInstaller(DI_FUNCTION function, HDEVINFO handle, PSP_DEVINFO_DATA data);

} // namespace host
