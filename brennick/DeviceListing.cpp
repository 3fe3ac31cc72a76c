// Device listing commands: classes, devices found by pattern, their ids, resources, stacks and status.
#include "DeviceCommands.h"

#include <cfgmgr32.h>
#include <winreg.h>

#include <string.h>

#include <memory>
#include <new>

namespace
{

// Message ids for PrintMessageById. Each Local/Remote pair is chosen with RemoteMachine(machine),
// and both members of a pair get the same arguments, including the machine name.
constexpr DWORD kMsgClassesLocal = 60203;
constexpr DWORD kMsgClassesRemote = 60202;
constexpr DWORD kMsgListClassLocal = 60303;
constexpr DWORD kMsgListClassRemote = 60302;
constexpr DWORD kMsgClassNotFoundLocal = 60305;
constexpr DWORD kMsgClassNotFoundRemote = 60304;
constexpr DWORD kMsgClassEmptyLocal = 60307;
constexpr DWORD kMsgClassEmptyRemote = 60306;
constexpr DWORD kMsgNoneFoundLocal = 60403;
constexpr DWORD kMsgNoneFoundRemote = 60402;
constexpr DWORD kMsgFoundLocal = 60405;
constexpr DWORD kMsgFoundRemote = 60404;
constexpr DWORD kMsgProblem = 60904;
constexpr DWORD kMsgPrivateProblem = 60905;
constexpr DWORD kMsgRunning = 60906;
constexpr DWORD kMsgDisabled = 60907;
constexpr DWORD kMsgStopped = 60908;
constexpr DWORD kMsgNoResources = 60909;
constexpr DWORD kMsgAllocatedResources = 60910;
constexpr DWORD kMsgBootResources = 60911;
constexpr DWORD kMsgForcedResources = 60912;
constexpr DWORD kMsgHardwareIds = 60916;
constexpr DWORD kMsgCompatibleIds = 60917;
constexpr DWORD kMsgNoIds = 60918;
constexpr DWORD kMsgClassUpperFilters = 60935;
constexpr DWORD kMsgUpperFilters = 60936;
constexpr DWORD kMsgService = 60937;
constexpr DWORD kMsgNoService = 60938;
constexpr DWORD kMsgClassLowerFilters = 60939;
constexpr DWORD kMsgLowerFilters = 60940;
constexpr DWORD kMsgSetupClass = 60941;
constexpr DWORD kMsgClassGuid = 60942;
constexpr DWORD kMsgNotPresent = 60944;
constexpr DWORD kMsgStatusUnreadable = 60945;

// Buffer sizes in chars. A class name or description that does not fit makes its SetupDi call fail
// and ClassTexts falls back. A device text that does not fit makes DeviceText fail.
constexpr DWORD kClassNameSize = 32;
constexpr DWORD kClassDescriptionSize = 256;
constexpr DWORD kTextSize = 256;

// The entries of a list under a heading, indented one per line; false (nothing printed) when it is empty.
bool DumpList(DWORD heading, const char* list)
{
    // A null list and a list whose first entry is empty are both empty. Each entry ends at its own
    // terminator and the list ends at an empty entry, so the walk steps strlen+1. For "a\0bc\0\0",
    // "a" is printed, then "bc" at offset 2, and the walk stops at offset 5.
    if (list == nullptr || list[0] == '\0')
        return false;
    PrintMessageById(DeviceCommandOutput(), heading);
    for (const char* entry = list; *entry != '\0'; entry += strlen(entry) + 1)
        fprintf(DeviceCommandOutput(), "    %s\n", entry);
    return true;
}

// Reads a multi-string device property through DeviceStrings and prints it under the heading. It
// returns whether anything was printed, which DumpIds uses to decide on the no-ids line.
bool DumpDeviceList(DWORD heading, HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD property)
{
    std::vector<char> list = DeviceStrings(devices, device, property);
    return DumpList(heading, list.empty() ? nullptr : list.data());
}

// A multi-sz value of an open key, read whole and ending inside its buffer; empty when unreadable.
std::vector<char> KeyStrings(HKEY key, LPCSTR name)
{
    // The first query only learns the type and byte size. A missing value, a value that is not
    // REG_MULTI_SZ, or a zero size gives an empty result.
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_MULTI_SZ || size == 0)
        return {};
    // Two extra zero bytes are added, and the second query is still given `size`, so the list ends
    // inside the buffer even when the stored value lacks its terminators. If the value grew
    // between the two queries, the second query fails and the result is empty.
    std::vector<char> list(size + 2, '\0');
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(list.data()), &size) !=
            ERROR_SUCCESS ||
        type != REG_MULTI_SZ)
        return {};
    return list;
}

