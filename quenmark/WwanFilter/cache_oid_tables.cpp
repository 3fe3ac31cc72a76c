// The OID cache of the restricted mode, the indications hidden while the modem is restricted, and the
// name tables (traces, and the is-WWAN column that decides what a synchronisation holds).
#include "filter.h"

// Each row pairs an OID with the status code whose indications OidCacheStore keeps for it, and
// OidCacheCreate copies the rows in this order. Several OIDs share one status: the three PIN OIDs,
// REGISTER_STATE with its _EX, and SIGNAL_STATE with its _EX. One indication therefore fills each
// of their entries with a separate copy. The last row is given as raw values, and its status value
// also appears in SuppressedIndicationList.
const OID_CACHE_TEMPLATE_ENTRY OidCacheTemplate[OID_CACHE_ENTRIES] = {
    {OID_WWAN_CONNECT, ULONG(NDIS_STATUS_WWAN_CONTEXT_STATE)},
    {OID_WWAN_SYS_SLOTMAPPINGS, ULONG(NDIS_STATUS_WWAN_DEVICE_SLOT_MAPPING_INFO)},
    {OID_WWAN_HOME_PROVIDER, ULONG(NDIS_STATUS_WWAN_HOME_PROVIDER)},
    {OID_WWAN_LTE_ATTACH_CONFIG, ULONG(NDIS_STATUS_WWAN_LTE_ATTACH_CONFIG)},
    {OID_WWAN_LTE_ATTACH_STATUS, ULONG(NDIS_STATUS_WWAN_LTE_ATTACH_STATUS)},
    {OID_WWAN_MODEM_CONFIG_INFO, ULONG(NDIS_STATUS_WWAN_MODEM_CONFIG_INFO)},
    {OID_WWAN_MODEM_LOGGING_CONFIG, ULONG(NDIS_STATUS_WWAN_MODEM_LOGGING_CONFIG)},
    {OID_WWAN_NETWORK_BLACKLIST, ULONG(NDIS_STATUS_WWAN_NETWORK_BLACKLIST)},
    {OID_WWAN_NETWORK_PARAMS, ULONG(NDIS_STATUS_WWAN_NETWORK_PARAMS_STATE)},
    {OID_WWAN_NITZ, ULONG(NDIS_STATUS_WWAN_NITZ_INFO)},
    {OID_WWAN_PACKET_SERVICE, ULONG(NDIS_STATUS_WWAN_PACKET_SERVICE)},
    {OID_WWAN_PCO, ULONG(NDIS_STATUS_WWAN_PCO_STATUS)},
    {OID_WWAN_PIN, ULONG(NDIS_STATUS_WWAN_PIN_INFO)},
    {OID_WWAN_PIN_EX, ULONG(NDIS_STATUS_WWAN_PIN_INFO)},
    {OID_WWAN_PIN_EX2, ULONG(NDIS_STATUS_WWAN_PIN_INFO)},
    {OID_WWAN_PIN_LIST, ULONG(NDIS_STATUS_WWAN_PIN_LIST)},
    {OID_WWAN_PREFERRED_MULTICARRIER_PROVIDERS, ULONG(NDIS_STATUS_WWAN_PREFERRED_MULTICARRIER_PROVIDERS)},
    {OID_WWAN_PREFERRED_PROVIDERS, ULONG(NDIS_STATUS_WWAN_PREFERRED_PROVIDERS)},
    {OID_WWAN_PROVISIONED_CONTEXTS, ULONG(NDIS_STATUS_WWAN_PROVISIONED_CONTEXTS)},
    {OID_WWAN_RADIO_STATE, ULONG(NDIS_STATUS_WWAN_RADIO_STATE)},
    {OID_WWAN_READY_INFO, ULONG(NDIS_STATUS_WWAN_READY_INFO)},
    {OID_WWAN_REGISTER_PARAMS, ULONG(NDIS_STATUS_WWAN_REGISTER_PARAMS_STATE)},
    {OID_WWAN_REGISTER_STATE, ULONG(NDIS_STATUS_WWAN_REGISTER_STATE)},
    {OID_WWAN_REGISTER_STATE_EX, ULONG(NDIS_STATUS_WWAN_REGISTER_STATE)},
    {OID_WWAN_SAR_CONFIG, ULONG(NDIS_STATUS_WWAN_SAR_CONFIG)},
    {OID_WWAN_SAR_TRANSMISSION_STATUS, ULONG(NDIS_STATUS_WWAN_SAR_TRANSMISSION_STATUS)},
    {OID_WWAN_SIGNAL_STATE, ULONG(NDIS_STATUS_WWAN_SIGNAL_STATE)},
    {OID_WWAN_SIGNAL_STATE_EX, ULONG(NDIS_STATUS_WWAN_SIGNAL_STATE)},
    {OID_WWAN_SLOT_INFO_STATUS, ULONG(NDIS_STATUS_WWAN_SLOT_INFO)},
    {OID_WWAN_SMS_CONFIGURATION, ULONG(NDIS_STATUS_WWAN_SMS_CONFIGURATION)},
    {OID_WWAN_SYS_CAPS, ULONG(NDIS_STATUS_WWAN_SYS_CAPS_INFO)},
    {OID_WWAN_UICC_ACCESS_BINARY, ULONG(NDIS_STATUS_WWAN_UICC_BINARY_RESPONSE)},
    {OID_WWAN_UICC_ACCESS_RECORD, ULONG(NDIS_STATUS_WWAN_UICC_RECORD_RESPONSE)},
    {OID_WWAN_UICC_APP_LIST, ULONG(NDIS_STATUS_WWAN_UICC_APP_LIST)},
    {OID_WWAN_UICC_FILE_STATUS, ULONG(NDIS_STATUS_WWAN_UICC_FILE_STATUS)},
    {OID_WWAN_UICC_RESET, ULONG(NDIS_STATUS_WWAN_UICC_RESET_INFO)},
    {OID_WWAN_UICC_ATR, ULONG(NDIS_STATUS_WWAN_ATR_INFO)},
    {OID_WWAN_UICC_TERMINAL_CAPABILITY, ULONG(NDIS_STATUS_WWAN_UICC_TERMINAL_CAPABILITY_INFO)},
    {OID_WWAN_VISIBLE_PROVIDERS, ULONG(NDIS_STATUS_WWAN_VISIBLE_PROVIDERS)},
    {0x0E01014E, 0x4004104F},
};

