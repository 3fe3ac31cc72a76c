/*
 * Builds ZIP archives in memory from TestEntry descriptions and provides the tests' small file
 * helpers. For each entry, BuildArchive writes a local header, the body and an optional data
 * descriptor, collects the central record on the side, and finally appends the directory and the
 * end record. Per-entry fields can force a different CRC, method, name length, check byte or extra
 * field into the local header only, so the two copies disagree. Bodies are deflated with zlib for
 * method 8 and encrypted with ZipCryptoKeys when a password is set. The file helpers use the
 * host's Windows-style calls, so paths land in the test sandbox.
 */
#include "zip_fixture.h"

#include "ZipBytes.h"
#include "ZipCrypto.h"

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ziptest
{
namespace
{

void PutText(Bytes* out, const std::string& text)
{
    out->insert(out->end(), text.begin(), text.end());
}

// Raw deflate (negative window bits, no zlib header or trailer), the form ZIP method 8 stores. The
// output is sized by deflateBound, so a single Z_FINISH call completes, and the buffer is then cut
// to total_out.
Bytes Deflate(const std::string& data)
{
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&stream, data.size()));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

} // namespace

Bytes BuildArchive(const std::vector<TestEntry>& entries, size_t junk)
{
    // Optional junk of 0x5A bytes before the archive; every offset below subtracts junk, so
    // offsets count from the archive's own start.
    Bytes out(junk, 0x5A);
    Bytes directory;
    for (const TestEntry& entry : entries) {
        // A negative crc asks for the real CRC-32 of the data; any other value is written as
        // given.
        uint32_t crc = entry.crc >= 0
                           ? static_cast<uint32_t>(entry.crc)
                           : static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()),
                                                         static_cast<uInt>(entry.data.size())));
        // Only method 8 is compressed; any other method, such as 12, stores the data raw under
        // that method number.
        Bytes body = entry.method == 8 ? Deflate(entry.data) : Bytes(entry.data.begin(), entry.data.end());
        // Bit 3 announces a data descriptor; bit 0, added below, marks encryption.
        uint16_t flags = entry.descriptor ? 8 : 0;
        if (entry.password != nullptr) {
            flags |= 1;
            ZipCryptoKeys keys(entry.password);
            // The encryption header is filler except for its last byte, the check byte. That byte
            // is forced when checkByte is set, else it is the high byte of the DOS time for
            // entries with a descriptor, else the high byte of the CRC. Header and body are
            // encrypted in one pass, so the key state carries from the header into the data.
            Bytes header(kZipCryptHeaderSize, 0x33);
            header.back() = entry.checkByte >= 0 ? static_cast<uint8_t>(entry.checkByte)
                            : entry.descriptor   ? static_cast<uint8_t>(kDosTime >> 8)
                                                 : static_cast<uint8_t>(crc >> 24);
            header.insert(header.end(), body.begin(), body.end());
            keys.Encrypt(header.data(), header.size());
            body = header;
        }
        // Taken before the local header is written, so it points at that header.
        uint32_t offset = static_cast<uint32_t>(out.size() - junk);
        // Writes the local header when local is true and the central record otherwise. The local*
        // overrides apply only to the local header, and only the central record carries made-by,
        // attributes and offset. Sizes and CRC go into the local header even when a descriptor
        // follows, and the compressed size includes any encryption header.
        auto header = [&](Bytes* to, bool local) {
            ZipPut32(to, local ? 0x04034B50 : 0x02014B50);
            if (!local)
                ZipPut16(to, entry.madeBy);
            ZipPut16(to, 20);
            ZipPut16(to, flags);
            ZipPut16(to, local && entry.localMethod >= 0 ? entry.localMethod : entry.method);
            ZipPut16(to, kDosTime);
            ZipPut16(to, kDosDate);
            ZipPut32(to, local && entry.localCrc >= 0 ? static_cast<uint32_t>(entry.localCrc) : crc);
            ZipPut32(to, static_cast<uint32_t>(body.size()));
            ZipPut32(to, static_cast<uint32_t>(entry.data.size()));
            ZipPut16(to, local && entry.localNameLength >= 0 ? entry.localNameLength : entry.name.size());
            // The extra field is written only in the local header; the central record says 0.
            ZipPut16(to, local ? entry.localExtra.size() : 0);
            if (!local) {
                ZipPut16(to, 0); // comment
                ZipPut16(to, 0); // disk
                ZipPut16(to, 0); // internal attributes
                ZipPut32(to, entry.external);
                ZipPut32(to, offset);
            }
            PutText(to, entry.name);
            if (local)
                to->insert(to->end(), entry.localExtra.begin(), entry.localExtra.end());
        };
        header(&out, true);
        out.insert(out.end(), body.begin(), body.end());
        if (entry.descriptor) {
            ZipPut32(&out, 0x08074B50);
            ZipPut32(&out, crc);
            ZipPut32(&out, static_cast<uint32_t>(body.size()));
            ZipPut32(&out, static_cast<uint32_t>(entry.data.size()));
        }
        header(&directory, false);
    }
    // The directory starts right after the last entry's data or descriptor.
    uint32_t directoryOffset = static_cast<uint32_t>(out.size() - junk);
    out.insert(out.end(), directory.begin(), directory.end());
    // End record: both disk numbers 0, the entry count for this disk and in total, the directory's
    // size and offset, and no comment.
    ZipPut32(&out, 0x06054B50);
    ZipPut16(&out, 0);
    ZipPut16(&out, 0);
    ZipPut16(&out, entries.size());
    ZipPut16(&out, entries.size());
    ZipPut32(&out, static_cast<uint32_t>(directory.size()));
    ZipPut32(&out, directoryOffset);
    ZipPut16(&out, 0);
    return out;
}

