// The device-services record and the UUID conversions. Positions are computed in 64 bits, so that no
// count or offset from the modem can wrap a bound.
#include "device_services_info.h"

#include "IhvServices/mbim_byteorder.h"
#include "memutil.h"
#include "ril_trace.h"

#include <string.h>

namespace {

// Reads a 32-bit field in host order from any alignment. It checks no bound, so each caller must
// first prove that the position lies inside the buffer.
uint32_t Get32(const uint8_t* buffer, uint64_t position)
{
    uint32_t value;
    memcpy(&value, buffer + position, sizeof(value));
    return value;
}

void Put32(uint8_t* buffer, uint64_t position, uint32_t value)
{
    memcpy(buffer + position, &value, sizeof(value));
}

// Position of a service's {offset, size} pair: index 0 is at 8 and index 2 is at 24.
uint64_t PairPosition(uint64_t index)
{
    return MBIM_DEVSRV_HEADER_SIZE + MBIM_DEVSRV_PAIR_SIZE * index;
}

} // namespace

// ---- UUIDT ---------------------------------------------------------------------------------------

int UUIDT::s_little_endian = 1;

// Keeps the GUID unchanged in guid, and its MBIM-order form in big_endian and, as bytes, in
// stream. The flag is forced to 1 first, so the swap always runs.
UUIDT::UUIDT(const GUID& from) : stream_length(sizeof(stream)), guid(from)
{
    s_little_endian = 1;
    big_endian = s_little_endian ? mbim_uuid_swap(from) : from;
    memcpy(stream, &big_endian, sizeof(stream));
}

void UUIDT::Convert_GUID_toBigE(GUID* out, GUID* in)
{
    if (out == nullptr || in == nullptr)
        return;
    if (s_little_endian)
        *in = mbim_uuid_swap(*in);
    *out = *in;
}

int UUIDT::Convert_GUID_toBigE(uint8_t* out, uint32_t length, const GUID& from)
{
    if (out == nullptr || length < sizeof(GUID))
        return -1;
    GUID converted = s_little_endian ? mbim_uuid_swap(from) : from;
    memcpy(out, &converted, sizeof(converted));
    return 0;
}

int UUIDT::Convert_BigE_toGUID(GUID* out, const uint8_t* bytes, uint32_t length)
{
    if (out == nullptr || bytes == nullptr || length < sizeof(GUID))
        return -1;
    GUID raw;
    memcpy(&raw, bytes, sizeof(raw));
    *out = s_little_endian ? mbim_uuid_swap(raw) : raw;
    return 0;
}

void UUIDT::Toggle_BLEndian_GUID(GUID* out, GUID* in)
{
    if (in == nullptr)
        return;
    *in = mbim_uuid_swap(*in);
    if (out != nullptr)
        *out = *in;
}

void UUIDT::Toggle_BLEndian_GUID(UUIDT& uuid, GUID* out)
{
    Show(uuid.big_endian);
    uuid.big_endian = mbim_uuid_swap(uuid.big_endian);
    uuid.guid = mbim_uuid_swap(uuid.guid);
    Show(uuid.big_endian);
    if (out != nullptr)
        *out = uuid.big_endian;
}

// Sets the flag to 1 and reports 1 without inspecting the host.
int UUIDT::isLittleEndianArch()
{
    s_little_endian = 1;
    return 1;
}

void UUIDT::Show(const GUID& guid)
{
    RIL_TRACE(RIL_MASK_FLOW, "UUIDT::Show : guid: %01x %01x %01x %01x", guid.Data1, guid.Data2, guid.Data3,
              guid.Data4[0]);
}

void UUIDT::Show(const UUIDT& uuid)
{
    Show(uuid.guid);
}

// ---- DeviceServicesInfo --------------------------------------------------------------------------

DeviceServicesInfo::DeviceServicesInfo() : buffer_(nullptr), allocated_(0), used_(0), copied_count_(0), appended_(0) {}

DeviceServicesInfo::~DeviceServicesInfo()
{
    if (buffer_ != nullptr)
        MEMUTIL_FREE(buffer_);
}

