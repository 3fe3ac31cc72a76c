// Short accounts of the MBIM messages between the library and the modem, for diagnosing a connection:
// the kind, the header fields that identify a message, and a few words of its information buffer. A
// word is printed only when the message holds it.
#include "ril_core_handlers_mdm.h"

#include "ril_msg.h"
#include "ril_trace.h"
#include "trace_util.h"

#include "IhvServices/mbim_fragment.h"

#include <algorithm>
#include <stdio.h>

namespace {

// Services by the first field of their UUID.
constexpr uint32_t kBasic = 0xA289CC33;
// A command is matched against a row by this first field after Big_toLE, together with its CID.
constexpr uint32_t kExtensions = 0x3D01DCC5;
constexpr uint32_t kUicc = 0xC2F6588E;

// Words derived from w0 of a UICC channel answer: its status split in two.
constexpr int8_t kStatusHigh = 100;
// Neither code is a word index. Both stand for a part of word 0, and kNone ends a row's word list.
constexpr int8_t kStatusLow = 101;
constexpr int8_t kNone = -1;

// Any matches every message. Many needs word 0 above 1, and Few needs word 0 equal to 0 or 1.
enum class Count : int8_t { Any, Many, Few }; // DEVICE_SLOT_MAPPINGS: w0 above 1, or 0 and 1

// Which accounts use a row.
enum Use : uint8_t { kCommand = 1, kReply = 2, kIndication = 4 };

// One way to print a message. It is picked by kind, service and CID, and the chosen words fill
// format after the CID.
struct ValueLine {
    // A mask of Use bits, so one row can serve commands, replies and indications.
    uint8_t use;
    uint32_t service;
    uint32_t cid;
    Count when;
    const char* format; // after "<account> : "
    // Word indices counted from the start of the information buffer, up to four, ended early by
    // kNone.
    int8_t words[4];
};

// clang-format off
const ValueLine kLines[] = {
    {kCommand, kBasic, 3, Count::Any, "cmd=%01d  val= %01d", {0, kNone}},
    {kCommand, kBasic, 4, Count::Any, "cmd=%01d  val= %01d , %01d", {0, 1, kNone}},
    {kCommand, kBasic, 9, Count::Any, "cmd=%01d  val= %01d , %01x x", {2, 3, kNone}},
    {kCommand, kBasic, 10, Count::Any, "cmd=%01d  val= %01d ", {0, kNone}},
    {kCommand, kBasic, 12, Count::Any, "cmd=%01d  val= %01d  {%01d h, %01x x}", {1, 3, 10, kNone}},
    {kCommand | kReply, kBasic, 21, Count::Any, "cmd=%01d  val= %01d ", {0, kNone}},
    {kCommand, kExtensions, 3, Count::Any, "cmd=%01d  val=  %01d h, %01d", {0, 0, kNone}},
    {kCommand | kReply, kExtensions, 7, Count::Many, "cmd=%01d  val= h %01d, ( %01d, %01d )", {0, 5, 6, kNone}},
    {kCommand | kReply, kExtensions, 7, Count::Few, "cmd=%01d  val= h %01d, %01d ", {0, 3, kNone}},
    {kCommand, kExtensions, 8, Count::Any, "cmd=%01d  val=  %01d", {0, kNone}},
    {kCommand, kExtensions, 10, Count::Any, "cmd=%01d  val=  %01d", {0, kNone}},
    {kCommand, kUicc, 2, Count::Any, "cmd=%01d  val= h %01d,  %01d", {0, 3, kNone}},
    {kCommand, kUicc, 3, Count::Any, "cmd=%01d  val=  %01x, %01x ", {0, 1, kNone}},
    {kCommand | kReply, kUicc, 6, Count::Any, "cmd=%01d  val=  %01x", {0, kNone}},

    {kReply | kIndication, kBasic, 2, Count::Any, "cmd=%01d  val= %01d ", {0, kNone}},
    {kReply | kIndication, kBasic, 3, Count::Any, "cmd=%01d  val= h %01d  %01d ", {0, 1, kNone}},
    {kReply | kIndication, kBasic, 4, Count::Any, "cmd=%01d  val= h %01d , %01d, %01x x", {0, 1, 2, kNone}},
    {kReply | kIndication, kBasic, 9, Count::Any, "cmd=%01d  val= h %01d, %01d , %01x x", {0, 1, 3, kNone}},
    {kReply | kIndication, kBasic, 10, Count::Any, "cmd=%01d  val= h %01d , %01d, %01x x", {0, 1, 2, kNone}},
    {kReply | kIndication, kBasic, 12, Count::Any, "cmd=%01d  val= %01d {%01x x, %01d h}", {1, 3, 8, kNone}},
    {kReply | kIndication, kBasic, 15, Count::Any, "cmd=%01d  val= x {%01x , %01x} , {%01d , %01d }", {1, 2, 3, 5}},
    {kReply | kIndication, kExtensions, 3, Count::Any, "cmd=%01d  val=  %01d ", {0, kNone}},
    {kReply | kIndication, kExtensions, 4, Count::Any, "cmd=%01d  val= h %01d, ( %01d, %01d )", {0, 1, 3, kNone}},
    {kReply | kIndication, kExtensions, 8, Count::Any, "cmd=%01d  val=  %01d, (%01d)", {0, 1, kNone}},
    {kReply, kUicc, 2, Count::Any, "cmd=%01d  val= {x %01x, %01x },  %01d h, %01d", {kStatusHigh, kStatusLow, 1, 2}},
    {kReply, kUicc, 3, Count::Any, "cmd=%01d  val= {x %01x, %01x }", {kStatusHigh, kStatusLow, kNone}},
};
// clang-format on

struct Decoder {
    // Printed as the prefix of every line of the account.
    const char* name;
    uint32_t header;       // where the information buffer starts
    uint32_t header_line;  // the size the header line needs
    uint32_t info_minimum; // the size the information buffer needs to be looked at
    Use use;
};

// Reads the 32-bit word at that byte offset without checking size. Every caller checks
// record->size first.
uint32_t Word(const mdm_cb_param* record, uint32_t at)
{
    return mbim_read_u32(record->buffer, at);
}

// The value line of the first row for the service and CID, when the message holds every word it uses.
void ValueLineOf(const Decoder& decoder, const mdm_cb_param* record, uint32_t service, uint32_t cid)
{
    uint64_t size = record->size;
    // With word 0 = 0x12345678, kStatusHigh gives 0x123400 and kStatusLow gives 0x5678. Any other
    // n reads the word 4 * n bytes into the buffer.
    auto word = [&](int8_t n) -> uint32_t {
        if (n == kStatusHigh)
            return (Word(record, decoder.header) >> 8) & 0xFFFF00;
        if (n == kStatusLow)
            return Word(record, decoder.header) & 0xFFFF;
        return Word(record, decoder.header + 4u * static_cast<uint32_t>(n));
    };
    // Rows are tried in table order and the first that matches wins. The Many row for extensions
    // CID 7 comes before its Few row, but the Count test keeps only one of them.
    for (const ValueLine& line : kLines) {
        if (!(line.use & decoder.use) || line.service != service || line.cid != cid)
            continue;
        // Count rows need word 0, so a buffer without it ends the account with no value line.
        if (line.when != Count::Any) {
            if (size < decoder.header + 4ull)
                return;
            bool many = word(0) > 1;
            if (many != (line.when == Count::Many))
                continue;
        }
        // Status codes count as word 0. For {0, 5, 6} the highest index is 6, so the message needs
        // the header + 28 bytes.
        int n = 0, highest = 0;
        for (; n < 4 && line.words[n] != kNone; ++n)
            highest = std::max(highest, line.words[n] >= kStatusHigh ? 0 : static_cast<int>(line.words[n]));
        // A message too short for the chosen row prints nothing. Later rows are not tried.
        if (decoder.header + 4ull * (highest + 1) > size)
            return;
        uint32_t v[4] = {};
        for (int k = 0; k < n; ++k)
            v[k] = word(line.words[k]);
        // The CID goes first, then the n words, to match the row's format.
        char format[160];
        snprintf(format, sizeof(format), "%s : %s", decoder.name, line.format);
        switch (n) {
        case 1: RIL_TRACE(RIL_MASK_FLOW, format, cid, v[0]); break;
        case 2: RIL_TRACE(RIL_MASK_FLOW, format, cid, v[0], v[1]); break;
        case 3: RIL_TRACE(RIL_MASK_FLOW, format, cid, v[0], v[1], v[2]); break;
        default: RIL_TRACE(RIL_MASK_FLOW, format, cid, v[0], v[1], v[2], v[3]); break;
        }
        return;
    }
}

// The header line, the value line (or the empty-buffer line) and the closing line.
void Details(const Decoder& decoder, const mdm_cb_param* record, const char* header_format, bool decode)
{
    uint32_t size = record->size;
    // A record too short for a field reports 0 for it.
    uint32_t cid = size >= MBIM_CID + 4 ? Word(record, MBIM_CID) : 0;
    uint32_t service = size >= MBIM_DEVICE_SERVICE_ID + 4 ? Big_toLE(Word(record, MBIM_DEVICE_SERVICE_ID)) : 0;
    if (size >= decoder.header_line) {
        uint32_t raw = Word(record, MBIM_DEVICE_SERVICE_ID);
        uint32_t tid = Word(record, MBIM_TRANSACTION_ID);
        // Commands show S only for a set. Replies always show S. The indication format takes no
        // flag.
        if (decoder.use == kCommand)
            RIL_TRACE(RIL_MASK_FLOW, header_format, service, raw, cid, Word(record, MBIM_COMMAND_TYPE) != 0 ? 'S' : ' ', tid);
        else if (decoder.use == kReply)
            RIL_TRACE(RIL_MASK_FLOW, header_format, service, raw, cid, 'S', tid);
        else
            RIL_TRACE(RIL_MASK_FLOW, header_format, service, raw, cid, tid);
    }
    // A value line is tried only for the first fragment of a message that reaches info_minimum.
    // Later fragments and short messages get the empty-buffer line. With decode false, nothing is
    // printed here.
    if (size >= decoder.info_minimum && size >= decoder.header_line && Word(record, MBIM_CURRENT_FRAGMENT) == 0) {
        if (decode)
            ValueLineOf(decoder, record, service, cid);
    } else {
        RIL_TRACE(RIL_MASK_FLOW, "%s : cmd=%01d Info buf empty", decoder.name, cid);
    }
    RIL_TRACE(RIL_MASK_FLOW, "%s--  ______________<<   ", decoder.name);
}

// Commands and replies need 44 bytes for the header line and 49 for a value line. Indications need
// 40 and 45.
const Decoder kCommandDecoder = {"trace_cmd_msg_details", MBIM_COMMAND_HEADER_SIZE, 44, 49, kCommand};
const Decoder kReplyDecoder = {"trace_cmd_done_details", MBIM_COMMAND_HEADER_SIZE, 44, 49, kReply};
const Decoder kIndicationDecoder = {"trace_ind_status_details", MBIM_INDICATION_HEADER_SIZE, 40, 45, kIndication};

bool Readable(const mdm_cb_param* record)
{
    return record != nullptr && record->buffer != nullptr;
}

} // namespace

