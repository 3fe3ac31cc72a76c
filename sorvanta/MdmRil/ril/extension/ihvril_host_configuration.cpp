// The APN override reader. Values are taken by position and checked against the record's limits
// before anything is written, so that a hostile file can neither write past the 3,820-byte record nor
// reuse a value of an earlier attribute.
#include "ihvril_host_configuration.h"

#include "memutil.h"
#include "ril_trace.h"

#include <string.h>

#include <algorithm>
#include <string>

namespace {

// Context fields.
constexpr uint32_t kIpType = 0;
// Byte offsets inside one context: roaming, source, compression and auth protocol are 32-bit
// values, while access string, user name and password are 8-byte pairs of offset then size, filled
// by PlaceString and read back by the writer's text lambda.
constexpr uint32_t kRoaming = 4;
constexpr uint32_t kSource = 8;
constexpr uint32_t kAccessString = 12;
constexpr uint32_t kUserName = 20;
constexpr uint32_t kPassword = 28;
constexpr uint32_t kCompression = 36;
constexpr uint32_t kAuthProtocol = 40;

// The record's head.
constexpr uint32_t kElementCount = 0;
// The head's pairs start at byte 4, one 8-byte offset and size pair per context, so context i's
// pair sits at 4 + 8i: 4, 12 and 20.
constexpr uint32_t kPairs = 4;
constexpr uint32_t kContexts = 3;

// memcpy allows positions that are not 4-aligned; values are kept in host byte order.
void Put32(uint8_t* buffer, uint32_t position, uint32_t value)
{
    memcpy(buffer + position, &value, sizeof(value));
}

uint32_t Get32(const uint8_t* buffer, uint32_t position)
{
    uint32_t value;
    memcpy(&value, buffer + position, sizeof(value));
    return value;
}

// Rounds up to a multiple of four, e.g. 6 gives 8 and 8 stays 8, so each string starts 4-aligned
// relative to the context.
uint32_t RoundUp4(uint32_t value)
{
    return (value + 3u) & ~3u;
}

struct Named {
    const char16_t* text;
    uint32_t value;
};

// The XML spellings and the numbers stored for them; matching is exact and case-sensitive.
constexpr Named kIpTypes[] = {{u"IPV4", 1}, {u"IPV6", 2}, {u"IPV4V6", 3}, {u"IPV4andV6", 4}};
constexpr Named kSources[] = {{u"Admin", 0}, {u"User", 1}, {u"Operator", 2}, {u"Modem", 3}, {u"Device", 4}};
constexpr Named kAuthProtocols[] = {{u"PAP", 1}, {u"CHAP", 2}, {u"MSCHAPV2", 3}};

// On no match *value is left as it was and false is returned; callers either fail or preset the
// value.
bool Lookup(const Named* table, size_t count, const std::u16string& text, uint32_t* value)
{
    for (size_t i = 0; i < count; ++i)
        if (text == table[i].text) {
            *value = table[i].value;
            return true;
        }
    return false;
}

// Takes the count from the array type, so a table cannot be passed with a wrong length.
template <size_t N>
bool Lookup(const Named (&table)[N], const std::u16string& text, uint32_t* value)
{
    return Lookup(table, N, text, value);
}

// The first entry with the value wins; an unknown value gives the fallback text.
const char16_t* NameOf(const Named* table, size_t count, uint32_t value, const char16_t* otherwise)
{
    for (size_t i = 0; i < count; ++i)
        if (table[i].value == value)
            return table[i].text;
    return otherwise;
}

// A null pointer from the reader becomes an empty string.
std::u16string Terminated(LPCWSTR text)
{
    return text != nullptr ? std::u16string(text) : std::u16string();
}

// The current node's value; false (traced) when the reader fails.
bool ValueOf(IXmlReader* reader, std::u16string* value, const char* failure)
{
    LPCWSTR text = nullptr;
    // failure is a format with one %08.8lx for the HRESULT.
    HRESULT hr = reader->GetValue(&text, nullptr);
    if (FAILED(hr)) {
        RIL_TRACE(RIL_MASK_ERROR, failure, static_cast<unsigned long>(hr));
        return false;
    }
    *value = Terminated(text);
    return true;
}

// Moves to the next attribute of a context and takes its value; a missing attribute fails.
bool NextAttribute(IXmlReader* reader, bool first, std::u16string* value)
{
    // Anything but S_OK fails, including S_FALSE when no attribute is left, so a context must
    // carry all seven attributes; they are taken by position, not by name.
    HRESULT hr = first ? reader->MoveToFirstAttribute() : reader->MoveToNextAttribute();
    if (hr != S_OK) {
        RIL_TRACE(RIL_MASK_ERROR, first ? "Error reading attribute is %08.8lx" : "Error reading Next attribute is %08.8lx",
                  static_cast<unsigned long>(hr));
        return false;
    }
    return ValueOf(reader, value, "Error reading Next attribute value is %08.8lx");
}

// Places a string of at most `max` characters at `*at` in the context: its offset and size into the
// pair at `pair`, a NUL after it. False when it is too long or would leave the room.
bool PlaceString(uint8_t* context, uint32_t room, uint32_t pair, const std::u16string& text, size_t max, uint32_t* at)
{
    // max counts characters and room counts bytes; the room test includes the 2-byte terminator
    // and runs in 64 bits, so at + size cannot wrap.
    if (text.size() > max)
        return false;
    uint32_t size = static_cast<uint32_t>(text.size() * sizeof(char16_t));
    if (static_cast<uint64_t>(*at) + size + sizeof(char16_t) > room)
        return false;
    memcpy(context + *at, text.data(), size);
    memset(context + *at + size, 0, sizeof(char16_t));
    // An empty string gets offset 0 and size 0 and takes no space; a 3-character value takes 6
    // bytes and moves at on by 8.
    Put32(context, pair, size != 0 ? *at : 0);
    Put32(context, pair + 4, size);
    *at += RoundUp4(size);
    return true;
}

// Reads forward to the next start element named `name`; empty-element tags are passed over.
bool SeekElement(IXmlReader* reader, LPCWSTR name, bool skip_empty)
{
    XmlNodeType type;
    // Stops with false at the end of the document or when Read fails; nodes other than elements
    // are passed over.
    while (reader->Read(&type) == S_OK) {
        if (type != XmlNodeType_Element) {
            RIL_TRACE(RIL_MASK_FLOW, "Ignore EndElement and text");
            continue;
        }
        LPCWSTR local = nullptr;
        HRESULT hr = reader->GetLocalName(&local, nullptr);
        if (FAILED(hr)) {
            RIL_TRACE(RIL_MASK_ERROR, "Error reading element name, error is %08.8lx", static_cast<unsigned long>(hr));
            return false;
        }
        if (Terminated(local) != name)
            continue;
        // With skip_empty, an element written as <name/> is passed over and the search goes on to
        // the next element of that name.
        if (skip_empty && reader->IsEmptyElement()) {
            RIL_TRACE(RIL_MASK_FLOW, "Empty element");
            continue;
        }
        return true;
    }
    return false;
}

// The lowest and highest ICCID of an entry (its first two attributes, cut to 20 characters) and its
// MccMnc; false when the reader fails.
bool EntryAttributes(IXmlReader* reader, std::u16string* low, std::u16string* high, std::u16string* mcc_mnc,
                     bool* has_mcc_mnc)
{
    low->clear();
    high->clear();
    mcc_mnc->clear();
    *has_mcc_mnc = false;
    // The first two attributes are taken whatever their names; a missing one (S_FALSE) leaves its
    // string empty, which sends the entry to MccMnc matching.
    HRESULT hr = reader->MoveToFirstAttribute();
    if (FAILED(hr)) {
        RIL_TRACE(RIL_MASK_ERROR, "Error reading attribute is %08.8lx", static_cast<unsigned long>(hr));
        return false;
    }
    if (hr == S_OK) {
        if (!ValueOf(reader, low, "Error reading Next attribute value is %08.8lx"))
            return false;
        hr = reader->MoveToNextAttribute();
        if (FAILED(hr)) {
            RIL_TRACE(RIL_MASK_ERROR, "Error reading Next attribute is %08.8lx", static_cast<unsigned long>(hr));
            return false;
        }
        if (hr == S_OK && !ValueOf(reader, high, "Error reading Next attribute value is %08.8lx"))
            return false;
    }
    // Cut to APN_ICCID_MAX units, like the SIM's ICCID, so both sides compare over the same length
    // limit.
    low->resize(std::min<size_t>(low->size(), APN_ICCID_MAX));
    high->resize(std::min<size_t>(high->size(), APN_ICCID_MAX));
    // MccMnc is found by name; S_FALSE means it is absent and has_mcc_mnc stays false, so such an
    // entry cannot match by PLMN.
    hr = reader->MoveToAttributeByName(u"MccMnc", nullptr);
    if (FAILED(hr)) {
        RIL_TRACE(RIL_MASK_ERROR, "Error reading attribute is %08.8lx", static_cast<unsigned long>(hr));
        return false;
    }
    if (hr == S_OK) {
        *has_mcc_mnc = true;
        if (!ValueOf(reader, mcc_mnc, "Error reading Next attribute value is %08.8lx"))
            return false;
    }
    return true;
}

// Fills the record from the three context elements that follow; false (record zeroed) on any failure.
bool FillRecord(IXmlReader* reader, uint8_t* record, uint32_t* used)
{
    static const char16_t* const kNames[kContexts] = {u"ConnectionInfoHome", u"ConnectionInfoPartner",
                                                      u"ConnectionInfoNonPartner"};
    memset(record, 0, APN_RECORD_SIZE);
    Put32(record, kElementCount, kContexts);
    uint32_t at = APN_RECORD_FIRST_CONTEXT;
    // Contexts are read in the order Home, Partner, NonPartner, each searched forward from where
    // the reader stands, so in the file they must follow the entry in that order.
    for (uint32_t i = 0; i < kContexts; ++i) {
        uint32_t size = 0;
        // Each context is placed right after the previous one and gets the bytes left in the
        // record as its room; its returned size tells how far its own data reached.
        if (!local_read_apn_config_info(reader, kNames[i], record + at, APN_RECORD_SIZE - at, &size))
            return false;
        Put32(record, kPairs + 8 * i, at);
        Put32(record, kPairs + 8 * i + 4, size);
        // The roaming field is the context's index: 0, 1 and 2 for the three names.
        Put32(record + at, kRoaming, i);
        at += size;
    }
    *used = at;
    return true;
}

} // namespace

