// The configuration manager's device nodes over the PnP manager: status and problem codes, the
// resources the bus assigned, the root node and its re-enumeration, and machine connections.
//
// Where Windows leaves room, this host chooses:
// - A device's allocated configuration is the bus's assignment while its stack is started; its boot
//   configuration is that assignment whatever its state (the firmware programmed the BARs); no device
//   has a forced configuration.
// - An interrupt record gives the raw vector: the line of a line-based interrupt, and for a
//   message-signalled one the message token, as user mode sees such an interrupt on Windows.
// - Remote access to the configuration manager was removed from Windows: connecting to a named
//   machine gives CR_CALL_NOT_IMPLEMENTED. The local machine's handle is null.
#include "setup_internal.h"

#include <host/utf.h>
#include "kernel/iomgr.h"
#include <wdm.h>

#include <cstddef>
#include <cstring>
#include <memory>

namespace host
{
namespace
{

struct ResourceRecord {
    RESOURCEID type;
    std::vector<BYTE> data; // MEM_DES, IO_DES, DMA_DES or IRQ_DES
};
using Records = std::vector<ResourceRecord>;

// A configuration (index none) or one record of it.
struct ConfigHandle {
    std::shared_ptr<const Records> records;
    bool configuration = true;
    size_t index = 0;
};

struct Handles {
    std::mutex lock;
    std::set<ConfigHandle*> live;
};

Handles& H()
{
    static Handles* handles = new Handles;
    return *handles;
}

template <class T> ResourceRecord Record(RESOURCEID type, const T& header)
{
    ResourceRecord record{type, std::vector<BYTE>(sizeof(T))};
    memcpy(record.data.data(), &header, sizeof(T));
    return record;
}

// The records of a CM_RESOURCE_LIST image, read within its size.
Records Parse(const std::vector<UCHAR>& image)
{
    Records records;
    constexpr size_t kFullHeader =
        offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList.PartialDescriptors);
    ULONG lists = 0;
    if (image.size() < sizeof(ULONG))
        return records;
    memcpy(&lists, image.data(), sizeof(ULONG));
    size_t at = sizeof(ULONG);
    for (ULONG list = 0; list < lists && image.size() - at >= kFullHeader; list++) {
        CM_FULL_RESOURCE_DESCRIPTOR full;
        memcpy(&full, image.data() + at, kFullHeader);
        at += kFullHeader;
        for (ULONG i = 0; i < full.PartialResourceList.Count; i++) {
            if (image.size() - at < sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR))
                return records;
            CM_PARTIAL_RESOURCE_DESCRIPTOR d;
            memcpy(&d, image.data() + at, sizeof(d));
            at += sizeof(d);
            switch (d.Type) {
            case CmResourceTypeMemory:
            case CmResourceTypePort: {
                auto base = static_cast<DWORDLONG>(d.u.Generic.Start.QuadPart);
                DWORDLONG end = base + (d.u.Generic.Length != 0 ? d.u.Generic.Length - 1 : 0);
                if (d.Type == CmResourceTypeMemory)
                    records.push_back(Record(ResType_Mem, MEM_DES{0, 0, base, end, 0, 0}));
                else
                    records.push_back(Record(ResType_IO, IO_DES{0, 0, base, end, 0}));
                break;
            }
            case CmResourceTypeDma:
                records.push_back(Record(ResType_DMA, DMA_DES{0, 0, 0, d.u.DevicePrivate.Data[0]}));
                break;
            case CmResourceTypeInterrupt:
                records.push_back(Record(
                    ResType_IRQ, IRQ_DES{0, 0, d.Flags, d.u.Interrupt.Vector, d.u.Interrupt.Affinity}));
                break;
            default:
                break;
            }
        }
    }
    return records;
}

CONFIGRET NewHandle(ConfigHandle handle, DWORD_PTR* out)
{
    auto* owned = new ConfigHandle(std::move(handle));
    std::lock_guard<std::mutex> guard(H().lock);
    H().live.insert(owned);
    *out = reinterpret_cast<DWORD_PTR>(owned);
    return CR_SUCCESS;
}

// A copy of the live handle behind `value`, or false.
bool HandleOf(DWORD_PTR value, ConfigHandle* handle)
{
    std::lock_guard<std::mutex> guard(H().lock);
    auto it = H().live.find(reinterpret_cast<ConfigHandle*>(value));
    if (it == H().live.end())
        return false;
    *handle = **it;
    return true;
}

CONFIGRET FreeHandle(DWORD_PTR value, CONFIGRET invalid)
{
    auto* handle = reinterpret_cast<ConfigHandle*>(value);
    {
        std::lock_guard<std::mutex> guard(H().lock);
        if (H().live.erase(handle) == 0)
            return invalid;
    }
    delete handle;
    return CR_SUCCESS;
}

