// The MBIM routing table and the classifiers of host and modem messages.
#include "MbimRouting.h"

#include <wwan_guids.h>

#include "CurrentDevice.h"
#include "Device.h"
#include "MbimControl.h"
#include "Trace.h"

namespace
{

// Message type values as read from the u32 at offset 0 of a message; each of the 0x8000000x types
// is its request type with the top bit set.
constexpr ULONG kMessageOpen = 1;
constexpr ULONG kMessageClose = 2;
constexpr ULONG kMessageCommand = 3;
constexpr ULONG kMessageOpenDone = 0x80000001;
constexpr ULONG kMessageCloseDone = 0x80000002;
constexpr ULONG kMessageCommandDone = 0x80000003;
constexpr ULONG kMessageIndicateStatus = 0x80000007;

// Byte offsets into a message: transaction id at 8, current fragment at 16, service UUID at 20 and
// CID at 36. The 12-byte minimum covers the type and the transaction id, the only fields read
// before a type-specific size check.
constexpr SIZE_T kOffsetTransactionId = 8;
constexpr SIZE_T kOffsetCurrentFragment = 16;
constexpr SIZE_T kOffsetService = 20;
constexpr SIZE_T kOffsetCid = 36;
constexpr ULONG kMessageHeaderSize = 12;

// Services whose version commands change route with the downgrade setting.
constexpr ULONG kServiceBasicConnect = 0;
// These are indexes into kServices, not service values: FindCID compares them with its
// ServiceIndex, so basic connect must stay at index 0 and basic connect ext at index 1.
constexpr ULONG kServiceBasicConnectExt = 1;
// The rows {1,1,1,10} of basic connect and {15,1,1,10} of basic connect ext send these two CIDs to
// the bridge alone; FindCID widens them to route 2 unless the downgrade setting is nonzero.
constexpr ULONG kCidDeviceCaps = 1;
constexpr ULONG kCidVersion = 15;

// Open and close go to both sides, with SubType 1 as the one bridge copy and SubType2 10 meaning
// no second.
constexpr MBIM_ROUTE_INFO kOpenCloseRoute = {MBIM_ROUTE_BOTH, MBIM_SUBTYPE_BRIDGE, MBIM_SUBTYPE_NONE};

// Every CID and service not listed goes to the modem only.
constexpr CID_TABLE_ROW kBasicConnectRows[] = {{0, 2, 1, 10},  {1, 1, 1, 10},  {2, 2, 1, 10},  {3, 2, 1, 10},
                                               {4, 2, 1, 10},  {6, 2, 1, 10},  {9, 2, 1, 10},  {10, 2, 1, 10},
                                               {12, 2, 1, 10}, {15, 2, 1, 10}, {16, 1, 1, 10}, {21, 2, 1, 10}};
// Rows are {Cid, Route, SubType, SubType2}. {3,1,1,10} sends CID 3 to the bridge only, served by
// the bridge. {0,2,1,0} sends CID 0 to both, with one bridge copy.
constexpr CID_TABLE_ROW kBasicConnectExtRows[] = {{0, 2, 1, 0},  {3, 1, 1, 10}, {4, 2, 1, 10},
                                                  {7, 2, 1, 10}, {8, 2, 1, 10}, {15, 1, 1, 10}};
constexpr CID_TABLE_ROW kUiccRows[] = {{0, 2, 1, 0}, {2, 2, 1, 10}, {3, 2, 1, 10}, {6, 2, 1, 10}};
constexpr CID_TABLE_ROW kHostShutdownRows[] = {{0, 2, 1, 0}, {2, 2, 1, 10}, {1, 2, 1, 10}};
// Route 1 with SubType 3 hands these CIDs to the COM plug service, and SubType 2 on the next line
// to COM persist, instead of the bridge.
constexpr CID_TABLE_ROW kComPlugRows[] = {{0, 1, 3, 0}, {1, 1, 3, 0}};
constexpr CID_TABLE_ROW kComPersistRows[] = {{0, 1, 2, 0}, {1, 1, 2, 0}};
constexpr CID_TABLE_ROW kSarRows[] = {{0, 1, 1, 10}, {4, 1, 1, 10}};
constexpr CID_TABLE_ROW kOemCustRows[] = {{0, 1, 1, 10}, {3, 1, 1, 10}, {50, 1, 1, 10}};

// A compile-time view of one service: its UUID and its static rows, copied into the table by
// BuildTableImage.
struct ServiceImage {
    const GUID* service;
    const CID_TABLE_ROW* rows;
    ULONG count;
};
// The row count is deduced from the array. The assert keeps at least one of the 31 slots free for
// the end row, so a service may list at most 30 CIDs.
template <size_t N>
constexpr ServiceImage Service(const GUID& Id, const CID_TABLE_ROW (&Rows)[N])
{
    static_assert(N < CID_TABLE_ROW_COUNT, "room for the end row");
    return {&Id, Rows, ULONG(N)};
}

// Index s here becomes Services[s] in the table, so the order is what the index constants above
// depend on.
constexpr ServiceImage kServices[CID_TABLE_SERVICE_COUNT] = {
    Service(MBIM_BASIC_CONNECT_SERVICE, kBasicConnectRows), Service(MBIM_BASIC_CONNECT_EXT_SERVICE, kBasicConnectExtRows),
    Service(MBIM_UICC_LOW_LEVEL_SERVICE, kUiccRows),        Service(MBIM_HOST_SHUTDOWN_SERVICE, kHostShutdownRows),
    Service(MBIM_COM_PLUG_SERVICE, kComPlugRows),           Service(MBIM_COM_PERSIST_SERVICE, kComPersistRows),
    Service(MBIM_REVAD_5G_TOOLS_SERVICE, kSarRows),         Service(MBIM_REVAD_OEM_CUST_SERVICE, kOemCustRows),
};

// The zeroing leaves the unused slots with Cid 0, but lookups stop at the end row. For example,
// basic connect's 12 rows put 0xFFFF at Rows[12].
void BuildTableImage(CID_TABLE* Image)
{
    RtlZeroMemory(Image, sizeof(*Image));
    for (ULONG s = 0; s < CID_TABLE_SERVICE_COUNT; s++) {
        CID_TABLE_ENTRY& entry = Image->Services[s];
        entry.ServiceId = *kServices[s].service;
        for (ULONG row = 0; row < kServices[s].count; row++)
            entry.Rows[row] = kServices[s].rows[row];
        entry.Rows[kServices[s].count].Cid = CID_TABLE_END_ROW;
    }
}

// Callers check for at least 40 bytes first. The UUID is converted because the table holds GUID
// memory layout, not wire order.
MBIM_ROUTE_INFO RouteOfCommand(const UCHAR* Message)
{
    GUID service = MbimWireUuidToGuid(Message + kOffsetService);
    return FindGUID(&service, MbimLoad32(Message + kOffsetCid), sizeof(GUID));
}

// The table is taken from the IPC current device, not from any context a caller holds. Device is
// written only when a device exists, and is always set when a table is returned.
const CID_TABLE* CurrentTable(PMBB_DEVICE_CONTEXT* Device)
{
    WDFDEVICE device = IpcGetCurrentDevice(NULL);
    if (device == NULL)
        return NULL;
    *Device = GetMbbDeviceContext(device);
    PMBB_DEVICE_PARSER_CONTEXT parser = GetMbbDeviceParserContext(device);
    return parser != NULL ? parser->Table : NULL;
}

} // namespace

