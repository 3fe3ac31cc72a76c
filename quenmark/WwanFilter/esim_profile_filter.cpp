// The eUICC profile list as the operating system reads it: provisioning profiles that are not enabled are
// taken out of every profile-list answer, so that nothing lists or offers them. Anything that does not
// have the expected layout goes up as the modem sent it.
#include "filter.h"

namespace
{

constexpr UCHAR kTagProfileInfo = 0xE3;
constexpr UCHAR kTagIccid = 0x5A;
constexpr UCHAR kTagIsdpAid = 0x4F;
constexpr UCHAR kTagProfileClass = 0x95;
constexpr ULONG kProvisioning = 1;
constexpr ULONG kEnabled = 1;
constexpr ULONG kMaxLength = 0xFFFFFF;

// A BER length at b[at] within n bytes: its value, and the number of bytes it takes in `Size`.
bool ReadLength(const UCHAR* b, ULONG n, ULONG at, PULONG Size, PULONG Value)
{
    if (at >= n)
        return false;
    UCHAR first = b[at];
    if (first < 0x80) {
        *Size = 1;
        *Value = first;
        return true;
    }
    if (first < 0x81 || first > 0x83)
        return false;
    ULONG extra = first - 0x80;
    if (n - at - 1 < extra)
        return false;
    ULONG value = 0;
    for (ULONG i = 1; i <= extra; i++)
        value = (value << 8) | b[at + i];
    *Size = 1 + extra;
    *Value = value;
    return true;
}

// The shortest encoding of `Value`: its byte count (0 above three bytes), written when `Out` is given.
ULONG EncodeLength(ULONG Value, PUCHAR Out)
{
    ULONG size = Value < 0x80 ? 1 : Value <= 0xFF ? 2 : Value <= 0xFFFF ? 3 : Value <= kMaxLength ? 4 : 0;
    if (Out != nullptr && size != 0) {
        if (size == 1) {
            Out[0] = UCHAR(Value);
        } else {
            Out[0] = UCHAR(0x80 + size - 1);
            for (ULONG i = 1; i < size; i++)
                Out[i] = UCHAR(Value >> (8 * (size - 1 - i)));
        }
    }
    return size;
}

PPROFILE_INFO_NODE NewNode(PFILTER_MODULE_CONTEXT Module)
{
    auto* node = static_cast<PPROFILE_INFO_NODE>(NdisAllocateMemoryWithTagPriority(
        Module->FilterHandle, sizeof(PROFILE_INFO_NODE), FILTER_ALLOC_TAG, NormalPoolPriority));
    if (node != nullptr)
        NdisZeroMemory(node, sizeof(*node));
    return node;
}

// Copies one entry into the last (empty) node and appends a new empty one.
bool Keep(PFILTER_MODULE_CONTEXT Module, PPROFILE_INFO_NODE Head, const UCHAR* Entry, ULONG Length)
{
    PPROFILE_INFO_NODE last = Head;
    while (last->Next != nullptr)
        last = last->Next;
    auto* copy = static_cast<PUCHAR>(
        NdisAllocateMemoryWithTagPriority(Module->FilterHandle, Length, FILTER_ALLOC_TAG, NormalPoolPriority));
    if (copy == nullptr)
        return false;
    PPROFILE_INFO_NODE next = NewNode(Module);
    if (next == nullptr) {
        NdisFreeMemory(copy, 0, 0);
        return false;
    }
    NdisMoveMemory(copy, Entry, Length);
    last->Entry = copy;
    last->Length = Length;
    last->Next = next;
    return true;
}

// Whether a provisioning entry b[h .. e) is enabled; false in `Ok` for a layout deviation. Every element
// read must lie inside the entry.
bool ProvisioningEnabled(const UCHAR* b, ULONG content, ULONG e, bool* Ok)
{
    *Ok = false;
    ULONG at = content;
    if (at + 2 > e || b[at] != kTagIccid)
        return false;
    at += 2 + b[at + 1]; // the iccid's one-byte length
    if (at >= e || b[at] != kTagIsdpAid)
        return false;
    ULONG size;
    ULONG value;
    if (!ReadLength(b, e, at + 1, &size, &value) || value > e - (at + 1 + size))
        return false;
    at += 1 + size + value;
    if (at + 4 > e || b[at] != 0x9F || b[at + 1] != 0x70)
        return false;
    *Ok = true;
    return b[at + 3] == kEnabled; // after the tag and its length byte
}

} // namespace

BOOLEAN EsimParseProfileList(PFILTER_MODULE_CONTEXT Module, PPROFILE_INFO_NODE Head, const UCHAR* b, ULONG n)
{
    ULONG size;
    ULONG value;
    if (n < 2 || b[0] != 0xBF || b[1] != 0x2D || !ReadLength(b, n, 2, &size, &value))
        return TRUE;
    ULONG h = 2 + size;
    if (h >= n || b[h] != 0xA0 || !ReadLength(b, n, h + 1, &size, &value))
        return TRUE;
    h += 1 + size;
    while (h < n) {
        ULONG t;
        ULONG u;
        if (b[h] != kTagProfileInfo || !ReadLength(b, n, h + 1, &t, &u))
            return TRUE;
        // An entry reaching past the response is a deviation like any other.
        if (u > n - (h + 1 + t))
            return TRUE;
        ULONG content = h + 1 + t;
        ULONG e = content + u;
        if (u < 3 || b[e - 3] != kTagProfileClass)
            return TRUE;
        bool keep = true;
        if (b[e - 1] == kProvisioning) {
            bool ok;
            keep = ProvisioningEnabled(b, content, e, &ok);
            if (!ok)
                return TRUE;
        }
        if (keep && !Keep(Module, Head, b + h, e - h))
            return TRUE;
        h = e;
    }
    return FALSE;
}