namespace
{

// Statuses that OidProcessStatusIndication drops when they are unsolicited (RequestId 0). This
// happens with PocMode exactly 1, or under MODE_FLAGS_TARGET while the working mode is restricted.
// A dropped status is neither forwarded nor cached. The list is scanned linearly, so its order
// does not matter.
const NDIS_STATUS SuppressedIndicationList[] = {
    NDIS_STATUS_WWAN_AUTH_RESPONSE,
    NDIS_STATUS_WWAN_CONTEXT_STATE,
    NDIS_STATUS_WWAN_LTE_ATTACH_CONFIG,
    NDIS_STATUS_WWAN_LTE_ATTACH_STATUS,
    NDIS_STATUS_WWAN_MODEM_CONFIG_INFO,
    NDIS_STATUS_WWAN_MODEM_LOGGING_CONFIG,
    NDIS_STATUS_WWAN_NETWORK_BLACKLIST,
    NDIS_STATUS_WWAN_NETWORK_PARAMS_STATE,
    NDIS_STATUS_WWAN_REGISTER_PARAMS_STATE,
    NDIS_STATUS_WWAN_NITZ_INFO,
    NDIS_STATUS_WWAN_PACKET_SERVICE,
    NDIS_STATUS_WWAN_PCO_STATUS,
    NDIS_STATUS_WWAN_PREFERRED_MULTICARRIER_PROVIDERS,
    NDIS_STATUS_WWAN_PREFERRED_PROVIDERS,
    NDIS_STATUS_WWAN_PROVISIONED_CONTEXTS,
    NDIS_STATUS_WWAN_RADIO_STATE,
    NDIS_STATUS_WWAN_READY_INFO,
    NDIS_STATUS_WWAN_REGISTER_STATE,
    NDIS_STATUS_WWAN_SAR_TRANSMISSION_STATUS,
    NDIS_STATUS_WWAN_SIGNAL_STATE,
    NDIS_STATUS_WWAN_SLOT_INFO,
    NDIS_STATUS_WWAN_SMS_CONFIGURATION,
    NDIS_STATUS_WWAN_SMS_RECEIVE,
    NDIS_STATUS_WWAN_SMS_STATUS,
    NDIS_STATUS_WWAN_USSD,
    NDIS_STATUS_WWAN_LOCATION_STATE_INFO,
    NDIS_STATUS_WWAN_RESERVED_2,
    NDIS_STATUS(0x4004104F),
};

struct OidName {
    ULONG Oid;
    const char* Name;
    // Non-zero makes IsWwanOid report the OID as WWAN. DRIVER_CAPS and MBIM_VERSION carry 0 even
    // though they are built with WWAN_ROW.
    UCHAR IsWwan;
};

// Token pasting builds the value and its name from one token, so a row's name always spells its
// constant. OTHER_ROW always sets IsWwan to 0.
#define WWAN_ROW(name, wwan) {OID_WWAN_##name, "OID_WWAN_" #name, wwan}
#define OTHER_ROW(name) {OID_##name, "OID_" #name, 0}

// Searched first-match by FindOid. An OID missing here gets "NDIS_OID_UNKOWN" from GetOidName and
// FALSE from IsWwanOid.
const OidName OidNameTable[] = {
    WWAN_ROW(DRIVER_CAPS, 0),
    WWAN_ROW(DEVICE_CAPS, 1),
    WWAN_ROW(READY_INFO, 1),
    WWAN_ROW(RADIO_STATE, 1),
    WWAN_ROW(PIN, 1),
    WWAN_ROW(PIN_LIST, 1),
    WWAN_ROW(HOME_PROVIDER, 1),
    WWAN_ROW(PREFERRED_PROVIDERS, 1),
    WWAN_ROW(VISIBLE_PROVIDERS, 1),
    WWAN_ROW(REGISTER_STATE, 1),
    WWAN_ROW(SIGNAL_STATE, 1),
    WWAN_ROW(CONNECT, 1),
    WWAN_ROW(PROVISIONED_CONTEXTS, 1),
    WWAN_ROW(SERVICE_ACTIVATION, 1),
    WWAN_ROW(SMS_CONFIGURATION, 1),
    WWAN_ROW(SMS_READ, 1),
    WWAN_ROW(SMS_SEND, 1),
    WWAN_ROW(SMS_DELETE, 1),
    WWAN_ROW(SMS_STATUS, 1),
    WWAN_ROW(VENDOR_SPECIFIC, 1),
    WWAN_ROW(AUTH_CHALLENGE, 1),
    WWAN_ROW(ENUMERATE_DEVICE_SERVICES, 1),
    WWAN_ROW(SUBSCRIBE_DEVICE_SERVICE_EVENTS, 1),
    WWAN_ROW(DEVICE_SERVICE_COMMAND, 1),
    WWAN_ROW(USSD, 1),
    WWAN_ROW(PIN_EX, 1),
    WWAN_ROW(ENUMERATE_DEVICE_SERVICE_COMMANDS, 1),
    WWAN_ROW(DEVICE_SERVICE_SESSION, 1),
    WWAN_ROW(DEVICE_SERVICE_SESSION_WRITE, 1),
    WWAN_ROW(PREFERRED_MULTICARRIER_PROVIDERS, 1),
    WWAN_ROW(CREATE_MAC, 1),
    WWAN_ROW(DELETE_MAC, 1),
    WWAN_ROW(UICC_FILE_STATUS, 1),
    WWAN_ROW(UICC_ACCESS_BINARY, 1),
    WWAN_ROW(UICC_ACCESS_RECORD, 1),
    WWAN_ROW(PIN_EX2, 1),
    WWAN_ROW(MBIM_VERSION, 0),
    WWAN_ROW(SYS_CAPS, 1),
    WWAN_ROW(DEVICE_CAPS_EX, 1),
    WWAN_ROW(SYS_SLOTMAPPINGS, 1),
    WWAN_ROW(SLOT_INFO_STATUS, 1),
    WWAN_ROW(DEVICE_BINDINGS, 1),
    WWAN_ROW(REGISTER_STATE_EX, 1),
    WWAN_ROW(IMS_VOICE_STATE, 1),
    WWAN_ROW(SIGNAL_STATE_EX, 1),
    WWAN_ROW(LOCATION_STATE, 1),
    WWAN_ROW(NITZ, 1),
    WWAN_ROW(NETWORK_IDLE_HINT, 1),
    WWAN_ROW(PRESHUTDOWN, 1),
    WWAN_ROW(UICC_ATR, 1),
    WWAN_ROW(UICC_OPEN_CHANNEL, 1),
    WWAN_ROW(UICC_CLOSE_CHANNEL, 1),
    WWAN_ROW(UICC_APDU, 1),
    WWAN_ROW(UICC_TERMINAL_CAPABILITY, 1),
    WWAN_ROW(PS_MEDIA_CONFIG, 1),
    WWAN_ROW(SAR_CONFIG, 1),
    WWAN_ROW(SAR_TRANSMISSION_STATUS, 1),
    WWAN_ROW(NETWORK_BLACKLIST, 1),
    WWAN_ROW(LTE_ATTACH_CONFIG, 1),
    WWAN_ROW(LTE_ATTACH_STATUS, 1),
    WWAN_ROW(MODEM_CONFIG_INFO, 1),
    WWAN_ROW(PCO, 1),
    WWAN_ROW(UICC_RESET, 1),
    WWAN_ROW(DEVICE_RESET, 1),
    WWAN_ROW(BASE_STATIONS_INFO, 1),
    WWAN_ROW(MPDP, 1),
    WWAN_ROW(UICC_APP_LIST, 1),
    WWAN_ROW(MODEM_LOGGING_CONFIG, 1),
    WWAN_ROW(REGISTER_PARAMS, 1),
    WWAN_ROW(NETWORK_PARAMS, 1),
    WWAN_ROW(PACKET_SERVICE, 1),
    OTHER_ROW(GEN_STATISTICS),
    OTHER_ROW(GEN_SUPPORTED_LIST),
    OTHER_ROW(GEN_HARDWARE_STATUS),
    OTHER_ROW(GEN_MEDIA_SUPPORTED),
    OTHER_ROW(GEN_MEDIA_IN_USE),
    OTHER_ROW(GEN_MAXIMUM_LOOKAHEAD),
    OTHER_ROW(GEN_MAXIMUM_FRAME_SIZE),
    OTHER_ROW(GEN_LINK_SPEED),
    OTHER_ROW(GEN_TRANSMIT_BUFFER_SPACE),
    OTHER_ROW(GEN_RECEIVE_BUFFER_SPACE),
    OTHER_ROW(GEN_TRANSMIT_BLOCK_SIZE),
    OTHER_ROW(GEN_RECEIVE_BLOCK_SIZE),
    OTHER_ROW(GEN_VENDOR_ID),
    OTHER_ROW(GEN_VENDOR_DESCRIPTION),
    OTHER_ROW(GEN_CURRENT_PACKET_FILTER),
    OTHER_ROW(GEN_CURRENT_LOOKAHEAD),
    OTHER_ROW(GEN_DRIVER_VERSION),
    OTHER_ROW(GEN_MAXIMUM_TOTAL_SIZE),
    OTHER_ROW(GEN_PROTOCOL_OPTIONS),
    OTHER_ROW(GEN_MAC_OPTIONS),
    OTHER_ROW(GEN_MEDIA_CONNECT_STATUS),
    OTHER_ROW(GEN_MAXIMUM_SEND_PACKETS),
    OTHER_ROW(GEN_ISOLATION_PARAMETERS),
    OTHER_ROW(GEN_XMIT_OK),
    OTHER_ROW(GEN_RCV_OK),
    OTHER_ROW(GEN_NDIS_RESERVED_7),
    OTHER_ROW(GEN_NETWORK_LAYER_ADDRESSES),
    OTHER_ROW(GEN_TRANSPORT_HEADER_OFFSET),
    OTHER_ROW(TCP_OFFLOAD_HARDWARE_CAPABILITIES),
    OTHER_ROW(GEN_RECEIVE_SCALE_CAPABILITIES),
    OTHER_ROW(QOS_HARDWARE_CAPABILITIES),
    OTHER_ROW(802_3_CURRENT_ADDRESS),
    OTHER_ROW(RECEIVE_FILTER_HARDWARE_CAPABILITIES),
    OTHER_ROW(WAN_PROTOCOL_TYPE),
    OTHER_ROW(PM_CURRENT_CAPABILITIES),
    OTHER_ROW(PM_HARDWARE_CAPABILITIES),
    OTHER_ROW(PM_PARAMETERS),
    OTHER_ROW(PM_ADD_WOL_PATTERN),
    OTHER_ROW(PM_REMOVE_WOL_PATTERN),
    OTHER_ROW(PM_WOL_PATTERN_LIST),
    OTHER_ROW(PM_ADD_PROTOCOL_OFFLOAD),
    OTHER_ROW(PM_GET_PROTOCOL_OFFLOAD),
    OTHER_ROW(PM_REMOVE_PROTOCOL_OFFLOAD),
    OTHER_ROW(PM_PROTOCOL_OFFLOAD_LIST),
    OTHER_ROW(PM_RESERVED_1),
};

struct StatusName {
    NDIS_STATUS Status;
    const char* Name;
    // A name for traces only. STATUS_ROW builds it from the status's own token, e.g.
    // STATUS_ROW(PIN_INFO) gives "OID_WWAN_PIN_INFO", while the last four rows spell both names
    // out.
    const char* OidName;
};

// Pastes one token into the status constant, its name and the paired OID name.
#define STATUS_ROW(name) {NDIS_STATUS_WWAN_##name, "NDIS_STATUS_WWAN_" #name, "OID_WWAN_" #name}

// Searched first-match by FindStatus. A status missing here gets the "NDIS_STATUS_UNKOWN" and
// "NDIS_OID_UNKOWN" defaults.
const StatusName StatusNameTable[] = {
    STATUS_ROW(DEVICE_CAPS),
    STATUS_ROW(READY_INFO),
    STATUS_ROW(RADIO_STATE),
    STATUS_ROW(PIN_INFO),
    STATUS_ROW(PIN_LIST),
    STATUS_ROW(HOME_PROVIDER),
    STATUS_ROW(PREFERRED_PROVIDERS),
    STATUS_ROW(VISIBLE_PROVIDERS),
    STATUS_ROW(REGISTER_STATE),
    STATUS_ROW(PACKET_SERVICE),
    STATUS_ROW(SIGNAL_STATE),
    STATUS_ROW(CONTEXT_STATE),
    STATUS_ROW(PROVISIONED_CONTEXTS),
    STATUS_ROW(SERVICE_ACTIVATION),
    STATUS_ROW(SMS_CONFIGURATION),
    STATUS_ROW(SMS_RECEIVE),
    STATUS_ROW(SMS_SEND),
    STATUS_ROW(SMS_DELETE),
    STATUS_ROW(SMS_STATUS),
    STATUS_ROW(DNS_ADDRESS),
    STATUS_ROW(VENDOR_SPECIFIC),
    STATUS_ROW(AUTH_RESPONSE),
    STATUS_ROW(SET_HOME_PROVIDER_COMPLETE),
    STATUS_ROW(SUPPORTED_DEVICE_SERVICES),
    STATUS_ROW(DEVICE_SERVICE_SUBSCRIPTION),
    STATUS_ROW(DEVICE_SERVICE_RESPONSE),
    STATUS_ROW(DEVICE_SERVICE_EVENT),
    STATUS_ROW(USSD),
    STATUS_ROW(DEVICE_SERVICE_SUPPORTED_COMMANDS),
    STATUS_ROW(DEVICE_SERVICE_SESSION),
    STATUS_ROW(DEVICE_SERVICE_SESSION_WRITE_COMPLETE),
    STATUS_ROW(DEVICE_SERVICE_SESSION_READ),
    STATUS_ROW(PREFERRED_MULTICARRIER_PROVIDERS),
    STATUS_ROW(UICC_FILE_STATUS),
    STATUS_ROW(UICC_RESPONSE),
    STATUS_ROW(UICC_BINARY_RESPONSE),
    STATUS_ROW(UICC_RECORD_RESPONSE),
    STATUS_ROW(RESERVED_2),
    STATUS_ROW(SYS_CAPS_INFO),
    STATUS_ROW(DEVICE_SLOT_MAPPING_INFO),
    STATUS_ROW(SLOT_INFO),
    STATUS_ROW(DEVICE_BINDINGS_INFO),
    STATUS_ROW(IMS_VOICE_STATE),
    STATUS_ROW(LOCATION_STATE_INFO),
    STATUS_ROW(NITZ_INFO),
    STATUS_ROW(ATR_INFO),
    STATUS_ROW(UICC_OPEN_CHANNEL_INFO),
    STATUS_ROW(UICC_CLOSE_CHANNEL_INFO),
    STATUS_ROW(UICC_APDU_INFO),
    STATUS_ROW(UICC_TERMINAL_CAPABILITY_INFO),
    STATUS_ROW(PS_MEDIA_CONFIG_STATE),
    STATUS_ROW(SAR_CONFIG),
    STATUS_ROW(SAR_TRANSMISSION_STATUS),
    STATUS_ROW(NETWORK_BLACKLIST),
    STATUS_ROW(LTE_ATTACH_CONFIG),
    STATUS_ROW(LTE_ATTACH_STATUS),
    STATUS_ROW(MODEM_CONFIG_STATE),
    STATUS_ROW(MODEM_CONFIG_INFO),
    STATUS_ROW(PCO_STATUS),
    STATUS_ROW(UICC_RESET_INFO),
    STATUS_ROW(DEVICE_RESET_STATUS),
    STATUS_ROW(BASE_STATIONS_INFO),
    STATUS_ROW(UICC_APP_LIST),
    STATUS_ROW(MODEM_LOGGING_CONFIG),
    STATUS_ROW(REGISTER_PARAMS_STATE),
    STATUS_ROW(NETWORK_PARAMS_STATE),
    STATUS_ROW(IO_PAUSE),
    STATUS_ROW(IO_RESUME),
    {NDIS_STATUS_LINK_STATE, "NDIS_STATUS_LINK_STATE", "OID_GEN_LINK_STATE"},
    {NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG, "NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG", "OID_TCP_OFFLOAD_CURRENT_CONFIG"},
    {NDIS_STATUS_PM_WAKE_REASON, "NDIS_STATUS_PM_WAKE_REASON", "OID_PM_PARAMETERS"},
    {NDIS_STATUS_PACKET_FILTER, "NDIS_STATUS_PACKET_FILTER", "OID_GEN_CURRENT_PACKET_FILTER"},
};

// A linear scan that returns nullptr for an unlisted OID.
const OidName* FindOid(NDIS_OID Oid)
{
    for (const OidName& row : OidNameTable)
        if (row.Oid == Oid)
            return &row;
    return nullptr;
}

// A linear scan that returns nullptr for an unlisted status.
const StatusName* FindStatus(NDIS_STATUS Status)
{
    for (const StatusName& row : StatusNameTable)
        if (row.Status == Status)
            return &row;
    return nullptr;
}

} // namespace

