// The MBIM describer: names from the standard's services and the system's vendor services, every field
// read with ReadU32 (0 past the end) so that short or lying bytes still give a line.
#include "sim/mbim/describe.h"

#include <wwan_guids.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace sim::mbim
{
namespace
{

struct CidNameEntry {
    uint32_t cid;
    const char* name;
};

struct ServiceEntry {
    Uuid uuid;
    const char* name;
    std::initializer_list<CidNameEntry> cids;
};

// Built once, on the first call, and shared by FindService, which gives ServiceName and CidName
// their names; a service with an empty CID list prints every CID as its number.
const std::initializer_list<ServiceEntry>& Services()
{
    static const std::initializer_list<ServiceEntry> services = {
        {Uuid::FromGuid(MBIM_BASIC_CONNECT_SERVICE),
         "BASIC_CONNECT",
         {{1, "DEVICE_CAPS"},
          {2, "SUBSCRIBER_READY_STATUS"},
          {3, "RADIO_STATE"},
          {4, "PIN"},
          {5, "PIN_LIST"},
          {6, "HOME_PROVIDER"},
          {7, "PREFERRED_PROVIDERS"},
          {8, "VISIBLE_PROVIDERS"},
          {9, "REGISTER_STATE"},
          {10, "PACKET_SERVICE"},
          {11, "SIGNAL_STATE"},
          {12, "CONNECT"},
          {13, "PROVISIONED_CONTEXTS"},
          {14, "SERVICE_ACTIVATION"},
          {15, "IP_CONFIGURATION"},
          {16, "DEVICE_SERVICES"},
          {19, "DEVICE_SERVICE_SUBSCRIBE_LIST"},
          {20, "PACKET_STATISTICS"},
          {21, "NETWORK_IDLE_HINT"},
          {22, "EMERGENCY_MODE"},
          {23, "IP_PACKET_FILTERS"},
          {24, "MULTICARRIER_PROVIDERS"}}},
        {Uuid::FromGuid(MBIM_BASIC_CONNECT_EXT_SERVICE),
         "MS_BASIC_CONNECT_EXTENSIONS",
         {{1, "PROVISIONED_CONTEXT_V2"},
          {2, "NETWORK_BLACKLIST"},
          {3, "LTE_ATTACH_CONFIG"},
          {4, "LTE_ATTACH_STATUS"},
          {5, "SYS_CAPS"},
          {6, "DEVICE_CAPS_V2"},
          {7, "DEVICE_SLOT_MAPPING"},
          {8, "SLOT_INFO_STATUS"},
          {9, "PCO"},
          {10, "DEVICE_RESET"},
          {11, "BASE_STATIONS_INFO"},
          {12, "LOCATION_INFO_STATUS"},
          {15, "VERSION"}}},
        {Uuid::FromGuid(MBIM_UICC_LOW_LEVEL_SERVICE),
         "MS_UICC_LOW_LEVEL_ACCESS",
         {{1, "ATR"}, {2, "OPEN_CHANNEL"}, {3, "CLOSE_CHANNEL"}, {4, "APDU"}, {5, "TERMINAL_CAPABILITY"}, {6, "RESET"}}},
        {Uuid::FromGuid(MBIM_HOST_SHUTDOWN_SERVICE), "MS_HOST_SHUTDOWN", {{1, "NOTIFY"}, {2, "PRESHUTDOWN"}}},
        {Uuid::FromGuid(MBIM_COM_PLUG_SERVICE), "COM_FUNCTION_PLUG", {}},
        {Uuid::FromGuid(MBIM_COM_PERSIST_SERVICE), "COM_FUNCTION_PERSIST", {}},
        {Uuid::FromGuid(MBIM_REVAD_5G_TOOLS_SERVICE), "REVAD_5G_TOOLS", {{4, "SAR_PROFILE"}}},
        {Uuid::FromGuid(MBIM_REVAD_OEM_CUST_SERVICE),
         "REVAD_OEM_CUST",
         {{1, "ESIM"}, {2, "MULTISIM"}, {3, "DEVICEMODE"}, {50, "BASE_STATIONS"}}},
        {Uuid::FromGuid(MBIM_MODEM_VENDOR_SERVICE), "MODEM_VENDOR", {}},
        {Uuid::FromGuid(AT_SERVICE_UUID), "AT", {{1, "AT_COMMAND"}}},
        {Uuid::FromGuid(MODEM_EVENT_SERVICE_UUID), "MODEM_EVENT", {{1, "EVENT"}}},
    };
    return services;
}

// Linear search with the first match winning; nullptr for an unknown UUID, which ServiceName turns
// into the UUID's text and CidName into the bare number.
const ServiceEntry* FindService(const Uuid& service)
{
    for (const ServiceEntry& entry : Services())
        if (entry.uuid == service)
            return &entry;
    return nullptr;
}

// Formats one 32-bit value. The 32-character buffer holds the longest result used here, e.g.
// "status 0x%X" with 0xFFFFFFFF gives "status 0xFFFFFFFF", 17 characters.
std::string Number(const char* format, uint32_t value)
{
    char text[32];
    snprintf(text, sizeof text, format, value);
    return text;
}

// Transaction ids: small ones (the host's sequence) in decimal, the bridge's from the top in hex.
std::string Id(uint32_t id)
{
    // For example, 7 prints as "7" and 0x10000005 as "0x10000005".
    return Number(id >= 0x10000000u ? "0x%08X" : "%u", id);
}

Uuid ReadUuid(View bytes, size_t offset)
{
    Uuid uuid;
    // Checking offset <= size before subtracting keeps size - offset from wrapping. When the 16
    // bytes do not fit, the default Uuid comes back, so a truncated message still gets a service
    // name or UUID text.
    if (offset <= bytes.size() && bytes.size() - offset >= uuid.bytes.size())
        std::copy(bytes.begin() + ptrdiff_t(offset), bytes.begin() + ptrdiff_t(offset + uuid.bytes.size()),
                  uuid.bytes.begin());
    return uuid;
}

// The AT text of the message, escaped, at most 60 characters of it; empty for other services.
std::string EscapedAtText(View message)
{
    std::optional<std::string> text = AtTextOf(message);
    // An empty text gives no quoted part at all, so Describe adds nothing after the line.
    if (!text || text->empty())
        return {};
    constexpr size_t kShown = 60;
    std::string escaped = " \"";
    // Only the first 60 characters of the source are escaped. CR and LF become \r and \n, and
    // printable ASCII other than quote and backslash passes through. Anything else becomes \xNN,
    // so a quote becomes \x22 and a byte 0x01 becomes \x01. The escaped output can therefore run
    // longer than 60 characters.
    for (size_t i = 0; i < text->size() && i < kShown; ++i) {
        const uint8_t c = uint8_t((*text)[i]);
        if (c == '\r')
            escaped += "\\r";
        else if (c == '\n')
            escaped += "\\n";
        else if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
            escaped += char(c);
        else
            escaped += Number("\\x%02X", c);
    }
    // The "..." after the closing quote marks that the source had more than 60 characters.
    escaped += text->size() > kShown ? "\"..." : "\"";
    return escaped;
}

} // namespace

const char* RoadName(Road road)
{
    switch (road) {
    case Road::HostToModem:
        return "host -> modem";
    case Road::HostToLibrary:
        return "host -> library";
    case Road::HostToMiniport:
        return "host -> miniport";
    case Road::LibraryToModem:
        return "library -> modem";
    case Road::LibraryToHost:
        return "library -> host";
    case Road::ModemToHost:
        return "modem -> host";
    case Road::ModemToLibrary:
        return "modem -> library";
    case Road::ModemToLibraryCopy:
        return "modem -> library copy";
    case Road::MiniportToHost:
        return "miniport -> host";
    }
    // Reached only for a value outside the enumerators, e.g. a Road cast from an integer.
    return "?";
}

std::string TypeName(uint32_t type)
{
    switch (type) {
    case kOpen:
        return "OPEN";
    case kClose:
        return "CLOSE";
    case kCommand:
        return "COMMAND";
    case kHostError:
        return "HOST_ERROR";
    case kOpenDone:
        return "OPEN_DONE";
    case kCloseDone:
        return "CLOSE_DONE";
    case kCommandDone:
        return "COMMAND_DONE";
    case kFunctionError:
        return "FUNCTION_ERROR";
    case kIndicateStatus:
        return "INDICATE_STATUS";
    default:
        return Number("TYPE 0x%X", type);
    }
}

std::string ServiceName(const Uuid& service)
{
    if (const ServiceEntry* entry = FindService(service))
        return entry->name;
    const auto& b = service.bytes;
    char text[40];
    // An unknown service prints its 16 bytes in stored order, grouped 4-2-2-2-6, without the byte
    // swap that GuidLayout performs.
    snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::string CidName(const Uuid& service, uint32_t cid)
{
    if (const ServiceEntry* entry = FindService(service))
        for (const CidNameEntry& known : entry->cids)
            if (known.cid == cid)
                return known.name;
    // A known service with an unlisted CID also falls back to the number.
    return Number("%u", cid);
}

std::string StatusName(uint32_t status)
{
    // The status value is the index, so the order here must follow the numbering: 0 is SUCCESS and
    // 23 is WRITE_FAILURE. Status 24 and above print as hex, e.g. "status 0x18".
    static const char* const names[] = {
        "SUCCESS",           "BUSY",
        "FAILURE",           "SIM_NOT_INSERTED",
        "BAD_SIM",           "PIN_REQUIRED",
        "PIN_DISABLED",      "NOT_REGISTERED",
        "PROVIDERS_NOT_FOUND", "NO_DEVICE_SUPPORT",
        "PROVIDER_NOT_VISIBLE", "DATA_CLASS_NOT_AVAILABLE",
        "PACKET_SERVICE_DETACHED", "MAX_ACTIVATED_CONTEXTS",
        "NOT_INITIALIZED",   "VOICE_CALL_IN_PROGRESS",
        "CONTEXT_NOT_ACTIVATED", "SERVICE_NOT_ACTIVATED",
        "INVALID_ACCESS_STRING", "INVALID_USER_NAME_PWD",
        "RADIO_POWER_OFF",   "INVALID_PARAMETERS",
        "READ_FAILURE",      "WRITE_FAILURE",
    };
    if (status < std::size(names))
        return names[status];
    return Number("status 0x%X", status);
}

std::string ErrorName(uint32_t error)
{
    // Slot 0 is empty, so error 0 prints as "error 0x0", just like any value of 9 or more.
    static const char* const names[] = {
        nullptr,          "TIMEOUT_FRAGMENT", "FRAGMENT_OUT_OF_SEQUENCE", "LENGTH_MISMATCH",
        "DUPLICATED_TID", "NOT_OPENED",       "UNKNOWN",                  "CANCEL",
        "MAX_TRANSFER",
    };
    if (error < std::size(names) && names[error] != nullptr)
        return names[error];
    return Number("error 0x%X", error);
}

std::optional<std::string> AtTextOf(View message)
{
    const uint32_t type = ReadU32(message, 0);
    if (type != kCommand && type != kCommandDone && type != kIndicateStatus)
        return std::nullopt;
    const Uuid service = ReadUuid(message, kServiceOffset);
    if (!(service == Uuid::FromGuid(AT_SERVICE_UUID)) && !(service == Uuid::FromGuid(MODEM_EVENT_SERVICE_UUID)))
        return std::nullopt;
    // Indications and commands or answers keep their information, and its length field, at
    // different offsets.
    const size_t at = type == kIndicateStatus ? kIndicateInfo : kCommandInfo;
    const uint32_t length = ReadU32(message, type == kIndicateStatus ? kIndicateInfoLength : kCommandInfoLength);
    // An information offset past the bytes still counts as an AT message, so the result is an
    // empty text rather than nothing.
    if (at >= message.size())
        return std::string();
    // The stated length is clamped to the bytes present. For example, a length of 100 with only 10
    // bytes after `at` yields 10 characters.
    const View text = message.subspan(at, std::min<size_t>(length, message.size() - at));
    return std::string(text.begin(), text.end());
}

bool IsContinuation(View message)
{
    // ReadU32 returns 0 past the end, so bytes too short to hold CurrentFragment count as a first
    // fragment.
    return IsFragmented(ReadU32(message, 0)) && ReadU32(message, 16) > 0;
}

std::string Describe(View message, const Crossing& crossing)
{
    std::string line = RoadName(crossing.road);
    if (message.size() < kHeaderSize)
        return line + Number(" %u bytes, no MBIM header", uint32_t(message.size()));
    const uint32_t type = ReadU32(message, 0);
    line += " " + TypeName(type);
    // A count given by the crossing overrides the header's TotalFragments, e.g. for a message
    // described after reassembly, whose header says 1.
    const uint32_t total = crossing.fragments != 0 ? crossing.fragments : ReadU32(message, 12);
    if (IsContinuation(message))
        return line + " tid " + Id(ReadU32(message, 8)) +
               Number(", fragment %u", ReadU32(message, 16)) + Number(" of %u", ReadU32(message, 12));

    const bool service = type == kCommand || type == kCommandDone || type == kIndicateStatus;
    std::string text;
    if (service) {
        if (message.size() < kCidOffset + 4)
            line += " (short)";
        const Uuid uuid = ReadUuid(message, kServiceOffset);
        line += " " + ServiceName(uuid) + "/" + CidName(uuid, ReadU32(message, kCidOffset));
        text = EscapedAtText(message);
    }
    if (type == kCommand)
        line += ReadU32(message, kCommandTypeOffset) == kSet ? " set" : " query";
    line += " tid " + Id(ReadU32(message, 8));
    // The moved id is shown only when it differs from the id in the bytes.
    if (crossing.movedId && *crossing.movedId != ReadU32(message, 8))
        line += " (moved to " + Id(*crossing.movedId) + ")";
    if (type == kCommandDone)
        line += " " + StatusName(ReadU32(message, kCommandDoneStatus));
    else if (type == kOpenDone || type == kCloseDone)
        line += " " + StatusName(ReadU32(message, kDoneStatus));
    else if (type == kHostError || type == kFunctionError)
        line += " " + ErrorName(ReadU32(message, kErrorStatus));
    else if (type == kOpen)
        line += Number(" max transfer %u", ReadU32(message, kOpenMaxControlTransfer));
    if (crossing.route)
        line += Number(" route %u", *crossing.route);
    // The fragment count is shown only for the types that fragment, and only when there is more
    // than one fragment.
    if (service && total > 1)
        line += Number(", %u fragments", total);
    return line + text;
}

} // namespace sim::mbim
