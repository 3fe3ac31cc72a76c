// The kernel's view of the registry (Zw* on key handles, the Rtl* registry helpers) and the host's
// handle-less control of it, all over the one hive.
#include <host/alloc_sites.h>
#include <host/registry.h>
#include <host/verifier.h>

#include "executive_internal.h"
#include "hive.h"

using host::hive::Hive;
using host::hive::KeyRef;

namespace
{

// Packs four characters into a pool tag with the first character in the lowest byte, so on a
// little-endian machine the tag's bytes in memory read in the text's own order.
constexpr ULONG PoolTag(const char (&text)[5])
{
    return static_cast<ULONG>(text[0]) | static_cast<ULONG>(text[1]) << 8 |
           static_cast<ULONG>(text[2]) << 16 | static_cast<ULONG>(text[3]) << 24;
}
// Strings RtlQueryRegistryValues allocates for RTL_QUERY_REGISTRY_DIRECT; freed with RtlFreeUnicodeString.
constexpr ULONG kQueryStringTag = PoolTag("RtlQ");

// The text of a counted name. An odd count, or a count beyond the buffer, is refused with `invalid`.
NTSTATUS TextOf(PCUNICODE_STRING s, NTSTATUS invalid, std::u16string_view* text)
{
    *text = {};
    // A missing string is accepted and gives an empty text; callers that must have a name, such as
    // ValueNameOf, refuse null before calling this.
    if (s == nullptr)
        return STATUS_SUCCESS;
    // Length counts bytes, so an odd Length would split a UTF-16 unit. For example, Length 7, or
    // Length 12 with MaximumLength 10, returns `invalid`. A null Buffer passes only when Length is
    // 0.
    if ((s->Length & 1) != 0 || s->Length > s->MaximumLength || (s->Buffer == nullptr && s->Length != 0))
        return invalid;
    *text = std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Unlike a key's object name, a value name must be present: a null pointer is
// STATUS_INVALID_PARAMETER, while a string with Length 0 passes as an empty name.
NTSTATUS ValueNameOf(PCUNICODE_STRING s, std::u16string_view* text)
{
    if (s == nullptr)
        return STATUS_INVALID_PARAMETER;
    return TextOf(s, STATUS_INVALID_PARAMETER, text);
}

// One information record: a fixed header, then a name (or class) and data at their offsets. Windows
// fills the header and as much of the name as fits when the whole record does not, and says how much
// it needs in every case.
struct Record {
    // The fixed part, copied byte for byte to the front of the caller's buffer.
    const void* header;
    ULONG headerSize;
    std::u16string_view name;
    // Byte offset in the output where the name (or class) text starts, normally right after the
    // header.
    ULONG nameOffset;
    // Null when the record carries no data, as the basic records do.
    const std::vector<UCHAR>* data;
    ULONG dataOffset;
    // Full size the record needs. It goes to ResultLength on every path past the ResultLength
    // check, even when the buffer is too small.
    ULONG total;
};

// Fills in three stages, each needing a larger buffer: the header, then as much of the name as
// fits, then the data only when all `total` bytes fit. For example, a 12-byte header plus a
// 10-byte name has total 22. Length 8 gives STATUS_BUFFER_TOO_SMALL, Length 16 copies the header
// and 4 name bytes and gives STATUS_BUFFER_OVERFLOW, and Length 22 succeeds.
NTSTATUS Emit(const Record& record, PVOID buffer, ULONG length, PULONG resultLength)
{
    // With no ResultLength, nothing is written and the caller is also reported to the verifier.
    if (resultLength == nullptr) {
        host::VerifierReport(host::Check::InvalidParameter, "registry query without a ResultLength");
        return STATUS_INVALID_PARAMETER;
    }
    *resultLength = record.total;
    // A null buffer with length 0 is allowed as a size probe. It fails the header check below with
    // STATUS_BUFFER_TOO_SMALL, with the needed size already in *resultLength.
    if (buffer == nullptr && length != 0)
        return STATUS_INVALID_PARAMETER;
    if (length < record.headerSize)
        return STATUS_BUFFER_TOO_SMALL;
    auto out = static_cast<UCHAR*>(buffer);
    memcpy(out, record.header, record.headerSize);
    // Name bytes are clipped to the space left after nameOffset, so a short buffer receives a
    // partial name and the copy never writes past `length`.
    if (!record.name.empty() && length > record.nameOffset)
        memcpy(out + record.nameOffset, record.name.data(),
               std::min<size_t>(record.name.size() * sizeof(WCHAR), length - record.nameOffset));
    // Data is never copied partially: a buffer that holds the header and name but not all the data
    // gets STATUS_BUFFER_OVERFLOW.
    if (length < record.total)
        return STATUS_BUFFER_OVERFLOW;
    if (record.data != nullptr && !record.data->empty())
        memcpy(out + record.dataOffset, record.data->data(), record.data->size());
    return STATUS_SUCCESS;
}

// Byte length of a UTF-16 text, the unit the information records use. For example, u"Start" gives
// 10.
ULONG Bytes(std::u16string_view text)
{
    return static_cast<ULONG>(text.size() * sizeof(WCHAR));
}

NTSTATUS EmitValue(KEY_VALUE_INFORMATION_CLASS type, const host::hive::Value& value, PVOID buffer,
                   ULONG length, PULONG resultLength)
{
    // Value data is carried as a ULONG in the records, so its size is narrowed here.
    auto dataSize = static_cast<ULONG>(value.data.size());
    switch (type) {
    case KeyValueBasicInformation: {
        // The header is the structure up to Name: TitleIndex, Type and NameLength, 12 bytes. A
        // value named "Start" therefore needs 12 + 10 = 22 bytes.
        constexpr ULONG header = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
        KEY_VALUE_BASIC_INFORMATION info{0, value.type, Bytes(value.name), {}};
        return Emit({&info, header, value.name, header, nullptr, 0, header + Bytes(value.name)}, buffer,
                    length, resultLength);
    }
    case KeyValueFullInformation: {
        constexpr ULONG header = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
        // Data follows the name at the next ULONG boundary.
        auto dataOffset = static_cast<ULONG>(ALIGN_UP_BY(header + Bytes(value.name), sizeof(ULONG)));
        // For example, the 20-byte header plus "Start" ends at 30, so dataOffset rounds up to 32,
        // and a 4-byte REG_DWORD makes total 36. TitleIndex is always reported as 0.
        KEY_VALUE_FULL_INFORMATION info{0, value.type, dataOffset, dataSize, Bytes(value.name), {}};
        return Emit({&info, header, value.name, header, &value.data, dataOffset, dataOffset + dataSize},
                    buffer, length, resultLength);
    }
    case KeyValuePartialInformation: {
        // Partial information has no name, so the data starts right after the header and the empty
        // name view skips the name copy in Emit.
        constexpr ULONG header = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
        KEY_VALUE_PARTIAL_INFORMATION info{0, value.type, dataSize, {}};
        return Emit({&info, header, {}, header, &value.data, header, header + dataSize}, buffer, length,
                    resultLength);
    }
    }
    // Any other information class is refused before ResultLength is written.
    return STATUS_INVALID_PARAMETER;
}

// KeyNodeInformation is not emulated: no caller of the package asks for it.
NTSTATUS EmitKey(KEY_INFORMATION_CLASS type, const host::hive::KeyInfo& key, PVOID buffer, ULONG length,
                 PULONG resultLength)
{
    // The hive keeps the last-write time as a 64-bit count, and the key records want it as a
    // LARGE_INTEGER.
    LARGE_INTEGER lastWrite;
    lastWrite.QuadPart = key.lastWrite;
    switch (type) {
    case KeyBasicInformation: {
        constexpr ULONG header = FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
        KEY_BASIC_INFORMATION info{lastWrite, 0, Bytes(key.name), {}};
        return Emit({&info, header, key.name, header, nullptr, 0, header + Bytes(key.name)}, buffer, length,
                    resultLength);
    }
    case KeyFullInformation: {
        constexpr ULONG header = FIELD_OFFSET(KEY_FULL_INFORMATION, Class);
        ULONG classOffset = key.className.empty() ? MAXULONG : header; // no class: no offset, as Windows says
        KEY_FULL_INFORMATION info{lastWrite,
                                  0,
                                  classOffset,
                                  Bytes(key.className),
                                  key.subkeys,
                                  key.maxNameLen,
                                  key.maxClassLen,
                                  key.values,
                                  key.maxValueNameLen,
                                  key.maxValueDataLen,
                                  {}};
        return Emit({&info, header, key.className, header, nullptr, 0, header + Bytes(key.className)}, buffer,
                    length, resultLength);
    }
    // KeyNodeInformation and every other class land here, with ResultLength left unwritten.
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// Shared body of ZwCreateKey and ZwOpenKey. It validates the names, resolves an optional root
// handle, applies per-key denials for user-mode callers only, then opens or creates in the hive
// and hands back a new handle. *keyHandle is cleared first, so it is null on every failure after
// the first check.
NTSTATUS OpenOrCreate(PHANDLE keyHandle, ACCESS_MASK desired, POBJECT_ATTRIBUTES attributes,
                      PCUNICODE_STRING className, PULONG disposition, bool create)
{
    if (keyHandle == nullptr || attributes == nullptr)
        return STATUS_INVALID_PARAMETER;
    *keyHandle = nullptr;
    std::u16string_view name;
    std::u16string_view classText;
    // A malformed object name fails with STATUS_OBJECT_NAME_INVALID, and a malformed class with
    // STATUS_INVALID_PARAMETER; the class is only checked when the name passed.
    NTSTATUS status = TextOf(attributes->ObjectName, STATUS_OBJECT_NAME_INVALID, &name);
    if (NT_SUCCESS(status))
        status = TextOf(className, STATUS_INVALID_PARAMETER, &classText);
    if (!NT_SUCCESS(status))
        return status;
    KeyRef base;
    ACCESS_MASK baseAccess = 0;
    // The root handle is resolved with no required access, so any valid key handle is accepted
    // here. Its granted rights come back in baseAccess and are used only for the create-subkey
    // test below.
    if (attributes->RootDirectory != nullptr) {
        status = host::hive::KeyFromHandle(attributes->RootDirectory, 0, &base, &baseAccess);
        if (!NT_SUCCESS(status))
            return status;
    }
    // A key's permissions (host::RegistryDenyWrites) bind a user-mode driver, whose calls come from its
    // host process, and not a kernel-mode caller.
    const host::exec::ThreadRecord* self = host::exec::SelfIfAny();
    // A thread the executive does not know (SelfIfAny returns null) is treated as kernel mode and
    // is not checked.
    const bool checked = self != nullptr && self->userMode;
    // The denial is tested before the hive is touched, so a refused create leaves no new key
    // behind.
    if (create && checked && host::hive::CreateDenied(base, name, desired))
        return STATUS_ACCESS_DENIED;
    KeyRef key;
    bool created = false;
    if (create) {
        // Naming the parent by handle, the handle must carry the right to add subkeys.
        bool mayCreate = base == nullptr || (baseAccess & KEY_CREATE_SUB_KEY) != 0;
        // With an absolute name (no root handle) creation is always permitted. With a root handle,
        // the hive is told whether that handle carried KEY_CREATE_SUB_KEY.
        status = Hive::Get().Create(base, name, classText, mayCreate, &key, &created);
    } else {
        status = Hive::Get().Open(base, name, &key);
        // For an open, the key must exist before its denials can be looked up, so the check
        // follows the open and turns its success into STATUS_ACCESS_DENIED.
        if (NT_SUCCESS(status) && checked && host::hive::OpenDenied(key, desired))
            status = STATUS_ACCESS_DENIED;
    }
    if (!NT_SUCCESS(status))
        return status;
    *keyHandle = host::hive::KeyHandleCreate(key, host::hive::KeyMapAccess(desired));
    // Disposition is optional; ZwOpenKey passes null.
    if (disposition != nullptr)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Rtl registry helpers.

struct RelativeRoot {
    // An RTL_REGISTRY_* root value, compared after RTL_REGISTRY_OPTIONAL is masked off.
    ULONG relativeTo;
    // Absolute hive path the root stands for.
    std::u16string_view path;
};
// RTL_REGISTRY_WINDOWS_NT and RTL_REGISTRY_USER are not emulated: STATUS_INVALID_PARAMETER.
constexpr RelativeRoot kRelativeRoots[] = {
    {RTL_REGISTRY_SERVICES, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services"},
    {RTL_REGISTRY_CONTROL, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control"},
    {RTL_REGISTRY_DEVICEMAP, u"\\Registry\\Machine\\Hardware\\DeviceMap"},
};

// The key RelativeTo and Path name. With RTL_REGISTRY_HANDLE, Path is a key handle that must grant
// `desired`; keys named by path are opened with every right, as the kernel opens them for itself.
NTSTATUS OpenRelative(ULONG relativeTo, PCWSTR path, ACCESS_MASK desired, bool create, KeyRef* key)
{
    // RTL_REGISTRY_OPTIONAL only changes how a missing key is reported, which the caller handles,
    // so it is removed before the root is matched.
    ULONG root = relativeTo & ~RTL_REGISTRY_OPTIONAL;
    if (root == RTL_REGISTRY_HANDLE)
        return host::hive::KeyFromHandle(const_cast<PWSTR>(path), desired, key);
    // A null Path names the root key itself.
    std::u16string_view tail = path != nullptr ? std::u16string_view(path) : std::u16string_view();
    std::u16string full;
    if (root == RTL_REGISTRY_ABSOLUTE) {
        full = tail;
    } else {
        const RelativeRoot* found = nullptr;
        for (const RelativeRoot& candidate : kRelativeRoots)
            if (candidate.relativeTo == root)
                found = &candidate;
        if (found == nullptr)
            return STATUS_INVALID_PARAMETER;
        full = found->path;
        // A separator is added only when the tail lacks one. For example, RTL_REGISTRY_SERVICES
        // with "MyDrv" or "\\MyDrv" both give "...\\Services\\MyDrv", and an empty tail leaves the
        // root path unchanged.
        if (!tail.empty() && tail.front() != u'\\')
            full += u'\\';
        full += tail;
    }
    // Creating goes through CreatePath, which makes every missing key along the path; otherwise
    // the full path must already exist.
    return create ? Hive::Get().CreatePath(nullptr, full, key) : Hive::Get().Open(nullptr, full, key);
}

// The three types that StoreDirect treats as text and DefaultBytes measures by terminators.
bool IsString(ULONG type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// RTL_QUERY_REGISTRY_DIRECT: strings into a UNICODE_STRING (allocated when its Buffer is NULL), data of
// up to a ULONG in place, longer data into a buffer whose first LONG gives its size: negative, the
// data alone; positive, {length, type} then the data.
NTSTATUS StoreDirect(PVOID context, ULONG type, const UCHAR* data, ULONG size)
{
    // A direct entry must supply EntryContext as its destination.
    if (context == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (IsString(type)) {
        auto* string = static_cast<PUNICODE_STRING>(context);
        // One trailing terminator is dropped before copying and then written back explicitly. For
        // example, 6 bytes holding "ab\0" give chars 2 and need 6.
        size_t chars = size / sizeof(WCHAR);
        auto text = reinterpret_cast<const WCHAR*>(data);
        if (chars > 0 && text[chars - 1] == 0)
            chars--;
        size_t need = (chars + 1) * sizeof(WCHAR);
        // UNICODE_STRING lengths are USHORT, so text whose terminated size passes MAXUSHORT cannot
        // be stored and is reported as too small.
        if (need > MAXUSHORT)
            return STATUS_BUFFER_TOO_SMALL;
        if (string->Buffer == nullptr) {
            // A caller that passes Buffer NULL gets a pool string exactly the terminated size. The
            // caller owns it and frees it with RtlFreeUnicodeString.
            string->Buffer = static_cast<PWCH>(ExAllocatePool2(POOL_FLAG_PAGED, need, kQueryStringTag));
            if (string->Buffer == nullptr)
                return STATUS_INSUFFICIENT_RESOURCES;
            string->MaximumLength = static_cast<USHORT>(need);
        } else if (string->MaximumLength < need) {
            // A caller-supplied buffer is never reallocated; it must hold the text and its
            // terminator.
            return STATUS_BUFFER_TOO_SMALL;
        }
        memcpy(string->Buffer, text, chars * sizeof(WCHAR));
        // The terminator lies inside MaximumLength but outside Length, as UNICODE_STRING expects.
        string->Buffer[chars] = 0;
        string->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
        return STATUS_SUCCESS;
    }
    auto out = static_cast<UCHAR*>(context);
    // Data of up to four bytes, such as a REG_DWORD, is written straight into the first bytes of
    // EntryContext with no size prefix.
    if (size <= sizeof(ULONG)) {
        memcpy(out, data, size);
        return STATUS_SUCCESS;
    }
    // For longer data, the destination's first LONG gives its capacity, read before anything is
    // written, since it is then overwritten.
    LONG prefix;
    memcpy(&prefix, out, sizeof(prefix));
    if (prefix < 0) {
        // For example, a prefix of -16 allows up to 16 raw bytes; 20 bytes return
        // STATUS_BUFFER_TOO_SMALL with nothing written.
        if (size > -static_cast<LONGLONG>(prefix))
            return STATUS_BUFFER_TOO_SMALL;
        memcpy(out, data, size);
        return STATUS_SUCCESS;
    }
    const ULONG header[2] = {size, type};
    // The positive form also needs room for the 8-byte {size, type} header. With prefix 16, 8 data
    // bytes fit but 12 do not, since 8 + 12 = 20 > 16. The sum is taken in 64 bits so a size near
    // ULONG's limit cannot wrap.
    if (sizeof(header) + static_cast<ULONGLONG>(size) > static_cast<ULONGLONG>(prefix))
        return STATUS_BUFFER_TOO_SMALL;
    memcpy(out, header, sizeof(header));
    memcpy(out + sizeof(header), data, size);
    return STATUS_SUCCESS;
}

// The bytes of an entry's default. DefaultLength 0 means a terminated string (a doubly terminated
// one for REG_MULTI_SZ).
std::vector<UCHAR> DefaultBytes(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG type)
{
    // An entry with no DefaultData has an empty default.
    auto bytes = static_cast<const UCHAR*>(entry.DefaultData);
    if (bytes == nullptr)
        return {};
    size_t size = entry.DefaultLength;
    // Only a zero DefaultLength on a string type triggers measuring; other types with length 0
    // give empty data.
    if (size == 0 && IsString(type)) {
        auto text = static_cast<const WCHAR*>(entry.DefaultData);
        // For REG_MULTI_SZ the walk continues string by string until an empty one. For example,
        // "a\0b\0\0": chars becomes 2, then 4 where text[4] is 0, so the size is (4 + 1) * 2 = 10
        // bytes including the final terminator.
        size_t chars = std::u16string_view(text).size() + 1;
        if (type == REG_MULTI_SZ)
            while (text[chars] != 0)
                chars += std::u16string_view(text + chars).size() + 1;
        size = (type == REG_MULTI_SZ ? chars + 1 : chars) * sizeof(WCHAR);
    }
    return std::vector<UCHAR>(bytes, bytes + size);
}

// The walk of one RtlQueryRegistryValues table. Entries with RTL_QUERY_REGISTRY_SUBKEY switch to that
// subkey of the top key (a missing one has no values: defaults apply), RTL_QUERY_REGISTRY_TOPKEY
// switches back; either, with a QueryRoutine, passes every value of the key to it. REG_EXPAND_SZ is
// passed unexpanded (the host has no environment); REG_MULTI_SZ goes to a QueryRoutine one string at
// a time as REG_SZ unless RTL_QUERY_REGISTRY_NOEXPAND.
class TableQuery
{
  public:
    // The walk starts at the top key; SUBKEY and TOPKEY entries later change current_.
    TableQuery(KeyRef top, PVOID context) : top_(top), current_(std::move(top)), context_(context) {}

    // Stops at the first entry whose status fails and returns that status; entries already run
    // keep their effects.
    NTSTATUS Run(PRTL_QUERY_REGISTRY_TABLE table)
    {
        // The table ends at an entry with neither QueryRoutine nor Name.
        for (PRTL_QUERY_REGISTRY_TABLE entry = table;
             entry->QueryRoutine != nullptr || entry->Name != nullptr; entry++) {
            NTSTATUS status = RunEntry(*entry);
            if (!NT_SUCCESS(status))
                return status;
        }
        return STATUS_SUCCESS;
    }

  private:
    // The low bits of DefaultType hold the default's type. The bits above
    // RTL_QUERY_REGISTRY_TYPECHECK_SHIFT hold the type a TYPECHECK entry expects.
    static constexpr ULONG kTypeMask = (1u << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) - 1;

    // Key switching comes first, so an entry that switches keys and has a QueryRoutine reads from
    // the key it just chose.
    NTSTATUS RunEntry(const RTL_QUERY_REGISTRY_TABLE& entry)
    {
        bool direct = (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) != 0;
        // TOPKEY is applied before SUBKEY, so an entry with both ends in the subkey.
        if (entry.Flags & RTL_QUERY_REGISTRY_TOPKEY)
            current_ = top_;
        if (entry.Flags & RTL_QUERY_REGISTRY_SUBKEY) {
            if (entry.Name == nullptr)
                return STATUS_INVALID_PARAMETER;
            // The subkey is always opened under the top key, never under the current one, so
            // subkeys do not nest from entry to entry.
            NTSTATUS status = Hive::Get().Open(top_, entry.Name, &current_);
            if (!NT_SUCCESS(status)) {
                // A missing subkey leaves no current key. Later entries then see no values and
                // take their defaults, unless REQUIRED ends the walk here with the open's status.
                current_ = nullptr;
                if (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED)
                    return status;
            }
        }
        // A key-switching entry without a routine only switches; with one, it always gets every
        // value, even if it has a Name.
        if (entry.Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_TOPKEY))
            return entry.QueryRoutine != nullptr ? AllValues(entry) : STATUS_SUCCESS;
        // Only a direct entry may lack a routine, since otherwise nothing would receive the value.
        if (!direct && entry.QueryRoutine == nullptr)
            return STATUS_INVALID_PARAMETER;
        // A null Name means every value of the current key.
        return entry.Name == nullptr ? AllValues(entry) : OneValue(entry);
    }

    // Hands each value of the current key to Deliver in enumeration order, stopping at the first
    // failure. If the key has no values at all, RTL_QUERY_REGISTRY_NOVALUE gives the routine one
    // REG_NONE call.
    NTSTATUS AllValues(const RTL_QUERY_REGISTRY_TABLE& entry)
    {
        // A direct entry has only one destination, so it cannot take a whole key's values.
        if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT)
            return STATUS_INVALID_PARAMETER;
        // With no current key, nothing is delivered and no NOVALUE call is made.
        if (current_ == nullptr)
            return STATUS_SUCCESS;
        ULONG index = 0;
        // One Value is reused; its data is moved out on each round and refilled by the next
        // enumeration.
        for (host::hive::Value value;; index++) {
            NTSTATUS status = Hive::Get().EnumerateValue(current_, index, &value);
            // The end of the values ends the loop normally; any other failure is returned.
            if (status == STATUS_NO_MORE_ENTRIES)
                break;
            if (NT_SUCCESS(status))
                status = Deliver(entry, value.name.data(), value.type, std::move(value.data));
            if (!NT_SUCCESS(status))
                return status;
        }
        // index counts the values seen, so it is 0 only when the first enumeration already found
        // none.
        if (index == 0 && (entry.Flags & RTL_QUERY_REGISTRY_NOVALUE))
            return entry.QueryRoutine(entry.Name, REG_NONE, nullptr, 0, context_, entry.EntryContext);
        return STATUS_SUCCESS;
    }

    // Reads one named value, or takes the entry's default when it is missing, including when there
    // is no current key. A found value can be type-checked, delivered, and then deleted.
    NTSTATUS OneValue(const RTL_QUERY_REGISTRY_TABLE& entry)
    {
        host::hive::Value value;
        NTSTATUS status = current_ != nullptr ? Hive::Get().QueryValue(current_, entry.Name, &value)
                                              : STATUS_OBJECT_NAME_NOT_FOUND;
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            ULONG defaultType = entry.DefaultType & kTypeMask;
            // A missing value under REQUIRED returns STATUS_OBJECT_NAME_NOT_FOUND. With
            // DefaultType REG_NONE it is skipped silently. Otherwise the default goes to the same
            // Deliver as a real value.
            if ((entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) || defaultType == REG_NONE)
                return (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) ? status : STATUS_SUCCESS;
            return Deliver(entry, entry.Name, defaultType, DefaultBytes(entry, defaultType));
        }
        if (!NT_SUCCESS(status))
            return status;
        // The whole DefaultType shifted down must equal the stored type; on mismatch nothing is
        // delivered.
        if ((entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) &&
            value.type != entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT)
            return STATUS_OBJECT_TYPE_MISMATCH;
        status = Deliver(entry, entry.Name, value.type, std::move(value.data));
        // Deletion happens only after the routine or store succeeded, so a failed delivery keeps
        // the value.
        if (NT_SUCCESS(status) && (entry.Flags & RTL_QUERY_REGISTRY_DELETE))
            status = Hive::Get().DeleteValue(current_, entry.Name);
        return status;
    }

    // data is taken by value so it can be padded below without touching the caller's copy. size
    // keeps the real length passed on.
    NTSTATUS Deliver(const RTL_QUERY_REGISTRY_TABLE& entry, PWSTR name, ULONG type, std::vector<UCHAR> data)
    {
        auto size = static_cast<ULONG>(data.size());
        data.resize(size + sizeof(WCHAR)); // text stored without a terminator still ends inside the buffer
        if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT)
            return StoreDirect(entry.EntryContext, type, data.data(), size);
        // For example, 12 bytes "a\0bc\0\0" give two REG_SZ calls: "a" with length 4 and "bc" with
        // length 6, each length counting its terminator. The loop stops at the empty string at
        // index 5.
        if (type == REG_MULTI_SZ && !(entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND)) {
            std::u16string_view all(reinterpret_cast<const WCHAR*>(data.data()), size / sizeof(WCHAR));
            for (size_t start = 0; start < all.size() && all[start] != 0;) {
                // A last string with no terminator inside `all` ends at its size. The reported
                // terminator is then the zero padding added above.
                size_t end = std::min(all.find(u'\0', start), all.size());
                auto text = const_cast<WCHAR*>(all.data() + start);
                NTSTATUS status =
                    entry.QueryRoutine(name, REG_SZ, text, static_cast<ULONG>((end - start + 1) * 2),
                                       context_, entry.EntryContext);
                if (!NT_SUCCESS(status))
                    return status;
                start = end + 1;
            }
            return STATUS_SUCCESS;
        }
        // Other types, and REG_MULTI_SZ under NOEXPAND, reach the routine whole, with the unpadded
        // size.
        return entry.QueryRoutine(name, type, data.data(), size, context_, entry.EntryContext);
    }

    // Kept so TOPKEY can return to it and SUBKEY can open under it.
    KeyRef top_;
    // Null while a requested subkey is missing.
    KeyRef current_;
    // The Context given to RtlQueryRegistryValues, passed on to every QueryRoutine call.
    PVOID context_;
};

// Host control: every path is absolute.
NTSTATUS OpenPath(std::u16string_view path, KeyRef* key)
{
    // Paths are resolved from the hive's root with no handle, so no access check applies.
    return Hive::Get().Open(nullptr, path, key);
}

} // namespace

extern "C" {

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    UNREFERENCED_PARAMETER(TitleIndex);
    UNREFERENCED_PARAMETER(CreateOptions); // volatile keys live as long as every key here: the process
    // When host::AllocSiteFailsAt picks this call site, identified by the caller's return address,
    // a simulated handle-allocation failure is returned before any key is created.
    if (host::AllocSiteFailsAt(host::AllocKind::Handle, __builtin_return_address(0), "ZwCreateKey"))
        return STATUS_INSUFFICIENT_RESOURCES;
    // Class, when given, is validated and passed on to the hive's Create.
    return OpenOrCreate(KeyHandle, DesiredAccess, ObjectAttributes, Class, Disposition, true);
}

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    // As for ZwCreateKey, the simulated failure comes before the name is even read.
    if (host::AllocSiteFailsAt(host::AllocKind::Handle, __builtin_return_address(0), "ZwOpenKey"))
        return STATUS_INSUFFICIENT_RESOURCES;
    // An open takes no class and reports no disposition.
    return OpenOrCreate(KeyHandle, DesiredAccess, ObjectAttributes, nullptr, nullptr, false);
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength)
{
    KeyRef key;
    std::u16string_view name;
    // The handle's KEY_QUERY_VALUE right is checked before the name, so a bad handle wins over a
    // bad name.
    NTSTATUS status = host::hive::KeyFromHandle(KeyHandle, KEY_QUERY_VALUE, &key);
    if (NT_SUCCESS(status))
        status = ValueNameOf(ValueName, &name);
    host::hive::Value value;
    if (NT_SUCCESS(status))
        status = Hive::Get().QueryValue(key, name, &value);
    if (!NT_SUCCESS(status))
        return status;
    return EmitValue(KeyValueInformationClass, value, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize)
{
    UNREFERENCED_PARAMETER(TitleIndex);
    KeyRef key;
    std::u16string_view name;
    NTSTATUS status = host::hive::KeyFromHandle(KeyHandle, KEY_SET_VALUE, &key);
    if (NT_SUCCESS(status))
        status = ValueNameOf(ValueName, &name);
    // Null Data is allowed only for zero bytes.
    if (NT_SUCCESS(status) && Data == nullptr && DataSize != 0)
        status = STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status))
        return status;
    return Hive::Get().SetValue(key, name, Type, Data, DataSize);
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    KeyRef key;
    std::u16string_view name;
    NTSTATUS status = host::hive::KeyFromHandle(KeyHandle, KEY_SET_VALUE, &key);
    if (NT_SUCCESS(status))
        status = ValueNameOf(ValueName, &name);
    if (!NT_SUCCESS(status))
        return status;
    return Hive::Get().DeleteValue(key, name);
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle)
{
    KeyRef key;
    // Deleting the key needs the DELETE right on its handle, not KEY_SET_VALUE.
    NTSTATUS status = host::hive::KeyFromHandle(KeyHandle, DELETE, &key);
    if (!NT_SUCCESS(status))
        return status;
    return Hive::Get().DeleteKey(key);
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength)
{
    KeyRef key;
    // Listing subkeys needs KEY_ENUMERATE_SUB_KEYS; an Index past the last subkey fails in the
    // hive and ResultLength is not written.
    NTSTATUS status = host::hive::KeyFromHandle(KeyHandle, KEY_ENUMERATE_SUB_KEYS, &key);
    host::hive::KeyInfo info;
    if (NT_SUCCESS(status))
        status = Hive::Get().EnumerateKey(key, Index, &info);
    if (!NT_SUCCESS(status))
        return status;
    return EmitKey(KeyInformationClass, info, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                             KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                             ULONG Length, PULONG ResultLength)
{
    KeyRef key;
    NTSTATUS status = host::hive::KeyFromHandle(KeyHandle, KEY_QUERY_VALUE, &key);
    host::hive::Value value;
    if (NT_SUCCESS(status))
        status = Hive::Get().EnumerateValue(key, Index, &value);
    if (!NT_SUCCESS(status))
        return status;
    return EmitValue(KeyValueInformationClass, value, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                    ULONG Length, PULONG ResultLength)
{
    KeyRef key;
    // Querying a key's own information is checked against KEY_QUERY_VALUE.
    NTSTATUS status = host::hive::KeyFromHandle(KeyHandle, KEY_QUERY_VALUE, &key);
    host::hive::KeyInfo info;
    if (NT_SUCCESS(status))
        status = Hive::Get().QueryKey(key, &info);
    if (!NT_SUCCESS(status))
        return status;
    return EmitKey(KeyInformationClass, info, KeyInformation, Length, ResultLength);
}

// RTL_REGISTRY_OPTIONAL: a missing key is no error; the table is then not walked.
NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                PVOID Context, PVOID Environment)
{
    // Environment is ignored, since REG_EXPAND_SZ is passed unexpanded.
    UNREFERENCED_PARAMETER(Environment);
    if (QueryTable == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The table is scanned first: if any entry deletes, the key is opened with KEY_SET_VALUE too,
    // which matters when Path is a handle that must grant it.
    bool deletes = false;
    for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable;
         entry->QueryRoutine != nullptr || entry->Name != nullptr; entry++)
        deletes |= (entry->Flags & RTL_QUERY_REGISTRY_DELETE) != 0;
    KeyRef top;
    NTSTATUS status =
        OpenRelative(RelativeTo, Path, KEY_QUERY_VALUE | (deletes ? KEY_SET_VALUE : 0), false, &top);
    // Only a missing key is excused by OPTIONAL; an access or parameter failure is still returned.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND && (RelativeTo & RTL_REGISTRY_OPTIONAL))
        return STATUS_SUCCESS;
    if (!NT_SUCCESS(status))
        return status;
    // top is moved into the walk; its entries then run against it and its subkeys.
    return TableQuery(std::move(top), Context).Run(QueryTable);
}

NTSTATUS RtlQueryRegistryValuesEx(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                  PVOID Context, PVOID Environment)
{
    // Behaves exactly as RtlQueryRegistryValues.
    return RtlQueryRegistryValues(RelativeTo, Path, QueryTable, Context, Environment);
}

// The key must exist; the value is created or replaced.
NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                               PVOID ValueData, ULONG ValueLength)
{
    // A value name is required, and null data is allowed only with length 0.
    if (ValueName == nullptr || (ValueData == nullptr && ValueLength != 0))
        return STATUS_INVALID_PARAMETER;
    KeyRef key;
    // Opened, not created, so writing under a missing key fails with the open's status.
    NTSTATUS status = OpenRelative(RelativeTo, Path, KEY_SET_VALUE, false, &key);
    if (!NT_SUCCESS(status))
        return status;
    return Hive::Get().SetValue(key, ValueName, ValueType, ValueData, ValueLength);
}

NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path)
{
    KeyRef key;
    // No right is required, so any key handle passes; the call only reports whether the key
    // resolves.
    return OpenRelative(RelativeTo, Path, 0, false, &key);
}

// Creates every missing key along the path.
NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path)
{
    KeyRef key;
    // Creating with a handle root opens the handle's key and creates nothing.
    return OpenRelative(RelativeTo, Path, 0, true, &key);
}

NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName)
{
    // Unlike the Zw call, which accepts an empty counted name, a null name here is refused.
    if (ValueName == nullptr)
        return STATUS_INVALID_PARAMETER;
    KeyRef key;
    NTSTATUS status = OpenRelative(RelativeTo, Path, KEY_SET_VALUE, false, &key);
    if (!NT_SUCCESS(status))
        return status;
    return Hive::Get().DeleteValue(key, ValueName);
}

} // extern "C"

namespace host
{

NTSTATUS RegistrySetValue(std::u16string_view keyPath, std::u16string_view valueName, ULONG type,
                          const void* data, size_t size)
{
    KeyRef key;
    // Setting through the host creates any missing keys on the path first.
    NTSTATUS status = Hive::Get().CreatePath(nullptr, keyPath, &key);
    if (!NT_SUCCESS(status))
        return status;
    return Hive::Get().SetValue(key, valueName, type, data, size);
}

NTSTATUS RegistrySetDword(std::u16string_view keyPath, std::u16string_view valueName, ULONG value)
{
    // The value is passed by address, so its bytes are stored in host byte order as REG_DWORD.
    return RegistrySetValue(keyPath, valueName, REG_DWORD, &value, sizeof(value));
}

NTSTATUS RegistrySetQword(std::u16string_view keyPath, std::u16string_view valueName, ULONGLONG value)
{
    return RegistrySetValue(keyPath, valueName, REG_QWORD, &value, sizeof(value));
}

NTSTATUS RegistrySetString(std::u16string_view keyPath, std::u16string_view valueName,
                           std::u16string_view value, ULONG type)
{
    std::u16string text(value);
    // The terminator is stored too. For example, u"ab" is stored as 6 bytes.
    return RegistrySetValue(keyPath, valueName, type, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
}

NTSTATUS RegistrySetMultiString(std::u16string_view keyPath, std::u16string_view valueName,
                                const std::vector<std::u16string>& strings)
{
    // Each string is followed by a terminator, and the c_str terminator closes the list. For
    // example, {"a", "bc"} gives "a\0bc\0\0", 12 bytes; an empty list stores a single terminator.
    std::u16string text;
    for (const std::u16string& string : strings) {
        text += string;
        text += u'\0';
    }
    return RegistrySetValue(keyPath, valueName, REG_MULTI_SZ, text.c_str(),
                            (text.size() + 1) * sizeof(WCHAR));
}

NTSTATUS RegistryCreateKey(std::u16string_view keyPath)
{
    KeyRef key;
    // The created key reference is not needed; only the status is returned.
    return Hive::Get().CreatePath(nullptr, keyPath, &key);
}

NTSTATUS RegistryDeleteValue(std::u16string_view keyPath, std::u16string_view valueName)
{
    KeyRef key;
    // The key must exist; a missing one returns the open's status.
    NTSTATUS status = OpenPath(keyPath, &key);
    if (!NT_SUCCESS(status))
        return status;
    return Hive::Get().DeleteValue(key, valueName);
}

std::optional<RegistryValue> RegistryGetValue(std::u16string_view keyPath, std::u16string_view valueName)
{
    KeyRef key;
    hive::Value value;
    // Any failure, of the open or the query, is reported the same way, as no value.
    if (!NT_SUCCESS(OpenPath(keyPath, &key)) || !NT_SUCCESS(Hive::Get().QueryValue(key, valueName, &value)))
        return std::nullopt;
    return RegistryValue{value.type, std::move(value.data)};
}

bool RegistryKeyExists(std::u16string_view keyPath)
{
    KeyRef key;
    return NT_SUCCESS(OpenPath(keyPath, &key));
}

std::vector<std::u16string> RegistrySubkeys(std::u16string_view keyPath)
{
    std::vector<std::u16string> names;
    KeyRef key;
    hive::KeyInfo info;
    // Subkeys are listed from index 0 until the first failing enumeration; a missing key gives an
    // empty list.
    if (NT_SUCCESS(OpenPath(keyPath, &key)))
        for (ULONG i = 0; NT_SUCCESS(Hive::Get().EnumerateKey(key, i, &info)); i++)
            names.push_back(info.name);
    return names;
}

std::vector<std::u16string> RegistryValueNames(std::u16string_view keyPath)
{
    std::vector<std::u16string> names;
    KeyRef key;
    hive::Value value;
    // Value names are gathered the same way, index by index until the hive reports a failure.
    if (NT_SUCCESS(OpenPath(keyPath, &key)))
        for (ULONG i = 0; NT_SUCCESS(Hive::Get().EnumerateValue(key, i, &value)); i++)
            names.push_back(value.name);
    return names;
}

NTSTATUS RegistryDeleteTree(std::u16string_view keyPath)
{
    KeyRef key;
    NTSTATUS status = OpenPath(keyPath, &key);
    if (!NT_SUCCESS(status))
        return status;
    // The key and everything under it go in one hive call.
    return Hive::Get().DeleteTree(key);
}

void RegistryClear()
{
    // Empties the whole hive, for every caller of this process.
    Hive::Get().Clear();
}

int RegistryAddObserver(RegistryObserver observer)
{
    // The returned cookie is what RegistryRemoveObserver takes to remove this observer.
    return Hive::Get().AddObserver(std::move(observer));
}

void RegistryRemoveObserver(int cookie)
{
    // Takes the cookie that RegistryAddObserver returned.
    Hive::Get().RemoveObserver(cookie);
}

} // namespace host