// The class filters of the class key ("UpperFilters" or "LowerFilters").
void DumpClassFilters(const GUID& classGuid, LPCSTR machine, LPCSTR name, DWORD heading)
{
    // SetupDiOpenClassRegKeyExA reports failure as INVALID_HANDLE_VALUE rather than null. With no
    // class key, nothing at all is printed.
    HKEY key = SetupDiOpenClassRegKeyExA(&classGuid, KEY_READ, DIOCR_INSTALLER, machine, nullptr);
    if (key == static_cast<HKEY>(INVALID_HANDLE_VALUE))
        return;
    std::vector<char> list = KeyStrings(key, name);
    RegCloseKey(key);
    DumpList(heading, list.empty() ? nullptr : list.data());
}

// The class's name (`size` bytes; "?" when unreadable) and description (the name when unreadable).
void ClassTexts(const GUID& guid, LPCSTR machine, char (&name)[kClassNameSize],
                char (&description)[kClassDescriptionSize])
{
    // The name fallback comes first because the description falls back to the name, which may by
    // then be "?".
    if (!SetupDiClassNameFromGuidExA(&guid, name, kClassNameSize, nullptr, machine, nullptr))
        strcpy_s(name, "?");
    if (!SetupDiGetClassDescriptionExA(&guid, description, kClassDescriptionSize, nullptr, machine, nullptr))
        strcpy_s(description, name);
}

// What ListMatchingDevices counts and hands on.
struct ListContext {
    // routine is the per-device callback being wrapped. count is the number of devices handed to
    // it, which decides between the none-found and found summaries.
    DeviceCallback routine;
    int count;
};

// The adapter given to EnumerateMatchingDevices. It counts the device, then forwards with a null
// context, since every routine in this file ignores its context. It passes the routine's result
// straight back.
int ListOne(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD index, LPVOID context)
{
    auto* list = static_cast<ListContext*>(context);
    list->count++;
    return list->routine(devices, device, index, nullptr);
}

int FindDevice(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD, LPVOID)
{
    DumpDeviceName(devices, device);
    return 0;
}

// Both lists are always read, because they are separate statements and not a short-circuited
// condition. The no-ids line appears only when neither list printed anything.
int DumpIds(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD, LPVOID)
{
    DumpDeviceName(devices, device);
    bool hardware = DumpDeviceList(kMsgHardwareIds, devices, device, SPDRP_HARDWAREID);
    bool compatible = DumpDeviceList(kMsgCompatibleIds, devices, device, SPDRP_COMPATIBLEIDS);
    if (!hardware && !compatible)
        PrintMessageById(DeviceCommandOutput(), kMsgNoIds);
    return 0;
}

// One resource record of a configuration, indented.
void DumpResource(RESOURCEID type, const std::vector<BYTE>& data)
{
    // Each descriptor is decoded only when the data holds at least that struct. It is copied into
    // an aligned local before its fields are read. Any other resource type, or data that is too
    // short, prints nothing.
    FILE* out = DeviceCommandOutput();
    if (type == ResType_Mem && data.size() >= sizeof(MEM_DES)) {
        MEM_DES mem;
        memcpy(&mem, data.data(), sizeof(mem));
        fprintf(out, "    MEM : %08I64x-%08I64x\n", mem.MD_Alloc_Base, mem.MD_Alloc_End);
    } else if (type == ResType_IO && data.size() >= sizeof(IO_DES)) {
        IO_DES io;
        memcpy(&io, data.data(), sizeof(io));
        fprintf(out, "    IO  : %04I64x-%04I64x\n", io.IOD_Alloc_Base, io.IOD_Alloc_End);
    } else if (type == ResType_DMA && data.size() >= sizeof(DMA_DES)) {
        DMA_DES dma;
        memcpy(&dma, data.data(), sizeof(dma));
        fprintf(out, "    DMA : %u\n", dma.DD_Alloc_Chan);
    } else if (type == ResType_IRQ && data.size() >= sizeof(IRQ_DES)) {
        IRQ_DES irq;
        memcpy(&irq, data.data(), sizeof(irq));
        fprintf(out, "    IRQ : %u\n", irq.IRQD_Alloc_Num);
    }
}