// Walks the pairs in order and requires each element to start where the previous one ended. With 2
// services the first must start at 24; with a CidCount of 1 it is 32 bytes long, so the second
// must start at 56.
bool DeviceServicesInfo::IsWellFormedList(const uint8_t* info, uint32_t length)
{
    if (info == nullptr || length < MBIM_DEVSRV_HEADER_SIZE)
        return false;
    uint64_t count = Get32(info, 0);
    uint64_t expected = PairPosition(count);
    if (expected > length)
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t offset = Get32(info, PairPosition(i));
        uint64_t size = Get32(info, PairPosition(i) + 4);
        if (offset != expected || size < MBIM_DEVSRV_ELEMENT_FIXED || offset + size > length)
            return false;
        // This read stays inside the buffer: offset + size is within length and size is at least
        // 28, so the CidCount field at offset + 24 is in range.
        if (mbim_devsrv_element_size(Get32(info, offset + MBIM_DEVSRV_CIDCOUNT_OFFSET)) != size)
            return false;
        expected = offset + size;
    }
    return true;
}

uint32_t DeviceServicesInfo::ServiceCount() const
{
    return buffer_ != nullptr && allocated_ >= MBIM_DEVSRV_HEADER_SIZE ? Get32(buffer_, 0) : 0;
}

int DeviceServicesInfo::SetDeviceSrvHeader(const uint8_t* info, uint32_t length, uint32_t size)
{
    if (buffer_ != nullptr)
        MEMUTIL_FREE(buffer_);
    // A previous buffer is dropped and the counts cleared before anything is checked, so a refused
    // header leaves a fresh buffer with nothing used.
    allocated_ = used_ = copied_count_ = appended_ = 0;
    buffer_ = static_cast<uint8_t*>(MEMUTIL_ALLOC(size));
    if (buffer_ == nullptr)
        return -1;
    allocated_ = size;
    if (info == nullptr || length < MBIM_DEVSRV_HEADER_SIZE)
        return -1;
    uint32_t count = Get32(info, 0);
    // Header length for count services: 3 services need 8 + 3 × 8 = 32 bytes, which must fit both
    // the source and the new buffer.
    uint64_t header = PairPosition(count);
    if (header > length || header > size) {
        RIL_TRACE(RIL_MASK_ERROR, "DeviceServicesInfo::SetDeviceSrvHeader : header of %u services does not fit %u/%u",
                  count, length, size);
        return -1;
    }
    copied_count_ = count;
    // Only the counts and pairs are copied here. The elements follow later through
    // SetDeviceSrvElemsToDataBuffer, once AddServiceToHeader has made room for every new pair.
    memcpy(buffer_, info, header);
    used_ = static_cast<uint32_t>(header);
    return 0;
}

int DeviceServicesInfo::AddServiceToHeader(uint32_t cid_count)
{
    if (buffer_ == nullptr || allocated_ < static_cast<uint64_t>(used_) + MBIM_DEVSRV_PAIR_SIZE) {
        RIL_TRACE(RIL_MASK_ERROR,
                  "DeviceServicesInfo::AddServiceToHeader : Error! insufficient infoBufferlength to add a service! cur: %d, maxavail: %d",
                  used_, allocated_);
        return -1;
    }
    uint64_t count = ServiceCount();
    uint64_t position = PairPosition(count);
    uint64_t size = mbim_devsrv_element_size(cid_count);
    if (position + MBIM_DEVSRV_PAIR_SIZE > allocated_ || size > UINT32_MAX)
        return -1;
    // The new pair points behind the furthest element (the previous one, in a list laid out in pair
    // order) or, in a list without services, right behind the grown reference list: whatever the
    // modem's order, a new element never lands on a listed one.
    uint64_t offset = PairPosition(count + 1);
    for (uint64_t i = 0; i < count; ++i) {
        // The 8 added here is the shift every listed element is about to receive. For example,
        // pairs {24, 32} and {56, 28} end at 64 and 92 after the shift, so the new pair gets
        // offset 92 and the old ones become 32 and 64.
        uint64_t end = static_cast<uint64_t>(Get32(buffer_, PairPosition(i))) + MBIM_DEVSRV_PAIR_SIZE +
                       Get32(buffer_, PairPosition(i) + 4);
        if (end > offset)
            offset = end;
    }
    if (offset > UINT32_MAX)
        return -1;
    // Only the recorded offsets move here, not any element bytes. That is why the elements are
    // copied from the source afterwards, to where these offsets now point.
    for (uint64_t i = 0; i < count; ++i)
        Put32(buffer_, PairPosition(i), Get32(buffer_, PairPosition(i)) + MBIM_DEVSRV_PAIR_SIZE);
    Put32(buffer_, 0, static_cast<uint32_t>(count + 1));
    Put32(buffer_, position, static_cast<uint32_t>(offset));
    Put32(buffer_, position + 4, static_cast<uint32_t>(size));
    used_ += MBIM_DEVSRV_PAIR_SIZE;
    return 0;
}