// The record a record handle names; null for a configuration or an unknown handle.
const ResourceRecord* RecordOf(DWORD_PTR value, ConfigHandle* holder)
{
    if (!HandleOf(value, holder) || holder->configuration)
        return nullptr;
    return &(*holder->records)[holder->index];
}

// The device a node stands for, when it is on the bus.
bool DeviceOf(DEVINST node, PnpDeviceView* device)
{
    std::u16string instanceId;
    if (!InstanceOf(node, &instanceId))
        return false;
    std::vector<PnpDeviceView> devices = PnpDevices();
    const PnpDeviceView* found = FindDevice(devices, instanceId);
    if (found == nullptr)
        return false;
    *device = *found;
    return true;
}

bool IsRoot(DEVINST node)
{
    std::u16string instanceId;
    return InstanceOf(node, &instanceId) && instanceId == kRootInstance;
}

} // namespace

long SetupConfigHandlesLive()
{
    std::lock_guard<std::mutex> guard(H().lock);
    return static_cast<long>(H().live.size());
}

} // namespace host

using namespace host;

extern "C" {

CONFIGRET CM_Get_DevNode_Status_Ex(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst,
                                   ULONG ulFlags, HMACHINE hMachine)
{
    Called("CM_Get_DevNode_Status_Ex");
    if (CONFIGRET checked =
            CheckCall(hMachine, pulStatus != nullptr && pulProblemNumber != nullptr, ulFlags == 0);
        checked != CR_SUCCESS)
        return checked;
    if (IsRoot(dnDevInst)) {
        *pulStatus = DN_DRIVER_LOADED | DN_STARTED;
        *pulProblemNumber = 0;
        return CR_SUCCESS;
    }
    PnpDeviceView device;
    if (!DeviceOf(dnDevInst, &device))
        return CR_NO_SUCH_DEVNODE;
    ULONG status = 0;
    ULONG problem = 0;
    switch (device.state) {
    case PnpState::Started:
        status = DN_DRIVER_LOADED | DN_STARTED | DN_DISABLEABLE;
        break;
    case PnpState::Stopped:
        status = DN_DRIVER_LOADED | DN_DISABLEABLE;
        break;
    case PnpState::Disabled:
        status = DN_HAS_PROBLEM | DN_DISABLEABLE;
        problem = CM_PROB_DISABLED;
        break;
    case PnpState::Failed:
        status = DN_HAS_PROBLEM | DN_DISABLEABLE;
        problem = CM_PROB_FAILED_START;
        break;
    case PnpState::NotStarted: // on the bus without a driver
        status = DN_HAS_PROBLEM | DN_DISABLEABLE;
        problem = CM_PROB_FAILED_INSTALL;
        break;
    case PnpState::Removed:
        return CR_NO_SUCH_DEVNODE;
    }
    if (device.instanceId.size() > 5 && io::Upcase(device.instanceId.substr(0, 5)) == u"ROOT\\")
        status |= DN_ROOT_ENUMERATED;
    *pulStatus = status;
    *pulProblemNumber = problem;
    return CR_SUCCESS;
}

CONFIGRET CM_Get_First_Log_Conf_Ex(PLOG_CONF plcLogConf, DEVINST dnDevInst, ULONG ulFlags, HMACHINE hMachine)
{
    Called("CM_Get_First_Log_Conf_Ex");
    if (CONFIGRET checked =
            CheckCall(hMachine, true,
                      ulFlags == ALLOC_LOG_CONF || ulFlags == BOOT_LOG_CONF || ulFlags == FORCED_LOG_CONF);
        checked != CR_SUCCESS)
        return checked;
    PnpDeviceView device;
    if (!DeviceOf(dnDevInst, &device))
        return IsRoot(dnDevInst) ? CR_NO_MORE_LOG_CONF : CR_NO_SUCH_DEVNODE;
    std::vector<UCHAR> image = PnpBusResources(device.instanceId);
    if (image.empty() || ulFlags == FORCED_LOG_CONF ||
        (ulFlags == ALLOC_LOG_CONF && device.state != PnpState::Started))
        return CR_NO_MORE_LOG_CONF;
    // A caller that passes no handle only asks whether the configuration exists.
    if (plcLogConf == nullptr)
        return CR_SUCCESS;
    return NewHandle({std::make_shared<const Records>(Parse(image)), true, 0}, plcLogConf);
}

CONFIGRET CM_Free_Log_Conf_Handle(LOG_CONF lcLogConf)
{
    Called("CM_Free_Log_Conf_Handle");
    return FreeHandle(lcLogConf, CR_INVALID_LOG_CONF);
}

CONFIGRET CM_Get_Next_Res_Des_Ex(PRES_DES prdResDes, RES_DES rdResDes, RESOURCEID ForResource,
                                 PRESOURCEID pResourceID, ULONG ulFlags, HMACHINE hMachine)
{
    Called("CM_Get_Next_Res_Des_Ex");
    if (CONFIGRET checked = CheckCall(
            hMachine, prdResDes != nullptr && (ForResource != ResType_All || pResourceID != nullptr),
            ulFlags == 0);
        checked != CR_SUCCESS)
        return checked;
    ConfigHandle from;
    if (!HandleOf(rdResDes, &from))
        return CR_INVALID_RES_DES;
    size_t index = from.configuration ? 0 : from.index + 1;
    for (; index < from.records->size(); index++) {
        RESOURCEID type = (*from.records)[index].type;
        if (ForResource != ResType_All && ForResource != type)
            continue;
        if (pResourceID != nullptr)
            *pResourceID = type;
        return NewHandle({from.records, false, index}, prdResDes);
    }
    return CR_NO_MORE_RES_DES;
}

CONFIGRET CM_Free_Res_Des_Handle(RES_DES rdResDes)
{
    Called("CM_Free_Res_Des_Handle");
    return FreeHandle(rdResDes, CR_INVALID_RES_DES);
}

CONFIGRET CM_Get_Res_Des_Data_Size_Ex(PULONG pulSize, RES_DES rdResDes, ULONG ulFlags, HMACHINE hMachine)
{
    Called("CM_Get_Res_Des_Data_Size_Ex");
    if (CONFIGRET checked = CheckCall(hMachine, pulSize != nullptr, ulFlags == 0); checked != CR_SUCCESS)
        return checked;
    ConfigHandle holder;
    const ResourceRecord* record = RecordOf(rdResDes, &holder);
    if (record == nullptr)
        return CR_INVALID_RES_DES;
    *pulSize = static_cast<ULONG>(record->data.size());
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Res_Des_Data_Ex(RES_DES rdResDes, PVOID Buffer, ULONG BufferLen, ULONG ulFlags,
                                 HMACHINE hMachine)
{
    Called("CM_Get_Res_Des_Data_Ex");
    if (CONFIGRET checked = CheckCall(hMachine, Buffer != nullptr, ulFlags == 0); checked != CR_SUCCESS)
        return checked;
    ConfigHandle holder;
    const ResourceRecord* record = RecordOf(rdResDes, &holder);
    if (record == nullptr)
        return CR_INVALID_RES_DES;
    if (BufferLen < record->data.size())
        return CR_BUFFER_SMALL;
    memcpy(Buffer, record->data.data(), record->data.size());
    return CR_SUCCESS;
}

CONFIGRET CM_Locate_DevNode_ExA(PDEVINST pdnDevInst, DEVINSTID_A pDeviceID, ULONG ulFlags, HMACHINE hMachine)
{
    Called("CM_Locate_DevNode_ExA");
    if (CONFIGRET checked = CheckCall(hMachine, pdnDevInst != nullptr, ulFlags == CM_LOCATE_DEVNODE_NORMAL);
        checked != CR_SUCCESS)
        return checked;
    if (pDeviceID == nullptr || pDeviceID[0] == '\0') {
        *pdnDevInst = DevInstOf(kRootInstance);
        return CR_SUCCESS;
    }
    std::vector<PnpDeviceView> devices = PnpDevices();
    const PnpDeviceView* device = FindDevice(devices, utf::ToUtf16(pDeviceID));
    if (device == nullptr)
        return CR_NO_SUCH_DEVNODE;
    *pdnDevInst = DevInstOf(device->instanceId);
    return CR_SUCCESS;
}

CONFIGRET CM_Reenumerate_DevNode_Ex(DEVINST dnDevInst, ULONG ulFlags, HMACHINE hMachine)
{
    Called("CM_Reenumerate_DevNode_Ex");
    if (CONFIGRET checked = CheckCall(hMachine, true, ulFlags == CM_REENUMERATE_NORMAL);
        checked != CR_SUCCESS)
        return checked;
    // The root's enumeration covers every device; a device's own has no children of its bus to find.
    if (IsRoot(dnDevInst))
        return NT_SUCCESS(PnpRescan()) ? CR_SUCCESS : CR_FAILURE;
    PnpDeviceView device;
    return DeviceOf(dnDevInst, &device) ? CR_SUCCESS : CR_NO_SUCH_DEVNODE;
}

CONFIGRET CM_Connect_MachineA(PCSTR UNCServerName, PHMACHINE phMachine)
{
    Called("CM_Connect_MachineA");
    if (phMachine == nullptr)
        return CR_INVALID_POINTER;
    *phMachine = nullptr;
    return Local(UNCServerName) ? CR_SUCCESS : CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET CM_Disconnect_Machine(HMACHINE hMachine)
{
    Called("CM_Disconnect_Machine");
    return hMachine == nullptr ? CR_SUCCESS : CR_INVALID_MACHINENAME;
}

} // extern "C"