// ---- FileStream ----------------------------------------------------------------------------------

FileStream::FileStream(HANDLE file) : file_(file), references_(1) {}

// The stream owns the handle from construction on and closes it here.
FileStream::~FileStream()
{
    if (file_ != INVALID_HANDLE_VALUE)
        CloseHandle(file_);
}

// write creates or truncates the file; otherwise an existing file is opened for reading, and other
// handles may read it meanwhile. On success the caller holds the only reference and ends it with
// Release.
HRESULT FileStream::OpenFile(LPCWSTR name, IStream** stream, bool write)
{
    if (stream == nullptr)
        return E_INVALIDARG;
    *stream = nullptr;
    HANDLE file = CreateFileW(name, write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ, nullptr,
                              write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return HRESULT_FROM_WIN32(GetLastError());
    // If allocation fails the handle is closed here, since no stream took it over.
    FileStream* made = new (std::nothrow) FileStream(file);
    if (made == nullptr) {
        CloseHandle(file);
        return E_OUTOFMEMORY;
    }
    *stream = made;
    return S_OK;
}

HRESULT FileStream::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_INVALIDARG;
    // All three interfaces are served by the same object pointer, and each successful query adds a
    // reference.
    if (iid == IID_IUnknown || iid == IID_IStream || iid == IID_ISequentialStream) {
        *object = static_cast<IStream*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG FileStream::AddRef()
{
    return static_cast<ULONG>(++references_);
}

// Deletes the object when the count reaches zero; the returned value is the count after the
// decrement, so 0 means the stream is gone.
ULONG FileStream::Release()
{
    LONG count = --references_;
    if (count == 0)
        delete this;
    return static_cast<ULONG>(count);
}

// A short read at end of file still returns S_OK with *read below count; only a ReadFile failure
// becomes an error.
HRESULT FileStream::Read(void* buffer, ULONG count, ULONG* read)
{
    DWORD done = 0;
    BOOL ok = ReadFile(file_, buffer, count, &done, nullptr);
    if (read != nullptr)
        *read = done;
    return ok ? S_OK : HRESULT_FROM_WIN32(GetLastError());
}

HRESULT FileStream::Write(const void* buffer, ULONG count, ULONG* written)
{
    DWORD done = 0;
    BOOL ok = WriteFile(file_, buffer, count, &done, nullptr);
    if (written != nullptr)
        *written = done;
    return ok ? S_OK : HRESULT_FROM_WIN32(GetLastError());
}

// Stream origins map one to one to file pointer methods; the new position is written through
// position when it is non-null, the two integer types sharing their 64-bit layout.
HRESULT FileStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position)
{
    DWORD method = FILE_BEGIN;
    switch (origin) {
    case STREAM_SEEK_SET: method = FILE_BEGIN; break;
    case STREAM_SEEK_CUR: method = FILE_CURRENT; break;
    case STREAM_SEEK_END: method = FILE_END; break;
    default: return STG_E_INVALIDFUNCTION;
    }
    if (!SetFilePointerEx(file_, move, reinterpret_cast<PLARGE_INTEGER>(position), method))
        return HRESULT_FROM_WIN32(GetLastError());
    return S_OK;
}

// Fills only cbSize from the file size; the other STATSTG fields and the flag argument are left
// untouched.
HRESULT FileStream::Stat(STATSTG* stat, DWORD)
{
    if (stat == nullptr)
        return E_INVALIDARG;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file_, &size))
        return HRESULT_FROM_WIN32(GetLastError());
    stat->cbSize.QuadPart = static_cast<ULONGLONG>(size.QuadPart);
    return S_OK;
}

