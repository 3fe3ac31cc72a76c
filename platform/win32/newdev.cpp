// Driver updates for Plug and Play devices ("newdev.dll"): a device
// is bound to a driver by its match entry (host/pnp.h), which the update writes from the INF's models and
// install sections before it restarts each device, as the class installer's driver install does.
//
// Where Windows leaves room, this host chooses: the service is the install section's first AddService
// (the one flagged as the function driver, 0x2, when there is one); the INF's best-ranked models line for
// the id is the driver; a device whose stack cannot be stopped keeps running its old driver and the
// update asks for a restart.
#include <newdev.h>

#include <host/driver_store.h>
#include <host/registry.h>

#include <timezoneapi.h>

#include "inf.h"
#include "setup_internal.h"
#include "win32_internal.h"

#include <cstdio>

using host::win32::Fail;
using host::win32::Wide;

namespace host
{
namespace
{

std::string ServiceOf(const inf::File& file, const std::string& section)
{
    const inf::Section* install = inf::InstallSection(file, section);
    const inf::Section* services = install != nullptr ? inf::FindSection(file, install->name + ".Services") : nullptr;
    std::string service;
    for (size_t i = 0; services != nullptr && i < services->lines.size(); i++) {
        const inf::Line& line = services->lines[i];
        if (!line.hasKey || !inf::SameText(line.key, "AddService") || line.fields.empty())
            continue;
        bool function = line.fields.size() > 1 && (strtoul(line.fields[1].c_str(), nullptr, 0) & 0x2) != 0;
        if (service.empty() || function)
            service = line.fields[0];
        if (function)
            break;
    }
    return service;
}

std::u16string DateText(ULONGLONG value)
{
    FILETIME time{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
    SYSTEMTIME day{};
    if (value == 0 || !FileTimeToSystemTime(&time, &day))
        return {};
    char text[24];
    snprintf(text, sizeof(text), "%u-%u-%u", day.wMonth, day.wDay, day.wYear);
    return utf::ToUtf16(text);
}

std::u16string VersionText(ULONGLONG version)
{
    char text[32];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", static_cast<unsigned>(version >> 48 & 0xFFFF),
             static_cast<unsigned>(version >> 32 & 0xFFFF), static_cast<unsigned>(version >> 16 & 0xFFFF),
             static_cast<unsigned>(version & 0xFFFF));
    return utf::ToUtf16(text);
}

// The values a driver install leaves in the device's driver key and instance key.
void RecordBinding(std::u16string_view instanceId, const DriverNode& node, const std::string& published,
                   const std::string& hardwareId)
{
    std::u16string key = PnpDriverKey(instanceId);
    if (!key.empty()) {
        RegistrySetString(key, u"InfPath", utf::ToUtf16(published));
        RegistrySetString(key, u"InfSection", utf::ToUtf16(node.section));
        RegistrySetString(key, u"ProviderName", utf::ToUtf16(node.provider));
        RegistrySetString(key, u"DriverDesc", utf::ToUtf16(node.description));
        RegistrySetString(key, u"DriverVersion", VersionText(node.version));
        RegistrySetString(key, u"DriverDate", DateText(node.date));
        RegistrySetString(key, u"MatchingDeviceId", utf::ToUtf16(hardwareId));
    }
    RegistrySetString(InstanceKeyOf(instanceId), u"Mfg", utf::ToUtf16(node.manufacturer));
}

bool AlreadyBound(std::u16string_view instanceId, const DriverNode& node, const std::string& published)
{
    std::u16string key = PnpDriverKey(instanceId);
    return !key.empty() && inf::SameText(RegistryText(key, u"InfPath"), published) &&
           inf::SameText(RegistryText(key, u"InfSection"), node.section);
}

} // namespace

} // namespace host

using namespace host;

extern "C" {

BOOL UpdateDriverForPlugAndPlayDevicesA(HWND, LPCSTR HardwareId, LPCSTR FullInfPath, DWORD InstallFlags,
                                        PBOOL bRebootRequired)
{
    if (HardwareId == nullptr || HardwareId[0] == '\0' || FullInfPath == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if ((InstallFlags & ~INSTALLFLAG_FORCE) != 0)
        return Fail(ERROR_INVALID_FLAGS);
    RecordDriverUpdate(HardwareId, FullInfPath, InstallFlags);
    std::shared_ptr<const inf::File> loaded;
    DWORD error = inf::Load(Wide(FullInfPath), &loaded);
    const inf::File& file = *loaded;
    if (error != ERROR_SUCCESS)
        return Fail(error);
    std::vector<std::string> ids{HardwareId};
    std::vector<DriverNode> nodes;
    AppendDriverNodes(FullInfPath, file, &ids, nullptr, &nodes);
    if (nodes.empty())
        return Fail(ERROR_NO_COMPAT_DRIVERS);
    const DriverNode* best = &nodes[0];
    for (const DriverNode& node : nodes)
        if (node.rank < best->rank)
            best = &node;
    std::vector<std::u16string> devices;
    for (const PnpDeviceView& device : PnpDevices())
        for (const std::u16string& id : device.hardwareIds)
            if (inf::SameText(utf::ToUtf8(id), HardwareId)) {
                devices.push_back(device.instanceId);
                break;
            }
    if (devices.empty())
        return Fail(ERROR_NO_SUCH_DEVINST);
    std::string published;
    error = DriverStorePublish(Wide(FullInfPath), &published);
    if (error != ERROR_SUCCESS)
        return Fail(error);

    std::u16string hardwareId = Wide(HardwareId);
    std::u16string matchKey = PnpMatchKey(hardwareId);
    NTSTATUS status = PnpInstallDriver(hardwareId, utf::ToUtf16(ServiceOf(file, best->section)));
    std::string classGuid;
    if (NT_SUCCESS(status) && inf::Value(file, "Version", "ClassGuid", &classGuid) == ERROR_SUCCESS)
        status = RegistrySetString(matchKey, u"ClassGuid", utf::ToUtf16(classGuid));
    if (NT_SUCCESS(status))
        status = RegistrySetString(matchKey, u"DeviceDesc", utf::ToUtf16(best->description));
    if (!NT_SUCCESS(status))
        return Fail(win32::ErrorFromStatus(status));
    BOOL reboot = FALSE;
    for (const std::u16string& instanceId : devices) {
        if ((InstallFlags & INSTALLFLAG_FORCE) == 0 && AlreadyBound(instanceId, *best, published))
            continue;
        // A stack that refuses to stop keeps its old driver until the machine restarts.
        if (!NT_SUCCESS(PnpDisableInstance(instanceId)))
            reboot = TRUE;
        else
            PnpEnableInstance(instanceId);
        RecordBinding(instanceId, *best, published, HardwareId);
    }
    if (bRebootRequired != nullptr)
        *bRebootRequired = reboot;
    return TRUE;
}

} // extern "C"