// TRUE only for a listed OID whose IsWwan is non-zero, so unlisted OIDs count as non-WWAN.
BOOLEAN IsWwanOid(NDIS_OID Oid)
{
    const OidName* row = FindOid(Oid);
    return row != nullptr && row->IsWwan;
}

BOOLEAN IsSuppressedIndication(NDIS_STATUS Status)
{
    // A linear scan of the suppression list; a status not listed gives FALSE.
    for (NDIS_STATUS suppressed : SuppressedIndicationList)
        if (suppressed == Status)
            return TRUE;
    return FALSE;
}

// Name of a listed OID, or the default string spelt as shown.
const char* GetOidName(NDIS_OID Oid)
{
    const OidName* row = FindOid(Oid);
    return row != nullptr ? row->Name : "NDIS_OID_UNKOWN";
}

// Name of a listed status, or the default string.
const char* GetStatusName(NDIS_STATUS Status)
{
    const StatusName* row = FindStatus(Status);
    return row != nullptr ? row->Name : "NDIS_STATUS_UNKOWN";
}

// The paired OID name stored in the status row, not a lookup in OidNameTable.
const char* GetStatusOidName(NDIS_STATUS Status)
{
    const StatusName* row = FindStatus(Status);
    return row != nullptr ? row->OidName : "NDIS_OID_UNKOWN";
}