// The image is built on the stack and then copied. A second call on the same device finds its
// context already allocated with a table and refreshes it in place.
NTSTATUS CidTableInit(PMBB_DEVICE_CONTEXT Context)
{
    CID_TABLE image;
    BuildTableImage(&image);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, MBB_DEVICE_PARSER_CONTEXT);
    attributes.EvtCleanupCallback = EvtCleanupCallback_Parser;
    PVOID memory = NULL;
    NTSTATUS status = WdfObjectAllocateContext(Context->Device, &attributes, &memory);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "parser context not allocated: %!STATUS!", status);
        return status;
    }
    auto* parser = static_cast<PMBB_DEVICE_PARSER_CONTEXT>(memory);
    parser->ServiceCount = CID_TABLE_SERVICE_COUNT;
    if (parser->Table != NULL) { // built before: refresh it in place
        RtlCopyMemory(parser->Table, &image, sizeof(image));
        return STATUS_SUCCESS;
    }
    // The table is freed, with the same tag, by EvtCleanupCallback_Parser when the device object
    // is cleaned up.
    parser->Table = static_cast<CID_TABLE*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CID_TABLE), CID_TABLE_TAG));
    // Without a table every message would go to the modem alone: the device cannot serve the bridge.
    if (parser->Table == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "CID table not allocated");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(parser->Table, &image, sizeof(image));
    return STATUS_SUCCESS;
}

void EvtCleanupCallback_Parser(WDFOBJECT Object)
{
    // The pointer is cleared after the free so that a second cleanup or a later lookup sees no
    // table.
    PMBB_DEVICE_PARSER_CONTEXT parser = GetMbbDeviceParserContext(Object);
    if (parser != NULL && parser->Table != NULL) {
        ExFreePoolWithTag(parser->Table, CID_TABLE_TAG);
        parser->Table = NULL;
    }
}

