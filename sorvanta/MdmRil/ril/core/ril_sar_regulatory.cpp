// The platform's regulatory mode: the MCC of the home provider or of the registered network is looked
// up in the region table "RegionMappingTable.xml" (in the hosting process's current directory) and the
// matching mode (FCC, CE, ISED) is given to the device-mode driver; once no SIM slot is active the mode
// goes back to FCC. Runs on the RIL worker.
//
// The table is outside input: every line is parsed within its own length, tokens are cut to their
// buffer and a line never stores more items than the caller's array holds.
#include "ril_core_handlers_mdm.h"
#include "ril_sar.h"

#include "mbimcore_db.h"
#include "ril_trace.h"

#include "IhvServices/mbim_fragment.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Size, in characters, of both the wide line read by fgetws and its narrow conversion; fgetws
// stops one short to leave room for the terminator, so a longer table line arrives in pieces of at
// most 511 characters, each parsed on its own.
constexpr size_t kLineChars = 512;
// Byte offsets in the REGISTER_STATE information given to sar_process_nw: the register state at 4,
// then the ProviderId's offset and size fields at 20 and 24, each a 32-bit value.
constexpr uint32_t kRegisterStateAt = 4;
constexpr uint32_t kProviderIdOffsetAt = 20;
constexpr uint32_t kProviderIdSizeAt = 24;
// The ProviderId follows the 52-byte fixed part of the extension-2 REGISTER_STATE layout.
constexpr uint32_t kProviderIdMinOffset = 52;
// An MCC is the first three characters of a PLMN; a ProviderId holds them as three UTF-16 units,
// so six bytes.
constexpr uint32_t kMccChars = 3;
// Slot states that count as an active SIM for sar_process_sm; every other state counts as
// inactive.
constexpr uint32_t kSlotActive = 5;
constexpr uint32_t kSlotActiveEsim = 7;

// Substring match, not equality: a token such as mccmnc is also taken as a name, while ModeOf and
// the reader later look for the exact names Regulatory and mcc.
bool IsRecognisedName(const char* token)
{
    return strstr(token, "mcc") != nullptr || strstr(token, "Regulatory") != nullptr ||
           strstr(token, "Country") != nullptr;
}

bool IsActiveSlot(uint32_t state)
{
    return state == kSlotActive || state == kSlotActiveEsim;
}