int DeviceServicesInfo::SetDeviceSrvElemsToDataBuffer(const uint8_t* info, uint32_t length)
{
    if (buffer_ == nullptr || info == nullptr || length < MBIM_DEVSRV_HEADER_SIZE)
        return -1;
    uint64_t count = Get32(info, 0);
    if (count == 0 || allocated_ < used_ + 4 * count + MBIM_DEVSRV_ELEMENT_FIXED) {
        RIL_TRACE(RIL_MASK_ERROR,
                  "DeviceServicesInfo::SetDeviceSrvElemsToDataBuffer : Error! insufficient infoBufferlength to add a servicebuffer! cur: %d, maxavail: %d",
                  used_, allocated_);
        return -1;
    }
    // The source must be the list whose header was copied: its count has to match, and its
    // reference list must lie within the bytes received.
    if (count != copied_count_ || PairPosition(count) > length)
        return -1;
    // Each element is read at its own pair, inside the bytes received and behind their reference list,
    // and goes where the record's pair of the same index now points, behind the grown reference list;
    // the modem's order and gaps do not matter. Nothing is copied unless every element can be.
    uint64_t header = PairPosition(ServiceCount());
    uint64_t furthest = used_;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t from = Get32(info, PairPosition(i));
        uint64_t size = Get32(info, PairPosition(i) + 4);
        uint64_t to = Get32(buffer_, PairPosition(i));
        // The test to < header keeps every element off the grown reference list, which now also
        // holds the added pairs.
        if (from < PairPosition(count) || from + size > length || to < header || to + size > allocated_) {
            RIL_TRACE(RIL_MASK_ERROR, "DeviceServicesInfo::SetDeviceSrvElemsToDataBuffer : element %u {%u, %u} not copied",
                      static_cast<unsigned>(i), static_cast<unsigned>(from), static_cast<unsigned>(size));
            return -1;
        }
        if (to + size > furthest)
            furthest = to + size;
    }
    for (uint64_t i = 0; i < count; ++i)
        memcpy(buffer_ + Get32(buffer_, PairPosition(i)), info + Get32(info, PairPosition(i)),
               Get32(info, PairPosition(i) + 4));
    // The used length ends at the furthest element end. In the example above the copies land at 32
    // and 64, so used becomes 92.
    used_ = static_cast<uint32_t>(furthest);
    return 0;
}

int DeviceServicesInfo::AddUuidServiceToDataBuffer(const GUID& guid, uint32_t guid_length, const uint32_t* cids,
                                                   uint32_t cid_count)
{
    uint64_t size = mbim_devsrv_element_size(cid_count);
    if (buffer_ == nullptr || ServiceCount() == 0 || guid_length < sizeof(GUID) ||
        allocated_ < used_ + size || (cid_count > 0 && cids == nullptr)) {
        RIL_TRACE(RIL_MASK_ERROR,
                  "DeviceServicesInfo::AddUuidServiceToDataBuffer : Error! insufficient infoBufferlength to add a servicebuffer! cur: %d, maxavail: %d",
                  used_, allocated_);
        return -1;
    }
    // This is the first pair not yet filled: the copied services come first, then each appended
    // one in turn. With 2 copied and none appended, the element goes where pair 2 points, offset
    // 92 in the example.
    uint64_t target = static_cast<uint64_t>(copied_count_) + appended_;
    if (target >= ServiceCount() || PairPosition(target + 1) > allocated_)
        return -1;
    uint64_t offset = Get32(buffer_, PairPosition(target));
    if (offset + size > allocated_)
        return -1;
    // The element holds the 16 GUID bytes in MBIM order, a zeroed DssPayload and MaxDssInstances,
    // the CidCount and then the CIDs. With 2 CIDs it is 36 bytes, so used grows from 92 to 128.
    UUIDT::Convert_GUID_toBigE(buffer_ + offset, sizeof(GUID), guid);
    Put32(buffer_, offset + 16, 0);
    Put32(buffer_, offset + 20, 0);
    Put32(buffer_, offset + MBIM_DEVSRV_CIDCOUNT_OFFSET, cid_count);
    for (uint32_t i = 0; i < cid_count; ++i)
        Put32(buffer_, offset + MBIM_DEVSRV_ELEMENT_FIXED + 4ull * i, cids[i]);
    ++appended_;
    // Behind the elements copied before it; if their copy was refused, the answer still reaches it.
    if (offset + size > used_)
        used_ = static_cast<uint32_t>(offset + size);
    return 0;
}