void trace_cmd_msg_details(int, const mdm_cb_param* record)
{
    if (!Readable(record))
        return;
    // Queries carry nothing worth decoding.
    bool set = record->size >= MBIM_COMMAND_TYPE + 4 && Word(record, MBIM_COMMAND_TYPE) != 0;
    Details(kCommandDecoder, record, "trace_cmd_msg_details :  uuid: %1x , uuidr: %x tx cmd= %d  %c txid: %1d ", set);
}

void trace_cmd_done_details(int, const mdm_cb_param* record)
{
    if (Readable(record))
        Details(kReplyDecoder, record, "trace_cmd_done_details :  uuid: %1x , uuidr: %x rx cmd= %d  %c txid: %1d ", true);
}

void trace_ind_status_details(int, const mdm_cb_param* record)
{
    if (Readable(record))
        Details(kIndicationDecoder, record, "trace_ind_status_details :  uuid: %1x , uuidr: %x cmd= %d  F txid: %1d  ", true);
}

// Dispatches on the message type. A record under 4 bytes reads as type 0 and is reported as
// undesired.
void trace_cid_msg_details(int executor, const mdm_cb_param* record)
{
    if (!Readable(record))
        return;
    RIL_TRACE(RIL_MASK_FLOW, "trace_cid_msg_details++  ______________>>    cid msg len: %d", record->size);
    uint32_t type = record->size >= 4 ? Word(record, MBIM_MESSAGE_TYPE) : 0;
    switch (type) {
    case MBIM_OPEN_MSG: RIL_TRACE(RIL_MASK_FLOW, "trace_cid_msg_details : CID: Tx OPEN req"); break;
    case MBIM_CLOSE_MSG: RIL_TRACE(RIL_MASK_FLOW, "trace_cid_msg_details : CID: Tx CLOSE req"); break;
    case MBIM_HOST_ERROR_MSG: RIL_TRACE(RIL_MASK_FLOW, "trace_cid_msg_details : CID: Tx HOST ERROR MSG req"); break;
    case MBIM_OPEN_DONE: RIL_TRACE(RIL_MASK_FLOW, "trace_cid_msg_details : CID: Rx OPEN done"); break;
    case MBIM_CLOSE_DONE: RIL_TRACE(RIL_MASK_FLOW, "trace_cid_msg_details : CID: Rx CLOSE done"); break;
    case 0x80000004: RIL_TRACE(RIL_MASK_FLOW, "trace_cid_msg_details : CID: Rx FUNCTION Error "); break;
    case MBIM_INDICATE_STATUS_MSG:
        RIL_TRACE(RIL_MASK_FLOW, "trace_cid_msg_details : CID: Rx Notif");
        trace_ind_status_details(executor, record);
        break;
    case MBIM_COMMAND_MSG: trace_cmd_msg_details(executor, record); break;
    case MBIM_COMMAND_DONE: trace_cmd_done_details(executor, record); break;
    default: RIL_TRACE(RIL_MASK_FLOW, "trace_cid_msg_details : undesired msg ty: %d", type); break;
    }
    RIL_TRACE(RIL_MASK_FLOW, "trace_cid_msg_details--  ______________<<   ");
}