// Casts to unsigned char first, because isspace is undefined for negative values other than EOF,
// and bytes above 0x7F are negative in a signed char.
bool IsSpace(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// The line walk of parse_line: tokens, items and the counts the acceptance rule looks at.
struct LineParser {
    // The caller's array; stored indexes the next free item. A value is written only after its own
    // name was taken, and a name is taken only while stored < capacity, so a value never lands
    // past the array.
    line_tag_val* items;
    uint32_t capacity;
    // One byte more than SAR_TOKEN_CHARS for the terminator; Append drops characters past that
    // length, so a longer token is cut rather than overflowing.
    char token[SAR_TOKEN_CHARS + 1] = {};
    size_t tokenLength = 0;
    // collecting means a character was appended since the last EndToken, so whitespace only ends a
    // token that has begun; expectValue means a recognised name was just stored and the next token
    // becomes its value.
    bool collecting = false;
    bool expectValue = false;
    // The counts the acceptance rule reads: names and values stored, items completed, equals signs
    // and quote characters seen on the line.
    uint32_t names = 0, values = 0, stored = 0, equals = 0, quotes = 0;

    void Append(char c)
    {
        if (tokenLength < SAR_TOKEN_CHARS)
            token[tokenLength++] = c;
        collecting = true;
    }

    // Called at a quote or at whitespace after a token. A quote ends the token even when it is
    // empty, so in mcc="310" the opening quote ends the name and the closing quote ends the value.
    void EndToken()
    {
        token[tokenLength] = '\0';
        // The value goes into the same item as its name, and only then does stored move on; a
        // token that is neither a value nor a recognised name is dropped.
        if (expectValue) {
            line_tag_val& item = items[stored];
            memcpy(item.value, token, tokenLength + 1);
            // Both lengths count the terminator, e.g. the value 310 gets value_len 4.
            item.value_len = static_cast<uint32_t>(tokenLength + 1);
            ++values;
            ++stored;
            expectValue = false;
        } else if (IsRecognisedName(token) && stored < capacity) {
            // A name beyond the caller's items is dropped with the value that follows it.
            line_tag_val& item = items[stored];
            memcpy(item.name, token, tokenLength + 1);
            item.name_len = static_cast<uint32_t>(tokenLength + 1);
            ++names;
            expectValue = true;
        }
        tokenLength = 0;
        collecting = false;
    }

    // Accepted when any single count is two or three, or the quotes total four or six. For <Entry
    // mcc="310" Regulatory="FCC" Country="US"/> there are three names, values, items and equals
    // and six quotes; Entry itself is dropped as unrecognised.
    bool Accepted() const
    {
        auto twoOrThree = [](uint32_t n) { return n == 2 || n == 3; };
        return twoOrThree(names) || twoOrThree(values) || twoOrThree(stored) || twoOrThree(equals) || quotes == 6 ||
               quotes == 4;
    }
};

// The mode of an accepted line's items.
uint32_t ModeOf(const line_tag_val* items, uint32_t count)
{
    // Walks the items in order; the first one with an empty name or value marks the end of what
    // was stored. Only an item named exactly Regulatory decides, and its first occurrence wins.
    for (uint32_t k = 0; k < count; ++k) {
        if (items[k].name[0] == '\0' || items[k].value[0] == '\0')
            return SAR_REGULATORY_FCC;
        if (strcmp(items[k].name, "Regulatory") != 0)
            continue;
        if (strcmp(items[k].value, "FCC") == 0)
            return SAR_REGULATORY_FCC;
        if (strcmp(items[k].value, "ISED") == 0)
            return SAR_REGULATORY_ISED;
        if (strcmp(items[k].value, "CE") == 0)
            return SAR_REGULATORY_CE;
        // The comparisons are exact, so a value such as fcc in lower case also falls back to FCC.
        RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_set_regulatory_info :  Default FCC Regulatory mode will be set");
        return SAR_REGULATORY_FCC;
    }
    RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_set_regulatory_info :  No custom sar mode in storage");
    return SAR_REGULATORY_FCC;
}

// Looks the MCC up and gives the platform its mode when needed. *settled: the platform holds the mode
// now (it took it, or no call was needed).
bool SetRegulatoryInfo(const char* mcc, uint32_t mcc_length, bool* settled)
{
    *settled = false;
    // Returns false only for a missing MCC; every other path returns true, and whether the
    // platform took the mode is told only through *settled.
    if (mcc == nullptr || mcc_length == 0) {
        RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_set_regulatory_info--  ______________<<   Mcc info received invalid");
        return false;
    }
    line_tag_val items[SAR_LINE_ITEMS] = {};
    // A table that cannot be opened, or has no matching line, gives FCC. When the read succeeds,
    // items still hold the matched line, which ModeOf reads.
    uint32_t mode = mbim_sar_read_regulatory_info(mcc, mcc_length, items, SAR_LINE_ITEMS)
                        ? ModeOf(items, SAR_LINE_ITEMS)
                        : static_cast<uint32_t>(SAR_REGULATORY_FCC);
    // The driver is not called again when the mode it already holds is the one found.
    if (g_MbimCoreDb.regulatory_mode_set && mode == g_MbimCoreDb.regulatory_mode) {
        *settled = true;
        return true;
    }
    // The stored mode changes only when the driver accepts it, so after a failure the previous
    // mode and regulatory_mode_set stay as they were.
    if (mbim_sar_set_regulatory_mode(mode)) {
        RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_set_regulatory_info : SAR reg mode change needed, prev: %d, going to be set: %d",
                  g_MbimCoreDb.regulatory_mode, mode);
        g_MbimCoreDb.regulatory_mode = mode;
        g_MbimCoreDb.regulatory_mode_set = 1;
        *settled = true;
    } else {
        RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_set_regulatory_info : SAR reg mode change needed, prev: %d, But could Not set new mode: %d",
                  g_MbimCoreDb.regulatory_mode, mode);
    }
    return true;
}

} // namespace

// Accepts one self-closing tag: optional whitespace, '<', then tokens until '/>'. Every read is
// bounded by length and stops at a NUL, and a line without '/>' returns false even when items were
// filled.
bool parse_line(const char* line, size_t length, line_tag_val* items, uint32_t count)
{
    if (line == nullptr || length == 0 || items == nullptr || count == 0)
        return false;
    size_t i = 0;
    while (i < length && line[i] != '\0' && IsSpace(line[i]))
        ++i;
    if (i >= length || line[i] != '<') {
        RIL_TRACE(RIL_MASK_FLOW, "parse_line : Start tag not found");
        return false;
    }
    ++i;
    while (i < length && line[i] != '\0' && IsSpace(line[i]))
        ++i;
    LineParser parser{items, count};
    for (; i < length && line[i] != '\0'; ++i) {
        char c = line[i];
        // The i + 1 < length test keeps the look-ahead inside the line; the verdict is taken at
        // the first '/>', so anything after it is ignored.
        if (c == '/' && i + 1 < length && line[i + 1] == '>') {
            bool accepted = parser.Accepted();
            if (accepted)
                RIL_TRACE(RIL_MASK_FLOW, "parse_line : Line Parsing complete with line_tag_max_index = %d", parser.stored);
            else
                RIL_TRACE(RIL_MASK_FLOW, "parse_line : Line Parsing incomplete with line_tag_max_index = %d", parser.stored);
            return accepted;
        }
        if (c == '"') {
            ++parser.quotes;
            parser.EndToken();
        } else if (IsSpace(c)) {
            if (parser.collecting)
                parser.EndToken();
        } else if (c == '=') {
            ++parser.equals;
        } else {
            parser.Append(c);
        }
    }
    return false;
}