// The default covers every request type not listed.
const char* GetRequestTypeName(NDIS_REQUEST_TYPE Type)
{
    switch (Type) {
    case NdisRequestQueryInformation:
        return "NdisRequestQueryInformation";
    case NdisRequestSetInformation:
        return "NdisRequestSetInformation";
    case NdisRequestQueryStatistics:
        return "NdisRequestQueryStatistics";
    case NdisRequestMethod:
        return "NdisRequestMethod";
    default:
        return "NDIS_OTHER_OID_TYPE";
    }
}

// Names only these five codes; every other code gets the one default.
const char* GetStatusCodeName(NDIS_STATUS Status)
{
    switch (Status) {
    case NDIS_STATUS_SUCCESS:
        return "NDIS_STATUS_SUCCESS";
    case NDIS_STATUS_PENDING:
        return "NDIS_STATUS_PENDING";
    case NDIS_STATUS_INDICATION_REQUIRED:
        return "NDIS_STATUS_INDICATION_REQUIRED";
    case STATUS_NOT_SUPPORTED:
        return "STATUS_NOT_SUPPORTED";
    case NDIS_STATUS_FAILURE:
        return "NDIS_STATUS_FAILURE";
    default:
        return "NDIS_STATUS_UNKOWN_CODE";
    }
}