int DeviceServicesInfo::FindUuidServiceDetails(const uint8_t* buffer, uint32_t used, const GUID& guid,
                                               uint32_t* pair_position, uint32_t* element_offset, uint32_t* index,
                                               uint32_t* count_out)
{
    if (buffer == nullptr) {
        RIL_TRACE(RIL_MASK_ERROR, "DeviceServicesInfo::FindUuidServiceDetails--  ______________<<    input null");
        return -1;
    }
    // The count is trusted only if all its pairs fit the used length: with used 92, at most 10
    // pairs are accepted.
    uint64_t count = used >= MBIM_DEVSRV_HEADER_SIZE ? Get32(buffer, 0) : 0;
    if (count == 0 || used <= 7 || count > (used - MBIM_DEVSRV_HEADER_SIZE) / MBIM_DEVSRV_PAIR_SIZE) {
        RIL_TRACE(RIL_MASK_ERROR, "DeviceServicesInfo::FindUuidServiceDetails : Error! invalid params devsrvscount: %d",
                  static_cast<int>(count));
        return -1;
    }
    uint64_t last_end = static_cast<uint64_t>(Get32(buffer, PairPosition(count - 1))) +
                        Get32(buffer, PairPosition(count - 1) + 4);
    if (last_end > used) {
        RIL_TRACE(RIL_MASK_ERROR, "DeviceServicesInfo::FindUuidServiceDetails--  ______________<<   Invalid length bet ptrs %d",
                  static_cast<int>(last_end));
        return -1;
    }
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t offset = Get32(buffer, PairPosition(i));
        uint64_t size = Get32(buffer, PairPosition(i) + 4);
        // An element ending exactly at the used length is not matched: the search ends there.
        if (offset + size >= used || size < MBIM_DEVSRV_ELEMENT_FIXED) {
            RIL_TRACE(RIL_MASK_ERROR,
                      "DeviceServicesInfo::FindUuidServiceDetails--  ______________<<   Invalid length bet ptrs %zd, p=%1p , ol sz: %d",
                      static_cast<size_t>(offset + size), buffer, static_cast<int>(size));
            return -1;
        }
        GUID found;
        // The stored bytes are in MBIM order, so they are converted before being compared with the
        // caller's GUID.
        UUIDT::Convert_BigE_toGUID(&found, buffer + offset, sizeof(GUID));
        if (!IsEqualGUID(found, guid))
            continue;
        if (pair_position != nullptr)
            *pair_position = static_cast<uint32_t>(PairPosition(i));
        if (element_offset != nullptr)
            *element_offset = static_cast<uint32_t>(offset);
        if (index != nullptr)
            *index = static_cast<uint32_t>(i);
        if (count_out != nullptr)
            *count_out = static_cast<uint32_t>(count);
        // The first matching pair wins, so later pairs with the same GUID are never reached.
        return static_cast<int>(i);
    }
    RIL_TRACE(RIL_MASK_FLOW, "DeviceServicesInfo::FindUuidServiceDetails--  ______________<<   Caution! No Match for in %d uuids",
              static_cast<int>(count));
    return -1;
}