// The remaining IStream methods are not provided and report E_NOTIMPL.
HRESULT FileStream::SetSize(ULARGE_INTEGER) { return E_NOTIMPL; }
HRESULT FileStream::CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) { return E_NOTIMPL; }
HRESULT FileStream::Commit(DWORD) { return E_NOTIMPL; }
HRESULT FileStream::Revert() { return E_NOTIMPL; }
HRESULT FileStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }
HRESULT FileStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }
HRESULT FileStream::Clone(IStream**) { return E_NOTIMPL; }

// ---- the reader ----------------------------------------------------------------------------------

int local_read_apn_config_info(IXmlReader* reader, LPCWSTR name, uint8_t* context, uint32_t room, uint32_t* size)
{
    // Reads the seven attributes in the fixed order IP type, source, access string, user name,
    // password, compression, auth protocol; returns 1 with *size as the bytes used, or 0 on any
    // failure.
    if (reader == nullptr || name == nullptr || context == nullptr || size == nullptr || room < APN_CONTEXT_FIXED)
        return 0;
    if (!SeekElement(reader, name, true))
        return 0;
    std::u16string value;
    uint32_t number = 0;
    // An IP type or source not in its table fails the context.
    if (!NextAttribute(reader, true, &value) || !Lookup(kIpTypes, value, &number))
        return 0;
    Put32(context, kIpType, number);
    if (!NextAttribute(reader, false, &value) || !Lookup(kSources, value, &number))
        return 0;
    Put32(context, kSource, number);
    // Strings are packed after the fixed part, in attribute order.
    uint32_t at = APN_CONTEXT_FIXED;
    if (!NextAttribute(reader, false, &value) ||
        !PlaceString(context, room, kAccessString, value, APN_ACCESS_STRING_MAX, &at) ||
        !NextAttribute(reader, false, &value) ||
        !PlaceString(context, room, kUserName, value, APN_CREDENTIAL_MAX, &at) ||
        !NextAttribute(reader, false, &value) ||
        !PlaceString(context, room, kPassword, value, APN_CREDENTIAL_MAX, &at))
        return 0;
    if (!NextAttribute(reader, false, &value))
        return 0;
    // Only the exact text True sets compression; any other value gives 0.
    Put32(context, kCompression, value == u"True" ? 1 : 0);
    if (!NextAttribute(reader, false, &value))
        return 0;
    // An auth protocol outside the table is stored as 0 rather than failing.
    number = 0;
    Lookup(kAuthProtocols, value, &number);
    Put32(context, kAuthProtocol, number);
    // Moves the reader from the attributes back to the element, so the next Read continues after
    // this element.
    HRESULT hr = reader->MoveToElement();
    if (FAILED(hr)) {
        RIL_TRACE(RIL_MASK_ERROR, "Error moving to element is %08.8lx", static_cast<unsigned long>(hr));
        return 0;
    }
    *size = at;
    return 1;
}