// ---------------------------------------------------------------------------------------------
// The cache.
NDIS_STATUS OidCacheCreate(PFILTER_MODULE_CONTEXT Module)
{
    // One entry per template row, in the same order. Zeroing leaves each Buffer null and Length 0
    // until OidCacheStore fills it.
    ULONG size = sizeof(OID_CACHE_ENTRY) * OID_CACHE_ENTRIES;
    auto* entries = static_cast<POID_CACHE_ENTRY>(
        NdisAllocateMemoryWithTagPriority(Module->FilterHandle, size, FILTER_ALLOC_TAG, NormalPoolPriority));
    if (entries == nullptr)
        return NDIS_STATUS_RESOURCES;
    NdisZeroMemory(entries, size);
    for (ULONG i = 0; i < OID_CACHE_ENTRIES; i++) {
        entries[i].Oid = OidCacheTemplate[i].Oid;
        entries[i].StatusCode = OidCacheTemplate[i].Status;
    }
    // Set only after the allocation succeeded, so a failed create leaves OidCache and
    // OidCacheCount as they were.
    Module->OidCache = entries;
    Module->OidCacheCount = OID_CACHE_ENTRIES;
    return NDIS_STATUS_SUCCESS;
}

void OidCacheDestroy(PFILTER_MODULE_CONTEXT Module)
{
    POID_CACHE_ENTRY entries = Module->OidCache;
    if (entries == nullptr)
        return;
    // Frees each cached copy first, then clears the pointer and count before freeing the array
    // itself.
    for (ULONG64 i = 0; i < Module->OidCacheCount; i++)
        if (entries[i].Buffer != nullptr)
            NdisFreeMemory(entries[i].Buffer, 0, 0);
    Module->OidCache = nullptr;
    Module->OidCacheCount = 0;
    NdisFreeMemory(entries, 0, 0);
}