// The records of a configuration, each freed once the next is found.
void DumpConfiguration(LOG_CONF configuration, HMACHINE machine)
{
    // The first call takes the LOG_CONF itself as `current` and returns the first record. Later
    // calls take the previous record. The caller owns and frees `configuration`, so `owned` starts
    // false. Each record handle is freed only after the next one is found from it.
    RES_DES current = configuration;
    bool owned = false;
    for (;;) {
        RES_DES next = 0;
        RESOURCEID type = 0;
        if (CM_Get_Next_Res_Des_Ex(&next, current, ResType_All, &type, 0, machine) != CR_SUCCESS)
            break;
        if (owned)
            CM_Free_Res_Des_Handle(current);
        current = next;
        owned = true;
        ULONG size = 0;
        // A record with no readable data is skipped, but `current` has already advanced, so the
        // walk still goes on from it.
        if (CM_Get_Res_Des_Data_Size_Ex(&size, current, 0, machine) != CR_SUCCESS || size == 0)
            continue;
        std::vector<BYTE> data(size);
        if (CM_Get_Res_Des_Data_Ex(current, data.data(), size, 0, machine) == CR_SUCCESS)
            DumpResource(type, data);
    }
    // Frees the last record, which the loop leaves open when the next lookup fails.
    if (owned)
        CM_Free_Res_Des_Handle(current);
}

// Only the first configuration kind that exists is printed, tried in the order allocated, boot,
// forced. For example, a device with boot and forced configurations but no allocated one shows
// only its boot resources. If DeviceMachine fails, only the name is printed.
int DumpResources(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD, LPVOID)
{
    DumpDeviceName(devices, device);
    HMACHINE machine = nullptr;
    if (!DeviceMachine(devices, &machine))
        return 0;
    const struct {
        ULONG kind;
        DWORD heading;
    } kConfigurations[] = {
        {ALLOC_LOG_CONF, kMsgAllocatedResources},
        {BOOT_LOG_CONF, kMsgBootResources},
        {FORCED_LOG_CONF, kMsgForcedResources},
    };
    for (const auto& kind : kConfigurations) {
        LOG_CONF configuration = 0;
        if (CM_Get_First_Log_Conf_Ex(&configuration, device->DevInst, kind.kind, machine) != CR_SUCCESS)
            continue;
        PrintMessageById(DeviceCommandOutput(), kind.heading);
        DumpConfiguration(configuration, machine);
        CM_Free_Log_Conf_Handle(configuration);
        return 0;
    }
    PrintMessageById(DeviceCommandOutput(), kMsgNoResources);
    return 0;
}