uint8_t* ihvril_configuration_read_apn_configuration(LPCWSTR path, LPCWSTR element, LPCWSTR iccid, uint32_t,
                                                     const char* plmn, uint32_t plmn_chars, uint8_t* override_flag,
                                                     uint32_t* used_length)
{
    // Searches entries named element in the file at path for one that covers the SIM and builds a
    // record from it with MEMUTIL_ALLOC; the fourth argument is not used.
    if (path == nullptr || element == nullptr || iccid == nullptr || plmn == nullptr || override_flag == nullptr ||
        used_length == nullptr)
        return nullptr;
    IStream* stream = nullptr;
    HRESULT hr = FileStream::OpenFile(path, &stream, false);
    if (FAILED(hr)) {
        RIL_TRACE(RIL_MASK_ERROR, "Error creating file reader, error is %08.8lx", static_cast<unsigned long>(hr));
        return nullptr;
    }
    IXmlReader* reader = nullptr;
    IXmlReaderInput* input = nullptr;
    hr = CreateXmlReader(IID_IXmlReader, reinterpret_cast<void**>(&reader), nullptr);
    if (FAILED(hr)) {
        RIL_TRACE(RIL_MASK_ERROR, "Error creating xml reader, error is %08.8lx", static_cast<unsigned long>(hr));
    } else {
        // DTD processing is prohibited, so a file with a DTD fails to read instead of having its
        // declarations processed; the input is decoded as code page 65001 (UTF-8).
        reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit);
        hr = CreateXmlReaderInputWithEncodingCodePage(stream, nullptr, 65001, FALSE, path, &input);
        if (FAILED(hr))
            RIL_TRACE(RIL_MASK_ERROR, "Error creating xml reader with encoding code page, error is %08.8lx",
                      static_cast<unsigned long>(hr));
        else if (FAILED(hr = reader->SetInput(input)))
            RIL_TRACE(RIL_MASK_ERROR, "Error setting input for reader, error is %08.8lx", static_cast<unsigned long>(hr));
    }

    // A PLMN of more than six digits matches no entry; the ICCID is compared over at most 20 units.
    size_t plmn_length = strnlen(plmn, plmn_chars);
    bool plmn_usable = plmn_length <= APN_PLMN_MAX;
    // Each PLMN byte becomes one UTF-16 unit, so the PLMN 310260 equals MccMnc="310260".
    std::u16string widened(plmn, plmn + (plmn_usable ? plmn_length : 0));
    std::u16string sim(iccid);
    sim.resize(std::min<size_t>(sim.size(), APN_ICCID_MAX));

    uint8_t* record = nullptr;
    // If creating the reader or its input failed, hr holds a failure and no entry is searched.
    while (SUCCEEDED(hr) && SeekElement(reader, element, false)) {
        std::u16string low, high, mcc_mnc;
        bool has_mcc_mnc = false;
        if (!EntryAttributes(reader, &low, &high, &mcc_mnc, &has_mcc_mnc))
            break;
        bool by_range = !low.empty() && !high.empty();
        // The range test compares unit by unit, which orders ICCIDs numerically only when low,
        // high and the SIM's ICCID have the same length.
        bool matched = by_range ? low <= sim && sim <= high : has_mcc_mnc && plmn_usable && mcc_mnc == widened;
        if (!matched) {
            RIL_TRACE(RIL_MASK_FLOW, "iccid range match not found or MCCMNC not matched");
            continue;
        }
        std::u16string verdict;
        // A missing OverRideOSAPN leaves verdict empty and the flag false; the flag is rewritten
        // for each matching entry.
        hr = reader->MoveToAttributeByName(u"OverRideOSAPN", nullptr);
        if (hr == S_OK && !ValueOf(reader, &verdict, "Error reading Next attribute value is %08.8lx"))
            break;
        *override_flag = verdict == u"True";
        hr = reader->MoveToElement();
        if (FAILED(hr)) {
            RIL_TRACE(RIL_MASK_ERROR, "Error moving to element is %08.8lx", static_cast<unsigned long>(hr));
            break;
        }
        hr = S_OK;
        *used_length = APN_RECORD_SIZE;
        // The record is allocated once and reused: a later MccMnc match overwrites it, so the last
        // matching MccMnc entry wins unless an ICCID range entry matches, which ends the search at
        // once.
        if (record == nullptr)
            record = static_cast<uint8_t*>(MEMUTIL_ALLOC(APN_RECORD_SIZE));
        if (record == nullptr) {
            *used_length = 0;
            break;
        }
        if (!FillRecord(reader, record, used_length)) {
            MEMUTIL_FREE(record);
            break;
        }
        if (by_range) {
            RIL_TRACE(RIL_MASK_FLOW, "iccid range found and entry retrived");
            break;
        }
    }
    // Released in the order reader, input, stream; stream is non-null here because OpenFile
    // succeeded.
    if (reader != nullptr)
        reader->Release();
    if (input != nullptr)
        input->Release();
    stream->Release();
    return record;
}