bool DeviceServicesInfo::Editable(const GUID& guid, int64_t growth, const char* operation, Edit* edit) const
{
    uint32_t offset = 0, index = 0, count = 0;
    if (FindUuidServiceDetails(buffer_, used_, guid, nullptr, &offset, &index, &count) < 0) {
        RIL_TRACE(RIL_MASK_FLOW, "DeviceServicesInfo::%s--  ______________<<   Couldnt find uuid", operation);
        return false;
    }
    uint64_t end = static_cast<uint64_t>(offset) + Get32(buffer_, PairPosition(index) + 4);
    // Besides fitting the growth, the element must end before the used length and hold at least
    // its 28 fixed bytes. Growth is signed, so for a removal the room test always passes.
    if (used_ < MBIM_DEVSRV_HEADER_SIZE || offset > used_ - MBIM_DEVSRV_HEADER_SIZE ||
        static_cast<int64_t>(allocated_) < static_cast<int64_t>(used_) + growth || end >= used_ ||
        offset + static_cast<uint64_t>(MBIM_DEVSRV_ELEMENT_FIXED) > end) {
        RIL_TRACE(RIL_MASK_ERROR, "DeviceServicesInfo::%s--  ______________<<   invalid params len: %d, itend: %d, max: %d ",
                  operation, used_, static_cast<int>(end), allocated_);
        return false;
    }
    *edit = {offset, index, count, end};
    return true;
}

void DeviceServicesInfo::ResizeElement(const Edit& edit, int32_t delta)
{
    // The elements behind this one move, whatever their pairs' order.
    for (uint64_t i = 0; i < edit.count; ++i)
        if (i != edit.index && Get32(buffer_, PairPosition(i)) >= edit.end)
            Put32(buffer_, PairPosition(i), Get32(buffer_, PairPosition(i)) + delta);
    // Put32 stores the 32-bit sum, so a delta of -4 takes 4 off the size through unsigned wrap.
    Put32(buffer_, PairPosition(edit.index) + 4, Get32(buffer_, PairPosition(edit.index) + 4) + delta);
    uint64_t cids = edit.offset + static_cast<uint64_t>(MBIM_DEVSRV_CIDCOUNT_OFFSET);
    // delta / 4 counts whole CIDs: +4 adds one to CidCount and -4 removes one.
    Put32(buffer_, cids, Get32(buffer_, cids) + delta / 4);
    used_ += delta;
}

int DeviceServicesInfo::AddCIDtoService(const GUID& guid, uint32_t cid)
{
    Edit edit;
    if (!Editable(guid, 4, "AddCIDtoService", &edit))
        return -1;
    // Everything from the element's end up to the used length shifts 4 bytes on, which Editable
    // proved fits, and the new CID fills the freed slot as the element's last entry. Example: an
    // element at 64 of 28 bytes ending at 92, with used 128, moves bytes 92 to 127 up to 96 to 131
    // and puts the CID at 92. Its size becomes 32, its CidCount 1, a later element at 92 moves to
    // 96, and used becomes 132.
    memmove(buffer_ + edit.end + 4, buffer_ + edit.end, used_ - edit.end);
    Put32(buffer_, edit.end, cid);
    ResizeElement(edit, 4);
    return 0;
}

int DeviceServicesInfo::DelCIDtoService(const GUID& guid, uint32_t cid)
{
    Edit edit;
    if (!Editable(guid, -4, "DelCIDtoService", &edit))
        return -1;
    uint64_t offset = edit.offset, end = edit.end;
    // Only the CIDs that lie inside the element are looked at.
    uint64_t listed = Get32(buffer_, offset + MBIM_DEVSRV_CIDCOUNT_OFFSET);
    // room caps the search at the CIDs that fit between the fixed part and the element's end: a
    // 36-byte element has room for 2, whatever its CidCount says.
    uint64_t room = (end - offset - MBIM_DEVSRV_ELEMENT_FIXED) / 4;
    uint64_t cids = listed < room ? listed : room;
    uint64_t found = UINT64_MAX;
    for (uint64_t k = 0; k < cids; ++k)
        if (Get32(buffer_, offset + MBIM_DEVSRV_ELEMENT_FIXED + 4 * k) == cid)
            found = k;
    if (listed == 0 || found == UINT64_MAX)
        return -1;
    uint64_t removed = offset + MBIM_DEVSRV_ELEMENT_FIXED + 4 * found;
    // Everything behind the removed CID, up to the used length, moves 4 bytes back and closes the
    // gap before the size and offsets shrink.
    memmove(buffer_ + removed, buffer_ + removed + 4, used_ - removed - 4);
    ResizeElement(edit, -4);
    return 0;
}