int DumpStack(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD, LPVOID)
{
    DumpDeviceName(devices, device);
    SP_DEVINFO_LIST_DETAIL_DATA_A detail{};
    detail.cbSize = sizeof(detail);
    LPCSTR machine = nullptr;
    // An empty remote name in the list detail means the local machine, which the class calls take
    // as null.
    if (SetupDiGetDeviceInfoListDetailA(devices, &detail) && detail.RemoteMachineName[0] != '\0')
        machine = detail.RemoteMachineName;
    char name[kClassNameSize];
    char description[kClassDescriptionSize];
    ClassTexts(device->ClassGuid, machine, name, description);
    const GUID& guid = device->ClassGuid;
    char guidText[40];
    // Braces, 32 hex digits and 4 dashes make 38 characters, so the text plus its terminator fits
    // in 40.
    snprintf(guidText, sizeof(guidText), "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid.Data1,
             guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
             guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    // The output follows the stack from the top: class, GUID, class upper filters, device upper
    // filters, service, class lower filters, device lower filters.
    PrintMessageById(DeviceCommandOutput(), kMsgSetupClass, name, description);
    PrintMessageById(DeviceCommandOutput(), kMsgClassGuid, guidText);
    DumpClassFilters(device->ClassGuid, machine, "UpperFilters", kMsgClassUpperFilters);
    DumpDeviceList(kMsgUpperFilters, devices, device, SPDRP_UPPERFILTERS);
    char service[kTextSize];
    if (DeviceText(devices, device, SPDRP_SERVICE, service, sizeof(service)) && service[0] != '\0') {
        PrintMessageById(DeviceCommandOutput(), kMsgService);
        fprintf(DeviceCommandOutput(), "    %s\n", service);
    } else {
        PrintMessageById(DeviceCommandOutput(), kMsgNoService);
    }
    DumpClassFilters(device->ClassGuid, machine, "LowerFilters", kMsgClassLowerFilters);
    DumpDeviceList(kMsgLowerFilters, devices, device, SPDRP_LOWERFILTERS);
    return 0;
}

int DumpStatus(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD, LPVOID)
{
    DumpDeviceName(devices, device);
    HMACHINE machine = nullptr;
    ULONG status = 0;
    ULONG problem = 0;
    // A DeviceMachine failure is folded into CR_FAILURE so that it reports as unreadable status.
    CONFIGRET result = DeviceMachine(devices, &machine)
                           ? CM_Get_DevNode_Status_Ex(&status, &problem, device->DevInst, 0, machine)
                           : CR_FAILURE;
    FILE* out = DeviceCommandOutput();
    if (result == CR_NO_SUCH_DEVNODE)
        PrintMessageById(out, kMsgNotPresent);
    else if (result != CR_SUCCESS)
        PrintMessageById(out, kMsgStatusUnreadable);
    else if ((status & DN_HAS_PROBLEM) != 0 && problem == CM_PROB_DISABLED)
        PrintMessageById(out, kMsgDisabled);
    else if ((status & DN_HAS_PROBLEM) != 0)
        PrintMessageById(out, kMsgProblem, problem);
    else if ((status & DN_PRIVATE_PROBLEM) != 0)
        PrintMessageById(out, kMsgPrivateProblem);
    else if ((status & DN_STARTED) != 0)
        PrintMessageById(out, kMsgRunning);
    else
        PrintMessageById(out, kMsgStopped);
    return 0;
}

// The present devices of one class: their number, then a line each.
int ListClassDevices(const GUID& guid, LPCSTR machine)
{
    char name[kClassNameSize];
    char description[kClassDescriptionSize];
    ClassTexts(guid, machine, name, description);
    HDEVINFO devices =
        SetupDiGetClassDevsExA(&guid, nullptr, nullptr, DIGCF_PRESENT, nullptr, machine, nullptr);
    if (devices == INVALID_HANDLE_VALUE)
        return kDeviceCommandFailed;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    DWORD count = 0;
    while (SetupDiEnumDeviceInfo(devices, count, &device))
        count++;
    FILE* out = DeviceCommandOutput();
    if (count == 0)
        PrintMessageById(out, RemoteMachine(machine) ? kMsgClassEmptyRemote : kMsgClassEmptyLocal, name, machine);
    else
        PrintMessageById(out, RemoteMachine(machine) ? kMsgListClassRemote : kMsgListClassLocal, count, name,
                         description, machine);
    for (DWORD index = 0; SetupDiEnumDeviceInfo(devices, index, &device); index++)
        DumpDeviceName(devices, &device);
    SetupDiDestroyDeviceInfoList(devices);
    return kDeviceCommandOk;
}

} // namespace

bool DeviceText(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD property, char* text, DWORD size)
{
    DWORD type = 0;
    // A zero size returns false without touching text.
    if (size == 0)
        return false;
    text[0] = '\0';
    // At most size-1 bytes are read, and the last byte is then forced to zero, so a string stored
    // without a terminator still ends inside the buffer. Any non-REG_SZ type is rejected. Too
    // small a buffer fails. Every failure leaves text empty.
    if (!SetupDiGetDeviceRegistryPropertyA(devices, device, property, &type, reinterpret_cast<PBYTE>(text),
                                           size - 1, nullptr) ||
        type != REG_SZ) {
        text[0] = '\0';
        return false;
    }
    text[size - 1] = '\0';
    return true;
}

void DumpDeviceName(HDEVINFO devices, PSP_DEVINFO_DATA device)
{
    char name[kTextSize];
    // The friendly name is preferred, then the device description. When neither is readable, null
    // is passed.
    if (DeviceText(devices, device, SPDRP_FRIENDLYNAME, name, sizeof(name)) ||
        DeviceText(devices, device, SPDRP_DEVICEDESC, name, sizeof(name)))
        DumpDeviceWithInfo(devices, device, name);
    else
        DumpDeviceWithInfo(devices, device, nullptr);
}

// Runs the routine on each matching device through ListOne, then prints one summary line with the
// count. An enumeration error is returned as it stands, with no summary. The context lives on this
// frame for the whole enumeration.
int ListMatchingDevices(LPCSTR machine, DWORD flags, int argc, char* argv[], DeviceCallback routine)
{
    ListContext context{routine, 0};
    int result = EnumerateMatchingDevices(nullptr, machine, flags, argc, argv, ListOne, &context);
    if (result != kDeviceCommandOk)
        return result;
    FILE* out = DeviceCommandOutput();
    if (context.count == 0)
        PrintMessageById(out, RemoteMachine(machine) ? kMsgNoneFoundRemote : kMsgNoneFoundLocal, machine);
    else
        PrintMessageById(out, RemoteMachine(machine) ? kMsgFoundRemote : kMsgFoundLocal, context.count, machine);
    return kDeviceCommandOk;
}

