// The small trace and conversion routines that sit beside the RIL worker.
#include "async_ril.h"

#include "ril_trace.h"
#include "trace_util.h"

#include <string.h>

namespace {

// print_line shows at most this many bytes per trace line, and print_lines splits longer buffers
// into chunks of this size.
constexpr int kPrintLineBytes = 120;
// trace_mdm_rawbuffer: 33 bytes on the first line, 32 on each further one.
constexpr int kRawFirstLineEnd = 32;
constexpr int kRawLineBytes = 32;
// Room for one line of trace_mdm_rawbuffer: at most 33 bytes at two hex digits each is 66
// characters plus the terminator.
constexpr int kRawAreaSize = 2190;

} // namespace

void print_line(const uint8_t* buffer, int count)
{
    if (buffer == nullptr || count <= 0)
        return;
    char line[kPrintLineBytes + 1];
    // Zero bytes print as spaces so that the trace string does not end early, and bytes past the
    // 120th are dropped.
    int n = count < kPrintLineBytes ? count : kPrintLineBytes;
    for (int i = 0; i < n; i++)
        line[i] = buffer[i] == 0 ? ' ' : static_cast<char>(buffer[i]);
    line[n] = '\0';
    RIL_TRACE(RIL_MASK_FLOW, "print_line : %s", line);
}

void print_lines(const uint8_t* buffer, int count)
{
    int left = static_cast<uint8_t>(count);
    for (; buffer != nullptr && left > kPrintLineBytes; left -= kPrintLineBytes, buffer += kPrintLineBytes)
        print_line(buffer, kPrintLineBytes);
    // The remainder goes out last and may be exactly 120 bytes. print_line ignores it when it is
    // zero or when the buffer is null.
    print_line(buffer, left);
}

void trace_bytes_decimal(const uint8_t* buffer, int count)
{
    for (int i = 0; buffer != nullptr && i < count; i++)
        RIL_TRACE(RIL_MASK_FLOW, "%d", buffer[i]);
    RIL_TRACE(RIL_MASK_FLOW, "\n");
}

void trace_mdm_rawbuffer(const uint8_t* buffer, uint16_t length, const char* caption)
{
    if (caption != nullptr)
        RIL_TRACE(RIL_MASK_FLOW, "buf  of type %s of len %d is ------", caption, length);
    // The caption is traced whatever the mask, but the hex lines are built only when flow tracing
    // is wanted.
    if (buffer == nullptr || !ril_trace_wanted(RIL_MASK_FLOW))
        return;
    // One area per thread, and each line starts it afresh, so no dump can run past its end.
    thread_local char area[kRawAreaSize];
    int used = 0;
    for (int i = 0; i < length; i++) {
        area[used++] = hex_digit_upper(buffer[i] >> 4);
        area[used++] = hex_digit_upper(buffer[i] & 0xF);
        // For example, 70 bytes give lines over indices 0 to 32, 33 to 64 and 65 to 69, which is
        // 33, 32 and 5 bytes.
        bool lineEnds = i == length - 1 || i == kRawFirstLineEnd ||
                        (i > kRawFirstLineEnd && (i - kRawFirstLineEnd) % kRawLineBytes == 0);
        if (lineEnds) {
            area[used] = '\0';
            RIL_TRACE(RIL_MASK_FLOW, "trace_mdm_rawbuffer : %s", area);
            used = 0;
        }
    }
}

bool buffer_has_nonzero(const uint8_t* buffer, int count)
{
    for (int i = 0; buffer != nullptr && i < count; i++)
        if (buffer[i] != 0)
            return true;
    return false;
}

void convert_U8_to_ASCII(const uint8_t* input, int count, uint8_t* output)
{
    if (input == nullptr || output == nullptr || count <= 0)
        return;
    trace_hex_bufs(input, nullptr, count, "convert_U8_to_ASCII : 8bit input  data before conversion->");
    // Or-ing with 0x30 turns the values 0 to 9 into the ASCII digits '0' to '9', so 7 becomes
    // 0x37.
    for (int i = 0; i < count; i++)
        output[i] = static_cast<uint8_t>(input[i] | 0x30);
    trace_hex_bufs(output, nullptr, count, "convert_U8_to_ASCII : ASCII  data after conversion->");
}

void convert_U8_to_U16(const uint8_t* input, int count, uint8_t* output, int* length)
{
    if (input == nullptr || output == nullptr || length == nullptr || count < 0)
        return;
    // When the output is short of room, the count is cut to whole pairs: a capacity of 7 with 5
    // input bytes keeps 3 bytes and reports 6.
    if (*length < 2 * count)
        count = *length / 2;
    for (int i = 0; i < count; i++) {
        // Each byte becomes a little-endian 16-bit unit, with the low byte first and a zero high
        // byte.
        output[2 * i] = input[i];
        output[2 * i + 1] = 0;
    }
    *length = 2 * count;
}

void convert_U16_to_U8(const uint8_t* input, int byte_count, uint8_t* output, int* length)
{
    if (input == nullptr || output == nullptr || length == nullptr || byte_count < 0)
        return;
    // The byte count is cut to twice the capacity: 10 bytes into a capacity of 3 become 6, giving
    // 3 bytes out. An odd count drops its last byte.
    if (*length < byte_count / 2)
        byte_count = 2 * *length;
    trace_hex_bufs(input, nullptr, byte_count, "16bit input  data before conversion");
    // Keeps the low byte of each little-endian unit and drops the high one, whatever its value.
    for (int i = 0; i < byte_count / 2; i++)
        output[i] = input[2 * i];
    *length = byte_count / 2;
    trace_hex_bufs(output, nullptr, *length, "8bit  data after conversion->");
}