// Returns the first entry for the OID, or nullptr. The pointer is into the array and lives until
// OidCacheDestroy.
POID_CACHE_ENTRY OidCacheFind(PFILTER_MODULE_CONTEXT Module, NDIS_OID Oid)
{
    for (ULONG64 i = 0; i < Module->OidCacheCount; i++)
        if (Module->OidCache[i].Oid == Oid)
            return &Module->OidCache[i];
    return nullptr;
}

// Every entry whose StatusCode matches is replaced, not just the first. Returns TRUE when at least
// one entry received a copy.
BOOLEAN OidCacheStore(PFILTER_MODULE_CONTEXT Module, PNDIS_STATUS_INDICATION Indication)
{
    BOOLEAN stored = FALSE;
    for (ULONG64 i = 0; i < Module->OidCacheCount; i++) {
        POID_CACHE_ENTRY entry = &Module->OidCache[i];
        if (entry->StatusCode != ULONG(Indication->StatusCode))
            continue;
        ULONG size = Indication->StatusBufferSize;
        PVOID copy = nullptr;
        if (Indication->StatusBuffer != nullptr && size != 0) {
            // The copy is made before the lock is taken, so the spin lock covers only the pointer
            // swap and the old buffer is freed after it is released.
            copy = NdisAllocateMemoryWithTagPriority(Module->FilterHandle, size, FILTER_ALLOC_TAG, NormalPoolPriority);
            if (copy != nullptr)
                NdisMoveMemory(copy, Indication->StatusBuffer, size);
        }
        NdisAcquireSpinLock(&Module->CacheLock);
        PVOID old = entry->Buffer;
        entry->Buffer = copy;
        // A null or empty buffer, or a failed allocation, empties the entry (Buffer null, Length
        // 0) instead of keeping the previous copy.
        entry->Length = copy != nullptr ? size : 0;
        NdisReleaseSpinLock(&Module->CacheLock);
        if (old != nullptr)
            NdisFreeMemory(old, 0, 0);
        stored = stored || copy != nullptr;
    }
    return stored;
}

