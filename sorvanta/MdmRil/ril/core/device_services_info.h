// The editable copy of a DEVICE_SERVICES information buffer, and the conversion of service UUIDs
// between GUID form and the byte order MBIM messages carry.
//
// The buffer holds {DeviceServicesCount, MaxDssSessions, one {offset, size} pair per service, then the
// elements {DeviceServiceId, DssPayload, MaxDssInstances, CidCount, CidList}}; offsets count from the
// start of the buffer. Every operation checks the positions it reads and writes against the buffer, so
// a hostile list is refused (-1, buffer unchanged) and never read or written outside it.
#pragma once

#include <windows.h>

#include <stdint.h>

#define MBIM_DEVSRV_HEADER_SIZE 8
#define MBIM_DEVSRV_PAIR_SIZE 8
#define MBIM_DEVSRV_ELEMENT_FIXED 28
#define MBIM_DEVSRV_CIDCOUNT_OFFSET 24

// Size of an element listing `cid_count` CIDs.
constexpr uint64_t mbim_devsrv_element_size(uint64_t cid_count)
{
    return MBIM_DEVSRV_ELEMENT_FIXED + 4 * cid_count;
}

class UUIDT {
public:
    explicit UUIDT(const GUID& guid);

    // The MBIM-order form into `out`; the input is converted in place as well, so callers pass a copy.
    static void Convert_GUID_toBigE(GUID* out, GUID* in);
    // The 16 MBIM-order bytes; -1 when the stream is missing or shorter than 16.
    static int Convert_GUID_toBigE(uint8_t* stream, uint32_t length, const GUID& guid);
    // The GUID of 16 MBIM-order bytes; -1 when an argument is missing or the length is below 16.
    static int Convert_BigE_toGUID(GUID* out, const uint8_t* bytes, uint32_t length);
    // Swaps the first three fields whatever the flag, in place and into the output.
    static void Toggle_BLEndian_GUID(GUID* out, GUID* in);
    // Toggles both stored forms and copies the first into the output.
    static void Toggle_BLEndian_GUID(UUIDT& uuid, GUID* out);
    static int isLittleEndianArch();
    static void Show(const GUID& guid);
    static void Show(const UUIDT& uuid);

    GUID big_endian;
    uint8_t stream[16];
    uint32_t stream_length;
    GUID guid;

private:
    static int s_little_endian;
};

class DeviceServicesInfo {
public:
    DeviceServicesInfo();
    ~DeviceServicesInfo();
    DeviceServicesInfo(const DeviceServicesInfo&) = delete;
    DeviceServicesInfo& operator=(const DeviceServicesInfo&) = delete;

    // Whether an information buffer of `length` bytes is laid out as a modem is expected to lay it out:
    // its reference list fits, the elements follow one another in pair order from right behind the list
    // without gaps, and each lies inside the buffer with the size its CidCount gives. The record edits
    // lists laid out otherwise too.
    static bool IsWellFormedList(const uint8_t* info, uint32_t length);

    // A new zeroed buffer of `size` bytes with the header (counts and reference list) of `info` copied;
    // -1 (no buffer) when memory runs out, -1 (nothing copied) when the header does not fit.
    int SetDeviceSrvHeader(const uint8_t* info, uint32_t length, uint32_t size);
    // Appends a pair for a service of `cid_count` CIDs; every element moves 8 bytes on.
    int AddServiceToHeader(uint32_t cid_count);
    // Copies each element of `info` to where the record's pair of the same index now points.
    int SetDeviceSrvElemsToDataBuffer(const uint8_t* info, uint32_t length);
    // Writes a new element at the next prepared pair.
    int AddUuidServiceToDataBuffer(const GUID& guid, uint32_t guid_length, const uint32_t* cids, uint32_t cid_count);
    int AddCIDtoService(const GUID& guid, uint32_t cid);
    // Removes the last occurrence of `cid`.
    int DelCIDtoService(const GUID& guid, uint32_t cid);
    // Index of the service's pair, or -1; an element ending at or beyond `used` is never matched. The
    // outputs that are given receive the pair's position, the element's offset, the index and the count.
    static int FindUuidServiceDetails(const uint8_t* buffer, uint32_t used, const GUID& guid,
                                      uint32_t* pair_position, uint32_t* element_offset, uint32_t* index,
                                      uint32_t* count);
    uint32_t getInfoBufLength() const { return used_; }
    const uint8_t* Buffer() const { return buffer_; }

private:
    struct Edit {
        uint32_t offset; // of the element
        uint32_t index;  // of its pair
        uint32_t count;  // of pairs
        uint64_t end;    // of the element
    };
    // DeviceServicesCount of the buffer; 0 without a buffer that holds it.
    uint32_t ServiceCount() const;
    // Finds the listed service whose element can be edited in place, `growth` bytes fitting the buffer.
    bool Editable(const GUID& guid, int64_t growth, const char* operation, Edit* edit) const;
    // Grows or shrinks the element by `delta` bytes (whole CIDs): its size, CidCount, the offsets of the
    // pairs after it and the used length.
    void ResizeElement(const Edit& edit, int32_t delta);

    uint8_t* buffer_;
    uint32_t allocated_;
    uint32_t used_;
    uint32_t copied_count_;
    uint32_t appended_;
};