// Opens and reads the table from its start on every call and returns true at the first accepted
// line whose mcc item matches, leaving that line's items in the caller's array.
bool mbim_sar_read_regulatory_info(const char* mcc, uint32_t mcc_length, line_tag_val* items, uint32_t count)
{
    if (mcc == nullptr || mcc_length == 0 || items == nullptr || count == 0) {
        RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_read_regulatory_info : invalid arguments");
        return false;
    }
    FILE* file = _wfopen(SAR_REGION_FILE, u"rt");
    if (file == nullptr) {
        RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_read_regulatory_info : NULL FP, unable to open input file RegionMappingTable.xml");
        return false;
    }
    char16_t wide[kLineChars];
    char line[kLineChars];
    while (fgetws(wide, static_cast<int>(kLineChars), file) != nullptr) {
        size_t converted = 0;
        // With _TRUNCATE a wide line too long for the narrow buffer is cut and STRUNCATE still
        // lets it through; converted counts the terminating NUL, at which parse_line stops.
        errno_t error = wcstombs_s(&converted, line, sizeof(line), wide, _TRUNCATE);
        if ((error != 0 && error != STRUNCATE) || converted == 0)
            continue;
        // A candidate line names all three attributes and is not an XML comment; testing the raw
        // text first keeps headers and other elements away from parse_line.
        if (strstr(line, "mcc") == nullptr || strstr(line, "Regulatory") == nullptr || strstr(line, "Country") == nullptr ||
            strstr(line, "!--") != nullptr) {
            RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_read_regulatory_info :  Continue Line will be skipped: %s ", line);
            continue;
        }
        // Zeroing before each parse stops items of an earlier line from surviving past this line's
        // last stored item, which ModeOf and the loop below detect by an empty name.
        memset(items, 0, sizeof(*items) * count);
        if (!parse_line(line, converted, items, count)) {
            RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_read_regulatory_info :  Parsing Line Failed for line %s", line);
            continue;
        }
        // Only the first mcc item is compared, as a prefix test over at most three characters, so
        // for the MCC 310 a value 3101 also matches.
        for (uint32_t k = 0; k < count; ++k) {
            if (items[k].name[0] == '\0' || items[k].value[0] == '\0')
                break;
            if (strcmp(items[k].name, "mcc") != 0)
                continue;
            if (strncmp(items[k].value, mcc, mcc_length < kMccChars ? mcc_length : kMccChars) == 0) {
                fclose(file);
                return true;
            }
            break;
        }
    }
    fclose(file);
    return false;
}

bool mbim_sar_set_regulatory_info(const char* mcc, uint32_t mcc_length)
{
    bool settled = false;
    return SetRegulatoryInfo(mcc, mcc_length, &settled);
}

int mbim_sar_set_regulatory_mode(uint32_t mode)
{
    int result = mbim_sar_client().set_regulatory_mode(mode);
    // Only a driver result of exactly 1 counts as success; any other result is traced and reported
    // as 0.
    if (result == 1)
        return 1;
    RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_set_regulatory_mode--  ______________<<   CCDSetRegulatoryMode Failed to set reg mode %d CCD_Failure = %d",
              mode, result);
    return 0;
}