// ---------------------------------------------------------------------------------------------
// The status path.
namespace
{

// The device-service record of an indication, when the buffer holds all of it.
template <typename Record> bool ReadRecord(PNDIS_STATUS_INDICATION Indication, Record* out)
{
    // Requires the whole fixed record; bytes after it are not copied.
    if (Indication->StatusBuffer == nullptr || Indication->StatusBufferSize < sizeof(Record))
        return false;
    NdisMoveMemory(out, Indication->StatusBuffer, sizeof(Record));
    return true;
}

bool TextHolds(PNDIS_STATUS_INDICATION Indication, const char* Needle)
{
    AT_TEXT text;
    // False when AtIndicationText rejects the indication, as well as when the needle is absent.
    return AtIndicationText(Indication, &text) && AtFindText(text.Bytes, text.Length, Needle, nullptr);
}

bool IsAtEvent(PNDIS_STATUS_INDICATION Indication, const GUID& Service)
{
    NDIS_WWAN_DEVICE_SERVICE_EVENT event;
    // All three must hold: the event status code, the given service GUID and EventID 1, the id
    // SendDeviceServiceCommand uses as CommandID.
    return Indication->StatusCode == NDIS_STATUS_WWAN_DEVICE_SERVICE_EVENT && ReadRecord(Indication, &event) &&
           IsEqualGUID(event.DeviceServiceEvent.DeviceServiceGuid, Service) && event.DeviceServiceEvent.EventID == 1;
}

bool IsAtResponse(PNDIS_STATUS_INDICATION Indication)
{
    NDIS_WWAN_DEVICE_SERVICE_RESPONSE response;
    // The response counterpart of IsAtEvent, fixed to the AT service and ResponseID 1.
    return Indication->StatusCode == NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE && ReadRecord(Indication, &response) &&
           IsEqualGUID(response.Response.DeviceServiceGuid, AT_SERVICE_UUID) && response.Response.ResponseID == 1;
}

// What the status path does in the normal mode or with an answer; true when the indication is dropped.
bool FollowAnswer(PFILTER_MODULE_CONTEXT Module, PNDIS_STATUS_INDICATION Indication, ULONG64 r)
{
    NDIS_STATUS s = Indication->StatusCode;
    bool drop = false;
    // The one case that makes FollowAnswer return true: an unsolicited ready-info in the
    // Initialized state whose SubscriberId has a zero first element.
    if (s == NDIS_STATUS_WWAN_READY_INFO && r == 0) {
        NDIS_WWAN_READY_INFO ready;
        drop = ReadRecord(Indication, &ready) && ready.ReadyInfo.ReadyState == WwanReadyStateInitialized &&
               ready.ReadyInfo.SubscriberId[0] == 0;
    }
    // Only the answer to the stored open request is taken. The channel is recorded and the id
    // cleared even when the open failed, and a failure also signals SWITCH_EVT_RELEASE_LOCK.
    if (s == NDIS_STATUS_WWAN_UICC_OPEN_CHANNEL_INFO && r != 0 && r == Module->IsdrOpenRequestId) {
        NDIS_WWAN_UICC_OPEN_CHANNEL_INFO open;
        if (ReadRecord(Indication, &open)) {
            Module->IsdrChannel = open.UiccOpenChannelInfo.Channel;
            Module->IsdrOpenRequestId = 0;
            if (open.uStatus != WWAN_STATUS_SUCCESS)
                FilterSignalSwitch(Module, SWITCH_EVT_RELEASE_LOCK);
        }
    }
    if (s == NDIS_STATUS_WWAN_DEVICE_SLOT_MAPPING_INFO && r != 0) {
        NDIS_WWAN_DEVICE_SLOT_MAPPING_INFO map;
        ULONG slot;
        // The buffer must hold the record plus one ULONG right after it, with a success status,
        // ElementType 14 and ElementCount 1. That trailing ULONG becomes SlotIndex.
        if (ReadRecord(Indication, &map) && Indication->StatusBufferSize >= sizeof(map) + sizeof(slot) &&
            map.uStatus == WWAN_STATUS_SUCCESS && map.DeviceSlotMappingInfo.SlotMapListHeader.ElementType == 14 &&
            map.DeviceSlotMappingInfo.SlotMapListHeader.ElementCount == 1) {
            NdisMoveMemory(&slot, static_cast<const UCHAR*>(Indication->StatusBuffer) + sizeof(map), sizeof(slot));
            Module->SlotIndex = slot;
        }
    }
    // The tracker is disarmed before counting. CountApduIndications returns TRUE for any non-APDU
    // status, so such an awaited answer signals ENDUSER_NOTIFY at once.
    if (FilterTrackerAwaits(Module, r, ULONG(s))) {
        FilterDisarmTracker(Module);
        if (CountApduIndications(Module, Indication))
            FilterSignalSwitch(Module, SWITCH_EVT_ENDUSER_NOTIFY);
    }
    return drop;
}

} // namespace

// Returns TRUE when the indication is the filter's own and must not be forwarded. For AT-service
// events that means the prefix with its space is present. For modem-event-service events it means
// the same test, without the eSIM handling.
BOOLEAN OidFilterDeviceServiceEvent(PFILTER_MODULE_CONTEXT Module, PNDIS_STATUS_INDICATION Indication)
{
    if (IsAtEvent(Indication, AT_SERVICE_UUID)) {
        AT_TEXT text;
        // The result is not checked; on failure Text is left zeroed with Length 0, so every search
        // below misses.
        AtIndicationText(Indication, &text);
        BOOLEAN own = AtFindText(text.Bytes, text.Length, "+GTPCTH2M: ", nullptr);
        // The eSIM restriction: marked on the module that carried the event (the module the control
        // device names may already be gone).
        if (AtFindText(text.Bytes, text.Length, "1,2,1", nullptr)) {
            NdisAcquireSpinLock(&Module->PublishLock);
            Module->EsimFlag = 1;
            NdisReleaseSpinLock(&Module->PublishLock);
        } else if (AtFindText(text.Bytes, text.Length, "2,2,0", nullptr)) {
            NdisAcquireSpinLock(&Module->PublishLock);
            bool wasSet = Module->EsimFlag == 1;
            Module->EsimFlag = 0;
            NdisReleaseSpinLock(&Module->PublishLock);
            // Publishes only when the flag was set before, so a repeated "2,2,0" publishes once.
            if (wasSet)
                FilterPublishWorkingMode(Module, WORKING_MODE_RESTRICTED);
        }
        return own;
    }
    return IsAtEvent(Indication, MODEM_EVENT_SERVICE_UUID) && TextHolds(Indication, "+GTPCTH2M: ");
}

