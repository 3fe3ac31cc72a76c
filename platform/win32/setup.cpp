// The setup API and the configuration manager's device ids over the PnP manager's devices.
//
// Where Windows leaves room, this host chooses:
// - Every device on the bus is present (there are no phantoms), so DIGCF_PRESENT selects them all; a
//   disabled device stays present.
// - A device's class is the ClassGUID of its instance key; a device that never matched a driver has none
//   and belongs to no class set.
// - The machine's setup classes are a fixed table (the classes the package's devices and the tests use).
// - DevInst values are indexes into a host-wide table of instance ids, stable for the life of the process.
#include "setup_internal.h"

#include <host/utf.h>

#include "kernel/hive.h"
#include "kernel/iomgr.h"
#include "win32_internal.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

using host::win32::Fail;
using host::win32::Wide;

namespace host
{

// Implements the setup API's device information sets, and the configuration manager's device-id
// lookup, on top of the PnP manager's device list. A single process-wide Setup record, guarded by
// its mutex, owns several pieces of state: the instance-id table that gives each device its
// DevInst, the registry of live set handles, scripted property-change outcomes, an injected
// class-lookup error and a log of calls. SetupDiGetClassDevsExA and SetupDiOpenDeviceInfoA fill a
// set with Members built from PnpDevices. Enumeration, class-install parameters and the class
// installer then find a Member by the DevInst the caller passes back in SP_DEVINFO_DATA. A set
// handle is looked up in the registry before use, and SetupDiDestroyDeviceInfoList unregisters and
// deletes it.
Setup& S()
{
    static Setup* setup = new Setup;
    return *setup;
}

// Appends to the log that SetupCalls returns; each exported function here logs its name first,
// before checking any argument.
void Called(const char* name)
{
    std::lock_guard<std::mutex> guard(S().lock);
    S().calls.push_back(name);
}

// A null or empty name means the local machine; callers reject any other name with
// ERROR_INVALID_MACHINENAME.
bool Local(PCSTR machine) { return machine == nullptr || machine[0] == '\0'; }

// Returns 0 to 15 for a hex digit of either case and -1 for anything else. OR-ing 0x20 folds A-F
// onto a-f, and no other character lands in that range.
static int HexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    c = static_cast<char16_t>(c | 0x20);
    return c >= u'a' && c <= u'f' ? c - u'a' + 10 : -1;
}