int cmdClasses(LPCSTR, LPCSTR machine, DWORD, int, char*[])
{
    DWORD count = 0;
    // The sizing call with no buffer is expected to fail with ERROR_INSUFFICIENT_BUFFER. Any other
    // failure ends the command.
    if (!SetupDiBuildClassInfoListExA(0, nullptr, 0, &count, machine, nullptr) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return kDeviceCommandFailed;
    std::unique_ptr<GUID[]> guids(new (std::nothrow) GUID[count + 1]);
    // The second call writes the real count back. If classes were added after the sizing call, it
    // fails and the command reports failure.
    if (!guids || !SetupDiBuildClassInfoListExA(0, guids.get(), count, &count, machine, nullptr))
        return kDeviceCommandFailed;
    FILE* out = DeviceCommandOutput();
    PrintMessageById(out, RemoteMachine(machine) ? kMsgClassesRemote : kMsgClassesLocal, count, machine);
    for (DWORD i = 0; i < count; i++) {
        char name[kClassNameSize];
        char description[kClassDescriptionSize];
        ClassTexts(guids[i], machine, name, description);
        // The name is left-justified and padded to 20 columns, so that the descriptions line up.
        fprintf(out, "%-20s: %s\n", name, description);
    }
    return kDeviceCommandOk;
}

int cmdFind(LPCSTR, LPCSTR machine, DWORD, int argc, char* argv[])
{
    return ListMatchingDevices(machine, DIGCF_PRESENT, argc, argv, FindDevice);
}

int cmdFindAll(LPCSTR, LPCSTR machine, DWORD, int argc, char* argv[])
{
    // A flags value of 0 omits DIGCF_PRESENT, so devices that are not present are found as well.
    return ListMatchingDevices(machine, 0, argc, argv, FindDevice);
}

int cmdHwIds(LPCSTR, LPCSTR machine, DWORD, int argc, char* argv[])
{
    return ListMatchingDevices(machine, DIGCF_PRESENT, argc, argv, DumpIds);
}

int cmdResources(LPCSTR, LPCSTR machine, DWORD, int argc, char* argv[])
{
    return ListMatchingDevices(machine, DIGCF_PRESENT, argc, argv, DumpResources);
}

int cmdStack(LPCSTR, LPCSTR machine, DWORD, int argc, char* argv[])
{
    return ListMatchingDevices(machine, DIGCF_PRESENT, argc, argv, DumpStack);
}

int cmdStatus(LPCSTR, LPCSTR machine, DWORD, int argc, char* argv[])
{
    return ListMatchingDevices(machine, DIGCF_PRESENT, argc, argv, DumpStatus);
}

int cmdListClass(LPCSTR, LPCSTR machine, DWORD, int argc, char* argv[])
{
    // Each argument is a class name, and at least one is required. A name that resolves to no GUID
    // prints the not-found line and the loop moves on to the next name. An API failure or a failed
    // class listing stops the remaining names.
    if (argc < 1)
        return kDeviceCommandUsage;
    for (int i = 0; i < argc; i++) {
        DWORD count = 0;
        if (!SetupDiClassGuidsFromNameExA(argv[i], nullptr, 0, &count, machine, nullptr) &&
            GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return kDeviceCommandFailed;
        if (count == 0) {
            PrintMessageById(DeviceCommandOutput(),
                             RemoteMachine(machine) ? kMsgClassNotFoundRemote : kMsgClassNotFoundLocal, argv[i],
                             machine);
            continue;
        }
        std::unique_ptr<GUID[]> guids(new (std::nothrow) GUID[count]);
        if (!guids || !SetupDiClassGuidsFromNameExA(argv[i], guids.get(), count, &count, machine, nullptr))
            return kDeviceCommandFailed;
        // One name can map to several class GUIDs, and each one is listed in turn.
        for (DWORD g = 0; g < count; g++)
            if (ListClassDevices(guids[g], machine) != kDeviceCommandOk)
                return kDeviceCommandFailed;
    }
    return kDeviceCommandOk;
}