BOOLEAN EsimBuildProfileList(PFILTER_MODULE_CONTEXT Module, PPROFILE_INFO_NODE Head, PUCHAR* Buffer, PULONG Length)
{
    *Buffer = nullptr;
    *Length = 0;
    ULONG64 sum = 0;
    for (PPROFILE_INFO_NODE node = Head; node != nullptr; node = node->Next)
        sum += node->Length;
    if (sum > kMaxLength)
        return TRUE;
    ULONG l = ULONG(sum);
    ULONG lSize = EncodeLength(l, nullptr);
    ULONG m = l + 1 + lSize;
    ULONG mSize = EncodeLength(m, nullptr);
    if (mSize == 0)
        return TRUE;
    ULONG total = 2 + mSize + m;
    auto* out = static_cast<PUCHAR>(
        NdisAllocateMemoryWithTagPriority(Module->FilterHandle, total, FILTER_ALLOC_TAG, NormalPoolPriority));
    if (out == nullptr)
        return TRUE;
    ULONG at = 0;
    out[at++] = 0xBF;
    out[at++] = 0x2D;
    at += EncodeLength(m, out + at);
    out[at++] = 0xA0;
    at += EncodeLength(l, out + at);
    for (PPROFILE_INFO_NODE node = Head; node != nullptr; node = node->Next) {
        if (node->Length != 0)
            NdisMoveMemory(out + at, node->Entry, node->Length);
        at += node->Length;
    }
    *Buffer = out;
    *Length = total;
    return FALSE;
}

void EsimFreeProfileList(PPROFILE_INFO_NODE Head)
{
    while (Head != nullptr) {
        PPROFILE_INFO_NODE next = Head->Next;
        if (Head->Entry != nullptr)
            NdisFreeMemory(Head->Entry, 0, 0);
        NdisFreeMemory(Head, 0, 0);
        Head = next;
    }
}

PUCHAR EsimFilterProfileList(PFILTER_MODULE_CONTEXT Module, const UCHAR* Response, ULONG Length, PULONG NewLength)
{
    *NewLength = 0;
    if (Length < 2 || Response[0] != 0xBF || Response[1] != 0x2D)
        return nullptr;
    PPROFILE_INFO_NODE head = NewNode(Module);
    if (head == nullptr)
        return nullptr;
    PUCHAR buffer = nullptr;
    if (!EsimParseProfileList(Module, head, Response, Length))
        EsimBuildProfileList(Module, head, &buffer, NewLength);
    EsimFreeProfileList(head);
    return buffer;
}

BOOLEAN OidRewriteApduResponse(PFILTER_MODULE_CONTEXT Module, PNDIS_STATUS_INDICATION Indication)
{
    ULONG size = Indication->StatusBufferSize;
    auto* original = static_cast<const UCHAR*>(Indication->StatusBuffer);
    NDIS_WWAN_UICC_APDU_INFO info;
    // Only a whole record whose response lies inside the buffer is read.
    if (original == nullptr || size < sizeof(info)) {
        NdisFIndicateStatus(Module->FilterHandle, Indication);
        return TRUE;
    }
    NdisMoveMemory(&info, original, sizeof(info));
    ULONG length = info.UiccApduInfo.ResponseLength;
    if (length > size - sizeof(info)) {
        NdisFIndicateStatus(Module->FilterHandle, Indication);
        return TRUE;
    }
    auto* copy = static_cast<PUCHAR>(
        NdisAllocateMemoryWithTagPriority(Module->FilterHandle, size, FILTER_ALLOC_TAG, NormalPoolPriority));
    if (copy == nullptr) {
        NdisFIndicateStatus(Module->FilterHandle, Indication);
        return TRUE;
    }
    NdisMoveMemory(copy, original, size);
    ULONG indicated = size; // an answer left as it was keeps its size
    UCHAR sw1 = info.UiccApduInfo.Sw1;
    UCHAR sw2 = info.UiccApduInfo.Sw2;
    if (info.uStatus == WWAN_STATUS_SUCCESS && ((sw1 == 0x90 && sw2 == 0x00) || sw1 == 0x91) && length != 0) {
        ULONG newLength = 0;
        PUCHAR rebuilt = EsimFilterProfileList(Module, copy + sizeof(info), length, &newLength);
        if (rebuilt != nullptr) {
            if (newLength <= length) {
                NdisMoveMemory(copy + sizeof(info), rebuilt, newLength);
                info.UiccApduInfo.ResponseLength = newLength;
                NdisMoveMemory(copy, &info, sizeof(info));
                indicated = newLength + ULONG(sizeof(info));
            }
            NdisFreeMemory(rebuilt, 0, 0);
        }
    }
    PVOID buffer = Indication->StatusBuffer;
    Indication->StatusBuffer = copy;
    Indication->StatusBufferSize = indicated;
    NdisFIndicateStatus(Module->FilterHandle, Indication);
    Indication->StatusBuffer = buffer;
    Indication->StatusBufferSize = size;
    NdisFreeMemory(copy, 0, 0);
    return TRUE;
}