// An extended-timestamp extra block: id, size, flag byte, then 4-byte Unix times. The size
// defaults to one byte plus four per time, 13 for three times; a non-negative sizeField overrides
// it, so the size can disagree with what follows.
Bytes TimestampBlock(uint8_t flags, const std::vector<int32_t>& times, int sizeField)
{
    Bytes block;
    ZipPut16(&block, 0x5455);
    ZipPut16(&block, sizeField >= 0 ? static_cast<uint32_t>(sizeField) : 1 + 4 * times.size());
    block.push_back(flags);
    for (int32_t time : times)
        ZipPut32(&block, static_cast<uint32_t>(time));
    return block;
}

void WriteFileBytes(const char* path, const Bytes& bytes)
{
    // CREATE_ALWAYS replaces an existing file; a failure to create throws, so the test stops
    // instead of reading stale data.
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error(std::string("cannot create ") + path);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

std::string ReadFileText(const char* path)
{
    // Shared for writing too: a log read while the service runs must not cost the service a line.
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    // "<missing>" stands for a file that cannot be opened, so tests can expect absence as text.
    if (file == INVALID_HANDLE_VALUE)
        return "<missing>";
    std::string text;
    char buffer[4096];
    DWORD count = 0;
    // Reads in 4096-byte chunks until a read fails or returns no bytes at the end.
    while (ReadFile(file, buffer, sizeof(buffer), &count, nullptr) && count > 0)
        text.append(buffer, count);
    CloseHandle(file);
    return text;
}

std::vector<std::string> ListTree(const std::string& root)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // Names are relative to root with forward slashes and are sorted below, so results compare
        // in a fixed order.
        std::string name = std::filesystem::relative(entry.path(), root).generic_string();
        if (name.find(':') == std::string::npos) // the host's metadata sidecars
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// BRENNICK_TEST_DATA gives the data directory; a file that cannot be opened yields empty bytes,
// which callers check.
Bytes ReadDataFile(const std::string& name)
{
    std::ifstream in(std::string(BRENNICK_TEST_DATA) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace ziptest