int local_write_apn_config_info(IXmlReader* reader, IXmlWriter* writer, LPCWSTR name, const uint8_t* context,
                                uint32_t context_size)
{
    // Copies the reader's nodes to writer up to the element named name, writes that element with
    // attributes rebuilt from context, and returns 1 once its end element is written; other start
    // and end elements are not copied, other node kinds are copied shallowly.
    if (reader == nullptr || writer == nullptr || name == nullptr || context == nullptr ||
        context_size < APN_CONTEXT_FIXED)
        return 0;
    // Reads a pair back: size 0, or a range past context_size (tested in 64 bits), gives an empty
    // string; an odd size drops its last byte, e.g. offset 100 and size 6 give three units.
    auto text = [&](uint32_t pair) {
        uint64_t offset = Get32(context, pair), size = Get32(context, pair + 4);
        if (size == 0 || offset + size > context_size)
            return std::u16string();
        std::u16string value(size / sizeof(char16_t), u'\0');
        memcpy(value.data(), context + offset, value.size() * sizeof(char16_t));
        return value;
    };
    // With no entry for 3, IP type 3 and any unknown value are written as IPV4V6, which the reader
    // maps back to 3.
    static constexpr Named kWrittenIpTypes[] = {{u"IPV4", 1}, {u"IPV6", 2}, {u"IPV4andV6", 4}};
    // Attributes are written in the order the reader takes them by position, so a written element
    // reads back into the same fields. Only the first four sources are searched, so 4 and unknown
    // values become Device; auth 0 becomes None.
    const std::u16string attributes[7][2] = {
        {u"IPType", NameOf(kWrittenIpTypes, 3, Get32(context, kIpType), u"IPV4V6")},
        {u"Source", NameOf(kSources, 4, Get32(context, kSource), u"Device")},
        {u"AccessString", text(kAccessString)},
        {u"UserName", text(kUserName)},
        {u"Password", text(kPassword)},
        {u"Compression", Get32(context, kCompression) == 1 ? u"True" : u"False"},
        {u"Auth", NameOf(kAuthProtocols, 3, Get32(context, kAuthProtocol), u"None")},
    };
    XmlNodeType type;
    bool inside = false;
    while (reader->Read(&type) == S_OK) {
        LPCWSTR local = nullptr;
        if (type == XmlNodeType_Element) {
            // Once inside the target, further elements are skipped, as is any element of another
            // name before it.
            if (inside || FAILED(reader->GetLocalName(&local, nullptr)) || Terminated(local) != name)
                continue;
            inside = true;
            // Each attribute is written only while the earlier writes succeeded; the first failure
            // is traced and returns 0.
            HRESULT hr = writer->WriteStartElement(nullptr, name, nullptr);
            for (const auto& attribute : attributes) {
                if (SUCCEEDED(hr))
                    hr = writer->WriteAttributeString(nullptr, attribute[0].c_str(), nullptr, attribute[1].c_str());
            }
            if (FAILED(hr)) {
                RIL_TRACE(RIL_MASK_ERROR, "Error writing WriteAttributeString, error is %08.8lx",
                          static_cast<unsigned long>(hr));
                return 0;
            }
            continue;
        }
        if (type == XmlNodeType_EndElement) {
            // Returns at the target's end element; reaching the end of input first returns 0.
            if (inside && SUCCEEDED(reader->GetLocalName(&local, nullptr)) && Terminated(local) == name)
                return SUCCEEDED(writer->WriteFullEndElement()) ? 1 : 0;
            continue;
        }
        HRESULT hr = writer->WriteNodeShallow(reader, FALSE);
        if (FAILED(hr)) {
            RIL_TRACE(RIL_MASK_ERROR, "Error writing WriteNodeShallow, error is %08.8lx", static_cast<unsigned long>(hr));
            return 0;
        }
    }
    return 0;
}