BOOLEAN OidIsPocEvent(PNDIS_STATUS_INDICATION Indication)
{
    // An AT-service event whose text holds "+GTPCTPOC: ".
    return IsAtEvent(Indication, AT_SERVICE_UUID) && TextHolds(Indication, "+GTPCTPOC: ");
}

BOOLEAN OidIsPocResponse(PNDIS_STATUS_INDICATION Indication)
{
    // An AT-service answer whose text holds "+GTPCTPOC: ".
    return IsAtResponse(Indication) && TextHolds(Indication, "+GTPCTPOC: ");
}

BOOLEAN CountApduIndications(PFILTER_MODULE_CONTEXT Module, PNDIS_STATUS_INDICATION Indication)
{
    // Non-APDU statuses return TRUE without touching the counter.
    if (Indication->StatusCode != NDIS_STATUS_WWAN_UICC_APDU_INFO)
        return TRUE;
    // Counted here, on the status path, and cleared by the switch worker.
    return InterlockedIncrement(reinterpret_cast<LONG*>(&Module->ApduIndicationCount)) > 12;
}

// The steps run in a fixed order and each can end the call. Own events, own AT answers and
// internal radio answers are consumed. POC traffic is forwarded at once. PocMode filtering comes
// next, then the cache and suppression under MODE_FLAGS_TARGET, then the APDU rewrite or plain
// forwarding.
void OidProcessStatusIndication(PFILTER_MODULE_CONTEXT Module, PNDIS_STATUS_INDICATION Indication)
{
    NDIS_STATUS s = Indication->StatusCode;
    auto r = reinterpret_cast<ULONG64>(Indication->RequestId);

    // The filter's own answers and events never reach the operating system.
    if (s == NDIS_STATUS_WWAN_DEVICE_SERVICE_EVENT && OidFilterDeviceServiceEvent(Module, Indication)) {
        OidDispatchUnsolicitedAt(Module, Indication);
        return;
    }
    // Both the AT service and the request-id range must match; other AT answers fall through to
    // the later steps and can be forwarded.
    if (s == NDIS_STATUS_WWAN_DEVICE_SERVICE_RESPONSE && IsAtResponse(Indication) && r >= FILTER_AT_REQUEST_ID_FIRST &&
        r <= FILTER_AT_REQUEST_ID_LAST) {
        OidHandleAtResponse(Module, Indication);
        return;
    }
    // Only radio-state answers to the two internal requests are consumed; every other radio-state
    // indication goes on.
    if (s == NDIS_STATUS_WWAN_RADIO_STATE && (r == FILTER_SWITCH_RADIO_REQUEST_ID || r == FILTER_REPLAY_RADIO_REQUEST_ID)) {
        OidHandleInternalRadioState(Module, Indication);
        return;
    }
    // Handled before the PocMode and cache steps, so POC events and answers are never suppressed
    // or cached.
    if (OidIsPocEvent(Indication) || OidIsPocResponse(Indication)) {
        NdisFIndicateStatus(Module->FilterHandle, Indication);
        return;
    }
    ULONG poc = ReadULongAcquire(&Module->PocMode);
    if (poc != 0) {
        // PocMode 1 drops unsolicited suppressed statuses and forwards the rest. Any other
        // non-zero value forwards everything. In both cases no caching or APDU rewrite happens.
        if (!(poc == 1 && r == 0 && IsSuppressedIndication(s)))
            NdisFIndicateStatus(Module->FilterHandle, Indication);
        return;
    }
    ULONG flags = ReadULongAcquire(&Module->ModeFlags);
    // The flags must equal MODE_FLAGS_TARGET exactly, not merely contain it.
    if (flags == MODE_FLAGS_TARGET) {
        bool restrictedUnsolicited = ReadULongAcquire(&Module->WorkingMode) == WORKING_MODE_RESTRICTED && r == 0;
        // In restricted mode an unsolicited suppressed status is dropped before it can be cached.
        // Other unsolicited statuses skip FollowAnswer and are cached and forwarded.
        if (restrictedUnsolicited && IsSuppressedIndication(s))
            return;
        if (!restrictedUnsolicited && FollowAnswer(Module, Indication, r))
            return;
        // Called for every status that gets here; OidCacheStore keeps nothing for a status without
        // an entry.
        OidCacheStore(Module, Indication);
    }
    // Tests only the PCIOT bit, so the rewrite also applies when the flags do not equal
    // MODE_FLAGS_TARGET.
    if ((flags & MODE_FLAG_PCIOT) != 0 && s == NDIS_STATUS_WWAN_UICC_APDU_INFO)
        OidRewriteApduResponse(Module, Indication);
    else
        NdisFIndicateStatus(Module->FilterHandle, Indication);
}
