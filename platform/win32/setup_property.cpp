// Device properties as the PnP manager keeps them: values of the device's instance key
// (...\Enum\<instance id>), with the class name taken from the class table when the key names only the
// class GUID. The driver's own values ("InfPath", "InfSection", "ProviderName", "DriverDesc") are in its
// driver key, ...\Control\Class\<SPDRP_DRIVER>.
#include "setup_internal.h"

#include <host/registry.h>

#include "win32_internal.h"

#include <cstring>

using host::win32::Fail;

namespace host
{
namespace
{

struct PropertyRow {
    DWORD property;
    const char16_t* value;
    ULONG type;
    bool writable;
};

const PropertyRow kProperties[] = {
    {SPDRP_DEVICEDESC, u"DeviceDesc", REG_SZ, true},
    {SPDRP_HARDWAREID, u"HardwareID", REG_MULTI_SZ, true},
    {SPDRP_COMPATIBLEIDS, u"CompatibleIDs", REG_MULTI_SZ, true},
    {SPDRP_SERVICE, u"Service", REG_SZ, false},
    {SPDRP_CLASS, u"Class", REG_SZ, false},
    {SPDRP_CLASSGUID, u"ClassGUID", REG_SZ, false},
    {SPDRP_DRIVER, u"Driver", REG_SZ, false},
    {SPDRP_MFG, u"Mfg", REG_SZ, false},
    {SPDRP_FRIENDLYNAME, u"FriendlyName", REG_SZ, true},
    {SPDRP_UPPERFILTERS, u"UpperFilters", REG_MULTI_SZ, true},
    {SPDRP_LOWERFILTERS, u"LowerFilters", REG_MULTI_SZ, true},
};

const PropertyRow* PropertyOf(DWORD property)
{
    for (const PropertyRow& row : kProperties)
        if (row.property == property)
            return &row;
    return nullptr;
}

// The property's value in the ANSI form SetupAPI hands out; false when the device has none.
bool PropertyValue(const Member& member, const PropertyRow& row, std::string* value)
{
    std::vector<std::string> strings = RegistryStrings(InstanceKeyOf(member.instanceId), row.value);
    if (strings.empty() && row.property == SPDRP_CLASS) {
        const ClassRow* classRow = ClassOf(member.classGuid);
        if (classRow != nullptr)
            strings.push_back(classRow->name);
    }
    if (strings.empty())
        return false;
    value->clear();
    for (const std::string& text : strings)
        *value += text + '\0';
    if (row.type == REG_MULTI_SZ)
        *value += '\0';
    return true;
}

// The member's device, when it is still on the bus (ERROR_NO_SUCH_DEVINST set when not).
bool OnBus(const Member& member)
{
    if (member.phantom) // its properties wait in its instance key for DIF_REGISTERDEVICE
        return true;
    std::vector<PnpDeviceView> devices = PnpDevices();
    if (FindDevice(devices, member.instanceId) != nullptr)
        return true;
    SetLastError(ERROR_NO_SUCH_DEVINST);
    return false;
}

} // namespace
} // namespace host

using namespace host;

extern "C" {

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                       DWORD Property, PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                       DWORD PropertyBufferSize, PDWORD RequiredSize)
{
    Called("SetupDiGetDeviceRegistryPropertyA");
    Member* member = MemberOf(DeviceInfoSet, DeviceInfoData);
    if (member == nullptr)
        return FALSE;
    const PropertyRow* row = PropertyOf(Property);
    if (row == nullptr)
        return Fail(ERROR_INVALID_REG_PROPERTY);
    if (!OnBus(*member))
        return FALSE;
    std::string value;
    if (!PropertyValue(*member, *row, &value))
        return Fail(ERROR_INVALID_DATA);
    if (RequiredSize != nullptr)
        *RequiredSize = static_cast<DWORD>(value.size());
    if (PropertyRegDataType != nullptr)
        *PropertyRegDataType = row->type;
    if (PropertyBuffer == nullptr || PropertyBufferSize < value.size())
        return Fail(PropertyBuffer == nullptr && PropertyBufferSize != 0 ? ERROR_INVALID_PARAMETER
                                                                         : ERROR_INSUFFICIENT_BUFFER);
    memcpy(PropertyBuffer, value.data(), value.size());
    return TRUE;
}

BOOL SetupDiSetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                       DWORD Property, const BYTE* PropertyBuffer, DWORD PropertyBufferSize)
{
    Called("SetupDiSetDeviceRegistryPropertyA");
    Member* member = MemberOf(DeviceInfoSet, DeviceInfoData);
    if (member == nullptr)
        return FALSE;
    const PropertyRow* row = PropertyOf(Property);
    if (row == nullptr || !row->writable)
        return Fail(ERROR_INVALID_REG_PROPERTY);
    if (!OnBus(*member))
        return FALSE;
    std::u16string key = InstanceKeyOf(member->instanceId);
    if (PropertyBuffer == nullptr || PropertyBufferSize == 0) {
        RegistryDeleteValue(key, row->value);
        return TRUE;
    }
    const char* text = reinterpret_cast<const char*>(PropertyBuffer);
    size_t size = PropertyBufferSize;
    // A text ends in its terminator, a list in two (one for an empty list), inside the buffer.
    if (text[size - 1] != '\0' || (row->type == REG_MULTI_SZ && size > 1 && text[size - 2] != '\0'))
        return Fail(ERROR_INVALID_DATA);
    NTSTATUS status;
    if (row->type == REG_SZ) {
        status = RegistrySetString(key, row->value, utf::ToUtf16(text));
    } else {
        std::vector<std::u16string> strings;
        for (size_t at = 0; at + 1 < size && text[at] != '\0'; at += strlen(text + at) + 1)
            strings.push_back(utf::ToUtf16(text + at));
        status = RegistrySetMultiString(key, row->value, strings);
    }
    return NT_SUCCESS(status) ? TRUE : Fail(win32::ErrorFromStatus(status));
}

} // extern "C"