// Its first three characters become the MCC, and the table is consulted only when no mode is set
// yet or the MCC differs from the stored one.
void sar_do_regulatorymode_checkandhandle(const char* plmn)
{
    if (plmn == nullptr || plmn[0] == '\0') {
        RIL_TRACE(RIL_MASK_FLOW, "sar_do_regulatorymode_checkandhandle : Sar regulatory mode will not be set, as there is no PLMN yet");
        return;
    }
    // Sized like the stored MCC and zero-filled, so the comparison and the copy below cover the
    // whole stored field.
    char mcc[sizeof(g_MbimCoreDb.mcc)] = {};
    for (uint32_t k = 0; k < kMccChars && plmn[k] != '\0'; ++k)
        mcc[k] = plmn[k];
    if (g_MbimCoreDb.regulatory_mode_set && strncmp(mcc, g_MbimCoreDb.mcc, sizeof(mcc)) == 0) {
        RIL_TRACE(RIL_MASK_FLOW, "sar_do_regulatorymode_checkandhandle : No change in mcc so wont set regulatory mode (previously set)again");
        return;
    }
    bool settled = false;
    // Given three characters even when the PLMN was shorter; the unused ones are NULs from the
    // zero fill.
    SetRegulatoryInfo(mcc, kMccChars, &settled);
    // Kept only once the platform holds the mode, so that a set that failed is tried again.
    if (settled) {
        memcpy(g_MbimCoreDb.mcc, mcc, sizeof(mcc));
        g_MbimCoreDb.mcc_len = 7;
    }
}

// Takes the low byte of each of the first three UTF-16LE units, e.g. bytes 33 00 31 00 30 00 give
// 310; the caller must supply six readable bytes and a buffer already terminated after three
// characters.
uint32_t get_mcc_from_providerid(char* mcc, const uint8_t* provider_id)
{
    for (uint32_t k = 0; k < kMccChars; ++k)
        mcc[k] = static_cast<char>(provider_id[2 * k]);
    return kMccChars;
}

void sar_process_nw(const uint8_t* info, uint32_t length)
{
    // The state field needs a length of at least 8.
    if (info == nullptr || length < kRegisterStateAt + 4) {
        RIL_TRACE(RIL_MASK_FLOW, "sar_process_nw--  ______________<<    register state not ready");
        return;
    }
    uint32_t state = mbim_read_u32(info, kRegisterStateAt);
    // Only register states 3, 4 and 5 go on to the MCC lookup; every other state is ignored.
    if (state != 3 && state != 4 && state != 5) {
        RIL_TRACE(RIL_MASK_FLOW, "sar_process_nw--  ______________<<    register state not ready");
        return;
    }
    // The offset and size fields are read only when the buffer reaches 28 bytes; otherwise both
    // stay 0 and the check below rejects the buffer. Holding them in 64 bits keeps offset + 6 from
    // wrapping.
    uint64_t offset = length >= kProviderIdSizeAt + 4 ? mbim_read_u32(info, kProviderIdOffsetAt) : 0;
    uint64_t size = length >= kProviderIdSizeAt + 4 ? mbim_read_u32(info, kProviderIdSizeAt) : 0;
    // The three units must lie inside the buffer: with length 60, offset 52 passes (52 + 6 = 58)
    // and offset 56 fails (62 > 60).
    if (offset == 0 || size == 0 || offset < kProviderIdMinOffset || size < 2 * kMccChars ||
        offset + 2 * kMccChars > length) {
        RIL_TRACE(RIL_MASK_FLOW, "sar_process_nw--  ______________<<   invaild providerid params");
        return;
    }
    char mcc[kMccChars + 1] = {};
    get_mcc_from_providerid(mcc, info + offset);
    sar_do_regulatorymode_checkandhandle(mcc);
}

// Once a mode was set, FCC is restored only when neither this slot's new state nor the other
// slot's state is active; any slot number other than 0 is paired with slot 0.
void sar_process_sm(uint32_t state, uint32_t slot)
{
    if (!g_MbimCoreDb.regulatory_mode_set) {
        RIL_TRACE(RIL_MASK_FLOW, "sar_process_sm--  ______________<<   Sar regulatory mode wasnt set so far");
        return;
    }
    if (IsActiveSlot(state))
        return;
    uint32_t other = slot == 0 ? 1 : 0;
    if (IsActiveSlot(sim_slot_info[other].slot_state))
        return;
    mbim_sar_update_regulatory_info_sm();
}

bool mbim_sar_update_regulatory_info_sm(void)
{
    // Always returns true. Only a set, non-FCC mode is changed; if the driver refuses FCC the
    // stored mode and MCC stay, and regulatory_mode_set remains set either way.
    if (g_MbimCoreDb.regulatory_mode_set && g_MbimCoreDb.regulatory_mode != SAR_REGULATORY_FCC) {
        if (mbim_sar_set_regulatory_mode(SAR_REGULATORY_FCC)) {
            g_MbimCoreDb.regulatory_mode = SAR_REGULATORY_FCC;
            // The network that comes back next is looked up again, even the same one.
            g_MbimCoreDb.mcc[0] = '\0';
        }
        return true;
    }
    RIL_TRACE(RIL_MASK_FLOW, "mbim_sar_update_regulatory_info_sm--  ______________<<   no change needed");
    return true;
}