bool ParseGuid(std::u16string_view text, GUID* guid)
{
    // Expects the 38-character braced form with hyphens, as in {8-4-4-4-12}; a hyphen is skipped
    // wherever it precedes a byte pair.
    if (text.size() != 38 || text.front() != u'{' || text.back() != u'}')
        return false;
    uint8_t bytes[16];
    size_t at = 1;
    // Reads 16 two-digit pairs in text order; for example, "{00112233-" yields the bytes 00 11 22
    // 33.
    for (int i = 0; i < 16; i++) {
        if (text[at] == u'-')
            at++;
        int high = HexDigit(text[at]);
        int low = HexDigit(text[at + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
        at += 2;
    }
    // The first three fields are assembled most significant byte first, while Data4 keeps text
    // order. For example, "{01020304-0506-0708-" gives Data1 0x01020304, Data2 0x0506 and Data3
    // 0x0708.
    guid->Data1 = static_cast<ULONG>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    guid->Data2 = static_cast<USHORT>(bytes[4] << 8 | bytes[5]);
    guid->Data3 = static_cast<USHORT>(bytes[6] << 8 | bytes[7]);
    memcpy(guid->Data4, bytes + 8, 8);
    // at reaches 37 only when exactly four hyphens were consumed. Otherwise the result is false,
    // even though guid has already been written.
    return at == 37;
}

// DevInst values are 1-based positions, so the first id seen gets 1 and 0 never names a device.
// Ids that NamesEqual treats as equal share one value, and entries are never removed.
DWORD DevInstOf(const std::u16string& instanceId)
{
    std::lock_guard<std::mutex> guard(S().lock);
    for (size_t i = 0; i < S().instances.size(); i++)
        if (hive::NamesEqual(S().instances[i], instanceId))
            return static_cast<DWORD>(i + 1);
    S().instances.push_back(instanceId);
    return static_cast<DWORD>(S().instances.size());
}

// Inverts DevInstOf: DevInst n maps to entry n-1, and 0 or any value past the table fails.
bool InstanceOf(DWORD devInst, std::u16string* instanceId)
{
    std::lock_guard<std::mutex> guard(S().lock);
    if (devInst == 0 || devInst > S().instances.size())
        return false;
    *instanceId = S().instances[devInst - 1];
    return true;
}

bool InClass(const DeviceInfoSet& set, const GUID& guid)
{
    // A set created without a class accepts every GUID.
    return !set.hasClass || memcmp(&set.classGuid, &guid, sizeof(GUID)) == 0;
}

Member MemberOf(const PnpDeviceView& device)
{
    Member member;
    member.instanceId = device.instanceId;
    member.devInst = DevInstOf(device.instanceId);
    // ParseGuid's result is ignored, so code that must exclude devices with no class checks
    // device.classGuid itself, as SetupDiGetClassDevsExA does.
    ParseGuid(device.classGuid, &member.classGuid);
    return member;
}

DeviceInfoSet* SetOf(HDEVINFO handle)
{
    auto* set = static_cast<DeviceInfoSet*>(handle);
    std::lock_guard<std::mutex> guard(S().lock);
    // A handle counts as valid only if it is in the registry, so a destroyed or foreign handle
    // gives ERROR_INVALID_HANDLE without being dereferenced.
    if (S().sets.count(set) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return set;
}

Member* MemberOf(HDEVINFO handle, PSP_DEVINFO_DATA data)
{
    DeviceInfoSet* set = SetOf(handle);
    if (set == nullptr)
        return nullptr;
    // Only cbSize and DevInst are checked; the caller's ClassGuid is ignored. A DevInst that is
    // not in this set gives ERROR_INVALID_PARAMETER.
    if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    for (Member& member : set->members)
        if (member.devInst == data->DevInst)
            return &member;
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

void Fill(const Member& member, PSP_DEVINFO_DATA data)
{
    data->ClassGuid = member.classGuid;
    data->DevInst = member.devInst;
    data->Reserved = 0;
}

HDEVINFO NewSet(const GUID* classGuid)
{
    // The handle is the DeviceInfoSet pointer itself; a null classGuid creates a set that has no
    // class.
    auto* set = new DeviceInfoSet;
    if (classGuid != nullptr) {
        set->hasClass = true;
        set->classGuid = *classGuid;
    }
    std::lock_guard<std::mutex> guard(S().lock);
    S().sets.insert(set);
    return set;
}

const PnpDeviceView* FindDevice(const std::vector<PnpDeviceView>& devices, std::u16string_view instanceId)
{
    for (const PnpDeviceView& device : devices)
        if (hive::NamesEqual(device.instanceId, instanceId))
            return &device;
    return nullptr;
}

static PropertyChangeOutcome OutcomeOf(const std::u16string& instanceId)
{
    std::lock_guard<std::mutex> guard(S().lock);
    // Ids are upcased both when stored and when looked up, so scripts match regardless of case; a
    // device with no script defaults to Changed.
    auto it = S().outcomes.find(io::Upcase(instanceId));
    return it == S().outcomes.end() ? PropertyChangeOutcome::Changed : it->second;
}


void SetupScriptPropertyChange(std::u16string_view instanceId, PropertyChangeOutcome outcome)
{
    std::lock_guard<std::mutex> guard(S().lock);
    // The outcome holds until SetupReset clears it.
    S().outcomes[io::Upcase(instanceId)] = outcome;
}

void SetupFailClassLookup(DWORD error)
{
    std::lock_guard<std::mutex> guard(S().lock);
    S().classLookupError = error;
}

void SetupReset()
{
    // Clears scripts, the injected error and the log, but keeps the instance table and live sets,
    // so existing DevInst values and handles stay valid.
    std::lock_guard<std::mutex> guard(S().lock);
    S().outcomes.clear();
    S().classLookupError = 0;
    S().calls.clear();
}

std::vector<std::string> SetupCalls()
{
    std::lock_guard<std::mutex> guard(S().lock);
    return S().calls;
}

long SetupDeviceInfoListsLive()
{
    std::lock_guard<std::mutex> guard(S().lock);
    // Counts sets created and not yet destroyed.
    return static_cast<long>(S().sets.size());
}

} // namespace host

using namespace host;

extern "C" {

HDEVINFO SetupDiGetClassDevsExA(const GUID* ClassGuid, PCSTR Enumerator, HWND, DWORD Flags, HDEVINFO DeviceInfoSet,
                                PCSTR MachineName, PVOID Reserved)
{
    Called("SetupDiGetClassDevsExA");
    bool allClasses = (Flags & DIGCF_ALLCLASSES) != 0;
    if (!Local(MachineName)) {
        SetLastError(ERROR_INVALID_MACHINENAME);
        return INVALID_HANDLE_VALUE;
    }
    // Enumerator filters and interface sets are rejected, and a class GUID is required unless
    // DIGCF_ALLCLASSES is set, in which case ClassGuid is ignored.
    if (Enumerator != nullptr || Reserved != nullptr || (Flags & DIGCF_DEVICEINTERFACE) != 0 ||
        (!allClasses && ClassGuid == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Passing an existing set adds to it without checking that set's class against ClassGuid.
    HDEVINFO handle = DeviceInfoSet;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        handle = NewSet(allClasses ? nullptr : ClassGuid);
    host::DeviceInfoSet* set = SetOf(handle);
    if (set == nullptr)
        return INVALID_HANDLE_VALUE;
    for (const PnpDeviceView& device : PnpDevices()) {
        Member member = MemberOf(device);
        // Devices with no ClassGuid are skipped before the comparison, so an unparsed GUID never
        // counts as a match.
        if (!allClasses && (device.classGuid.empty() || memcmp(&member.classGuid, ClassGuid, sizeof(GUID)) != 0))
            continue;
        bool listed = false;
        for (const Member& existing : set->members)
            listed = listed || existing.devInst == member.devInst;
        if (!listed)
            set->members.push_back(member);
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

HDEVINFO SetupDiCreateDeviceInfoListExA(const GUID* ClassGuid, HWND, PCSTR MachineName, PVOID Reserved)
{
    Called("SetupDiCreateDeviceInfoListExA");
    if (!Local(MachineName) || Reserved != nullptr) {
        // When the machine name is remote, that error is reported ahead of a bad Reserved value.
        SetLastError(Local(MachineName) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_MACHINENAME);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return NewSet(ClassGuid);
}

BOOL SetupDiOpenDeviceInfoA(HDEVINFO DeviceInfoSet, PCSTR DeviceInstanceId, HWND, DWORD,
                            PSP_DEVINFO_DATA DeviceInfoData)
{
    Called("SetupDiOpenDeviceInfoA");
    host::DeviceInfoSet* set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return FALSE;
    // A null id gives ERROR_INVALID_PARAMETER and a wrong cbSize gives ERROR_INVALID_USER_BUFFER;
    // DeviceInfoData itself may be null.
    if (DeviceInstanceId == nullptr || (DeviceInfoData != nullptr && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)))
        return Fail(DeviceInstanceId == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_USER_BUFFER);
    // The device list is held in a local variable so the pointer that FindDevice returns stays
    // valid while it is used.
    std::vector<PnpDeviceView> devices = PnpDevices();
    const PnpDeviceView* device = FindDevice(devices, Wide(DeviceInstanceId));
    if (device == nullptr)
        return Fail(ERROR_NO_SUCH_DEVINST);
    Member member = MemberOf(*device);
    // A set that has a class refuses devices of another class with ERROR_CLASS_MISMATCH, and
    // leaves the set unchanged.
    if (!InClass(*set, member.classGuid))
        return Fail(ERROR_CLASS_MISMATCH);
    Member* listed = nullptr;
    for (Member& existing : set->members)
        if (existing.devInst == member.devInst)
            listed = &existing;
    if (listed == nullptr) {
        set->members.push_back(member);
        // Taken from back() after push_back, since the vector may have moved its elements.
        listed = &set->members.back();
    }
    if (DeviceInfoData != nullptr)
        Fill(*listed, DeviceInfoData);
    return TRUE;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData)
{
    Called("SetupDiEnumDeviceInfo");
    host::DeviceInfoSet* set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return FALSE;
    if (DeviceInfoData == nullptr || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    // MemberIndex counts from 0; one past the last member gives ERROR_NO_MORE_ITEMS, which ends a
    // caller's enumeration loop.
    if (MemberIndex >= set->members.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    Fill(set->members[MemberIndex], DeviceInfoData);
    return TRUE;
}

BOOL SetupDiGetDeviceInfoListDetailA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_LIST_DETAIL_DATA_A DeviceInfoSetDetailData)
{
    Called("SetupDiGetDeviceInfoListDetailA");
    host::DeviceInfoSet* set = SetOf(DeviceInfoSet);
    if (set == nullptr)
        return FALSE;
    if (DeviceInfoSetDetailData == nullptr || DeviceInfoSetDetailData->cbSize != sizeof(SP_DEVINFO_LIST_DETAIL_DATA_A))
        return Fail(ERROR_INVALID_USER_BUFFER);
    // A set with no class reports an all-zero GUID; the remote machine fields are always cleared.
    DeviceInfoSetDetailData->ClassGuid = set->hasClass ? set->classGuid : GUID{};
    DeviceInfoSetDetailData->RemoteMachineHandle = nullptr;
    DeviceInfoSetDetailData->RemoteMachineName[0] = '\0';
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    Called("SetupDiDestroyDeviceInfoList");
    auto* set = static_cast<host::DeviceInfoSet*>(DeviceInfoSet);
    {
        std::lock_guard<std::mutex> guard(S().lock);
        // The set is unregistered under the lock before it is deleted, so no later SetOf can
        // return it. A handle that is not registered is never dereferenced.
        if (S().sets.erase(set) == 0)
            return Fail(ERROR_INVALID_HANDLE);
    }
    ForgetPhantoms(*set);
    delete set;
    return TRUE;
}

BOOL SetupDiClassGuidsFromNameExA(PCSTR ClassName, LPGUID ClassGuidList, DWORD ClassGuidListSize,
                                  PDWORD RequiredSize, PCSTR MachineName, PVOID Reserved)
{
    Called("SetupDiClassGuidsFromNameExA");
    if (!Local(MachineName))
        return Fail(ERROR_INVALID_MACHINENAME);
    // A null list is allowed only together with size 0, which makes the call a size query.
    if (ClassName == nullptr || RequiredSize == nullptr || Reserved != nullptr ||
        (ClassGuidList == nullptr && ClassGuidListSize != 0))
        return Fail(ERROR_INVALID_PARAMETER);
    {
        std::lock_guard<std::mutex> guard(S().lock);
        if (S().classLookupError != 0)
            return Fail(S().classLookupError);
    }
    std::vector<GUID> found;
    for (const ClassRow& row : kClasses)
        if (hive::NamesEqual(Wide(row.name), Wide(ClassName)))
            found.push_back(row.guid);
    *RequiredSize = static_cast<DWORD>(found.size());
    for (DWORD i = 0; i < found.size() && i < ClassGuidListSize; i++)
        ClassGuidList[i] = found[i];
    if (found.size() > ClassGuidListSize)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    return TRUE;
}

BOOL SetupDiSetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize)
{
    Called("SetupDiSetClassInstallParamsA");
    Member* member = MemberOf(DeviceInfoSet, DeviceInfoData);
    if (member == nullptr)
        return FALSE;
    // A null pointer clears any parameters stored earlier for this member.
    if (ClassInstallParams == nullptr) {
        member->hasParams = false;
        return TRUE;
    }
    if (ClassInstallParams->cbSize != sizeof(SP_CLASSINSTALL_HEADER) ||
        ClassInstallParams->InstallFunction != DIF_PROPERTYCHANGE ||
        ClassInstallParamsSize != sizeof(SP_PROPCHANGE_PARAMS))
        return Fail(ERROR_INVALID_PARAMETER);
    auto* params = reinterpret_cast<SP_PROPCHANGE_PARAMS*>(ClassInstallParams);
    // StateChange must lie from DICS_ENABLE to DICS_PROPCHANGE, and Scope must be global or
    // config-specific. The parameters are copied into the member, so the caller's buffer need not
    // outlive the call.
    if (params->StateChange < DICS_ENABLE || params->StateChange > DICS_PROPCHANGE ||
        (params->Scope != DICS_FLAG_GLOBAL && params->Scope != DICS_FLAG_CONFIGSPECIFIC))
        return Fail(ERROR_INVALID_PARAMETER);
    member->params = *params;
    member->hasParams = true;
    return TRUE;
}

BOOL SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData)
{
    Called("SetupDiCallClassInstaller");
    Member* member = MemberOf(DeviceInfoSet, DeviceInfoData);
    if (member == nullptr)
        return FALSE;
    if (InstallFunction != DIF_PROPERTYCHANGE)
        return CallDriverInstaller(InstallFunction, DeviceInfoSet, DeviceInfoData);
    // Requires parameters stored earlier by SetupDiSetClassInstallParamsA for this same member.
    if (!member->hasParams)
        return Fail(ERROR_INVALID_PARAMETER);
    PropertyChangeOutcome outcome = OutcomeOf(member->instanceId);
    // A Fails script returns an error without touching the device.
    if (outcome == PropertyChangeOutcome::Fails)
        return Fail(ERROR_NOT_DISABLEABLE);
    NTSTATUS status = STATUS_SUCCESS;
    // DICS_ENABLE only enables and DICS_DISABLE only disables; any other change, such as
    // DICS_PROPCHANGE, disables and then re-enables. The enable step is skipped when the disable
    // step fails.
    if (member->params.StateChange != DICS_ENABLE)
        status = PnpDisableInstance(member->instanceId);
    if (NT_SUCCESS(status) && member->params.StateChange != DICS_DISABLE)
        status = PnpEnableInstance(member->instanceId);
    if (!NT_SUCCESS(status))
        return Fail(status == STATUS_NO_SUCH_DEVICE ? ERROR_NO_SUCH_DEVINST : ERROR_NOT_DISABLEABLE);
    if (outcome == PropertyChangeOutcome::NeedsRestart)
        member->installFlags |= DI_NEEDRESTART;
    return TRUE;
}

BOOL SetupDiGetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                    PSP_DEVINSTALL_PARAMS_A DeviceInstallParams)
{
    Called("SetupDiGetDeviceInstallParamsA");
    Member* member = MemberOf(DeviceInfoSet, DeviceInfoData);
    if (member == nullptr)
        return FALSE;
    if (DeviceInstallParams == nullptr || DeviceInstallParams->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A))
        return Fail(ERROR_INVALID_USER_BUFFER);
    DWORD size = DeviceInstallParams->cbSize;
    // Zeroes the whole struct but restores cbSize, then fills in only the fields this host tracks
    // for the member.
    memset(DeviceInstallParams, 0, sizeof(*DeviceInstallParams));
    DeviceInstallParams->cbSize = size;
    DeviceInstallParams->Flags = member->installFlags;
    DeviceInstallParams->FlagsEx = member->installFlagsEx;
    DeviceInstallParams->FileQueue = member->fileQueue;
    memcpy(DeviceInstallParams->DriverPath, member->driverPath.c_str(), member->driverPath.size() + 1);
    return TRUE;
}

CONFIGRET CM_Get_Device_ID_ExA(DEVINST dnDevInst, PSTR Buffer, ULONG BufferLen, ULONG ulFlags, HMACHINE hMachine)
{
    Called("CM_Get_Device_ID_ExA");
    // Any result from CheckCall other than CR_SUCCESS is returned as it is.
    if (CONFIGRET checked = CheckCall(hMachine, Buffer != nullptr, ulFlags == 0); checked != CR_SUCCESS)
        return checked;
    std::u16string instanceId;
    if (!InstanceOf(dnDevInst, &instanceId))
        return CR_INVALID_DEVNODE;
    std::string text = utf::ToUtf8(instanceId);
    // BufferLen counts bytes including the terminator, so a 10-byte id needs at least 11; a
    // BufferLen of 10 returns CR_BUFFER_SMALL.
    if (BufferLen <= text.size())
        return CR_BUFFER_SMALL;
    memcpy(Buffer, text.c_str(), text.size() + 1);
    return CR_SUCCESS;
}

} // extern "C"