// Data1 to Data3 are assembled big-endian and Data4 is copied unchanged. For example, wire bytes
// 00 11 22 33 44 55 66 77 give Data1 0x00112233, Data2 0x4455 and Data3 0x6677.
GUID MbimWireUuidToGuid(const UCHAR* Wire)
{
    GUID guid;
    guid.Data1 = ULONG(Wire[0]) << 24 | ULONG(Wire[1]) << 16 | ULONG(Wire[2]) << 8 | ULONG(Wire[3]);
    guid.Data2 = USHORT(Wire[4] << 8 | Wire[5]);
    guid.Data3 = USHORT(Wire[6] << 8 | Wire[7]);
    RtlCopyMemory(guid.Data4, Wire + 8, sizeof(guid.Data4));
    return guid;
}

MBIM_ROUTE_INFO FindGUID(const GUID* ServiceId, ULONG Cid, ULONG Length)
{
    PMBB_DEVICE_CONTEXT device = NULL;
    const CID_TABLE* table = CurrentTable(&device);
    // A Length other than 16 falls back to the modem route without searching. Otherwise the first
    // service whose UUID matches decides.
    if (table == NULL || Length != sizeof(GUID))
        return MBIM_ROUTE_DEFAULT;
    for (ULONG s = 0; s < CID_TABLE_SERVICE_COUNT; s++)
        if (RtlCompareMemory(&table->Services[s].ServiceId, ServiceId, sizeof(GUID)) == sizeof(GUID))
            return FindCID(s, Cid);
    return MBIM_ROUTE_DEFAULT;
}

// The rows are walked until the end row and the first row with a matching Cid wins. For example,
// index 0 and Cid 1 hit {1,1,1,10}; with downgrade 0 the result is {2,1,10}.
MBIM_ROUTE_INFO FindCID(ULONG ServiceIndex, ULONG Cid)
{
    PMBB_DEVICE_CONTEXT device = NULL;
    const CID_TABLE* table = CurrentTable(&device);
    if (table == NULL || ServiceIndex >= CID_TABLE_SERVICE_COUNT)
        return MBIM_ROUTE_DEFAULT;
    for (const CID_TABLE_ROW& row : table->Services[ServiceIndex].Rows) {
        if (row.Cid == CID_TABLE_END_ROW)
            break;
        if (row.Cid != Cid)
            continue;
        MBIM_ROUTE_INFO route = {row.Route, row.SubType, row.SubType2};
        // Unless downgraded, the modem answers the version commands and the bridge gets a copy.
        bool versionCommand = (ServiceIndex == kServiceBasicConnect && Cid == kCidDeviceCaps) ||
                              (ServiceIndex == kServiceBasicConnectExt && Cid == kCidVersion);
        // device is non-null here, since CurrentTable sets it whenever it returns a table.
        if (versionCommand && device->WwanMbimVersionDowngrade == 0)
            route.Route = MBIM_ROUTE_BOTH;
        return route;
    }
    return MBIM_ROUTE_DEFAULT;
}

void MbimParseReq(const void* Message, ULONG Size, PMBIM_ROUTE_INFO Route, PMBB_DEVICE_CONTEXT Context)
{
    *Route = MBIM_ROUTE_DEFAULT;
    const auto* message = static_cast<const UCHAR*>(Message);
    if (message == NULL || Size < kMessageHeaderSize)
        return;
    switch (MbimLoad32(message)) {
    case kMessageOpen:
        // Each open resets the delivered-id low mark to the open's own transaction id.
        Context->DeliveredTidLowMark = MbimLoad32(message + kOffsetTransactionId);
        *Route = kOpenCloseRoute;
        return;
    case kMessageClose:
        *Route = kOpenCloseRoute;
        return;
    case kMessageCommand:
        // Continuation fragments too: whatever payload lies at the UUID and CID offsets decides.
        if (Size >= MBIM_ROUTE_MIN_COMMAND_SIZE)
            *Route = RouteOfCommand(message);
        return;
    default:
        return;
    }
}

// Responses are classified without a device context, so no delivered-id state is touched here.
void MbimParseRsp(const void* Message, ULONG Size, PMBIM_ROUTE_INFO Route)
{
    *Route = MBIM_ROUTE_DEFAULT;
    const auto* message = static_cast<const UCHAR*>(Message);
    if (message == NULL || Size < kMessageHeaderSize)
        return;
    switch (MbimLoad32(message)) {
    case kMessageOpenDone:
    case kMessageCloseDone:
        *Route = kOpenCloseRoute;
        return;
    case kMessageCommandDone:
        // Only the first fragment (current fragment 0) of a command-done is routed by its UUID and
        // CID; later fragments keep the modem route. Indications are routed whatever their
        // fragment.
        if (Size >= MBIM_ROUTE_MIN_COMMAND_SIZE && MbimLoad32(message + kOffsetCurrentFragment) == 0)
            *Route = RouteOfCommand(message);
        return;
    case kMessageIndicateStatus:
        if (Size >= MBIM_ROUTE_MIN_COMMAND_SIZE)
            *Route = RouteOfCommand(message);
        return;
    default:
        return;
    }
}
