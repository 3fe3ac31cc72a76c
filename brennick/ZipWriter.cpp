// Entries are written with a provisional local header (sizes unknown, data descriptor flag); once the
// data is out, a positionable output gets the header rewritten with the final values, anything else
// gets a data descriptor. Data is deflated by zlib as a raw stream at level 8.
#include "ZipWriter.h"

#include "ZipBytes.h"
#include "ZipCrypto.h"

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Last result of the writer half. CreateZip sets it through Record and every handle operation sets
// it through OnState; FormatZipWriterResult reads it when given kZipLastResult.
ZipResult g_lastWriterResult = ZipResult::Success;

// Size of the stack buffers for stored reads and for deflate output.
constexpr DWORD kBlockSize = 16384;
// Each deflated entry reads its source in chunks of this size, into one heap buffer allocated per
// entry.
constexpr DWORD kDeflateInputSize = 65536;
constexpr int kDeflateLevel = 8;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint16_t kFlagEncrypted = 0x1;
// General-purpose flag bits for the entry. The maximum-compression bit is only written when a
// positionable output gets its local header rewritten.
constexpr uint16_t kFlagMaximum = 0x2;
// Set in every provisional local header. It is dropped only when the header is rewritten with
// final values.
constexpr uint16_t kFlagDataDescriptor = 0x8;
constexpr uint16_t kVersionNeeded = 20;
constexpr uint16_t kVersionMadeBy = 0x0B17; // NTFS host, format 2.3
// Put in the provisional header as the uncompressed size when the source is a stream of
// unannounced length.
constexpr uint32_t kUnknownSize = 0xFFFFFFFF;
constexpr uint32_t kStreamAttributes = 0x80000000;
constexpr uint32_t kFolderAttributes = 0x41C00010;
// 17 = 4 bytes of extra-field id and length, 1 flags byte, and three 4-byte times.
constexpr uint32_t kLocalExtraSize = 17;
// 9 = 4 bytes of id and length, 1 flags byte, and the modification time alone.
constexpr uint32_t kCentralExtraSize = 9;
// Checks compare with >=, so a size or offset equal to this value is refused as well.
constexpr uint64_t kFieldLimit = 0xFFFFFFFF; // without ZIP64, sizes and offsets stay below this
// Octal owner-execute bit of the Unix mode placed in the upper half of the external attributes.
constexpr uint32_t kOwnerExecute = 0100;
constexpr uint64_t kImageMinimumSize = 40; // an executable image is longer than this

// Whether the file, read from its start, begins with one of the published executable-image signatures
// (DOS, segmented, linear and portable executables). Leaves the file position past what it read.
bool HasImageSignature(HANDLE file)
{
    // The two-byte magic values are compared with memcmp, so these entries are not strings and
    // carry no terminating NUL.
    static const char kSignatures[][2] = {{'M', 'Z'}, {'N', 'E'}, {'L', 'E'}, {'P', 'E'}};
    char magic[2];
    DWORD count = 0;
    // A read failure or a file shorter than two bytes counts as not an image.
    if (!ReadFile(file, magic, sizeof(magic), &count, nullptr) || count != sizeof(magic))
        return false;
    for (const auto& signature : kSignatures)
        if (memcmp(magic, signature, sizeof(magic)) == 0)
            return true;
    return false;
}

// Unix time of a FILETIME (UTC).
uint32_t UnixTime(const FILETIME& time)
{
    ULONGLONG ticks = (ULONGLONG(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    // FILETIME counts 100 ns ticks since 1601. Dividing by 10^7 gives seconds, and 11644473600 is
    // the number of seconds from 1601 to 1970. For example, 1970-01-01 gives 116444736000000000
    // ticks, then 11644473600 seconds, then 0.
    return static_cast<uint32_t>(ticks / 10000000ULL - 11644473600ULL);
}

// DOS date in the high half, DOS time in the low half.
uint32_t DosDateTime(const SYSTEMTIME& time)
{
    // Year since 1980 goes in bits 9-15, month in 5-8, day in 0-4. For 2000-03-15 that is
    // (20<<9)|(3<<5)|15 = 10351. Seconds are halved, so 13:45:31 becomes (13<<11)|(45<<5)|15 =
    // 28079.
    uint32_t date = static_cast<uint32_t>((time.wYear - 1980) << 9 | time.wMonth << 5 | time.wDay);
    uint32_t clock = static_cast<uint32_t>(time.wHour << 11 | time.wMinute << 5 | time.wSecond / 2);
    return date << 16 | clock;
}

// Values an entry needs for its local header, its central record and its data descriptor. Offset
// is the local header's position counted from the start of the file, origin_ included.
struct EntryHeader {
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t dosDateTime = 0;
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint32_t externalAttributes = 0;
    uint32_t modificationTime = 0;
    uint32_t accessTime = 0;
    uint32_t creationTime = 0;
    uint32_t offset = 0;
};

// The fields a local header and a central header share, from "version needed" to the name's length.
void PutCommonFields(Bytes* out, const EntryHeader& header, const std::string& name)
{
    // The field order is the order a ZIP local header and central header both use after their
    // leading fields.
    ZipPut16(out, kVersionNeeded);
    ZipPut16(out, header.flags);
    ZipPut16(out, header.method);
    ZipPut32(out, header.dosDateTime);
    ZipPut32(out, header.crc);
    ZipPut32(out, header.compressedSize);
    ZipPut32(out, header.uncompressedSize);
    ZipPut16(out, static_cast<uint32_t>(name.size()));
}

// A ZIP local file header: signature, shared fields, extra length and name. It ends with an
// extended-timestamp extra field (id 0x5455) whose flags byte 7 announces that all three times
// follow. Its length is 30 + name + 17 bytes, independent of sizes and CRC, so a rewrite fits
// exactly over the provisional copy.
Bytes LocalHeader(const EntryHeader& header, const std::string& name)
{
    Bytes out;
    ZipPut32(&out, 0x04034B50);
    PutCommonFields(&out, header, name);
    ZipPut16(&out, kLocalExtraSize);
    out.insert(out.end(), name.begin(), name.end());
    ZipPut16(&out, 0x5455);
    ZipPut16(&out, kLocalExtraSize - 4);
    out.push_back(7);
    ZipPut32(&out, header.modificationTime);
    ZipPut32(&out, header.accessTime);
    ZipPut32(&out, header.creationTime);
    return out;
}

// A central directory record. Comment, disk and internal attributes are zero, and it holds the
// local header's offset. Its timestamp field keeps flags 7 but carries only the modification time,
// as the central form of that field does.
Bytes CentralHeader(const EntryHeader& header, const std::string& name)
{
    Bytes out;
    ZipPut32(&out, 0x02014B50);
    ZipPut16(&out, kVersionMadeBy);
    PutCommonFields(&out, header, name);
    ZipPut16(&out, kCentralExtraSize);
    ZipPut16(&out, 0); // comment
    ZipPut16(&out, 0); // disk
    ZipPut16(&out, 0); // internal attributes
    ZipPut32(&out, header.externalAttributes);
    ZipPut32(&out, header.offset);
    out.insert(out.end(), name.begin(), name.end());
    ZipPut16(&out, 0x5455);
    ZipPut16(&out, kCentralExtraSize - 4);
    out.push_back(7);
    ZipPut32(&out, header.modificationTime);
    return out;
}

// Where an entry's data comes from.
struct EntrySource {
    // Only a file opened by path is owned. A handle given by the caller is read but never closed
    // here.
    HANDLE file = INVALID_HANDLE_VALUE;
    bool ownsFile = false;
    // Set for memory sources, where length is the whole block and read is the cursor into it.
    const uint8_t* block = nullptr;
    DWORD length = 0;
    // Bytes delivered so far. After the data loop this becomes the entry's uncompressed size.
    DWORD read = 0;

    ~EntrySource()
    {
        if (ownsFile)
            CloseHandle(file);
    }

    // Up to `size` bytes; false when the source cannot be read.
    bool Read(uint8_t* buffer, DWORD size, DWORD* count)
    {
        *count = 0;
        // Memory copies min(remaining, size). A 100000-byte block read in 16384-byte pieces gives
        // six full reads, then 1696 bytes, then 0, which callers take as end of data.
        if (block != nullptr) {
            *count = length - read < size ? length - read : size;
            memcpy(buffer, block + read, *count);
        } else if (file != INVALID_HANDLE_VALUE && !ReadFile(file, buffer, size, count, nullptr) &&
                   GetLastError() != ERROR_BROKEN_PIPE) { // a pipe's end of data: its writer closed
            return false;
        }
        read += *count;
        return true;
    }
};

// One archive being written. Create must succeed once before anything else. Each Add writes one
// entry completely and queues its central record in pending_. GetMemory or Close then writes the
// queued records and the end record, after which further Adds are refused.
class ZipWriterState
{
  public:
    ~ZipWriterState();

    ZipResult Create(DWORD kind, void* output, DWORD capacity, const char* password);
    ZipResult Add(const char* name, const void* source, DWORD length, DWORD kind);
    ZipResult WriteCentralDirectory();
    ZipResult GetMemory(void** block, DWORD* length);
    ZipResult Close();

  private:
    bool Write(const void* data, DWORD size);
    bool Seek(uint64_t position);
    bool WriteData(const uint8_t* data, DWORD size);
    ZipResult OpenSource(DWORD kind, const void* source, DWORD length, EntrySource* entry,
                         EntryHeader* header, int64_t* announced);
    ZipResult WriteStored(EntrySource* source, uint32_t* crc, uint64_t* written);
    ZipResult WriteDeflated(EntrySource* source, uint32_t* crc, uint64_t* written);

    // Set only at the end of a successful Create. Write refuses to run and latches NotInitialised
    // while it is false.
    bool hasOutput_ = false;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    bool ownsFile_ = false;
    // Non-null for memory output, whether the caller's block or a mapped view. Write and Seek
    // choose memory or file by this alone.
    uint8_t* block_ = nullptr;
    DWORD capacity_ = 0;
    HANDLE mapping_ = nullptr;
    // File position of a caller's handle when the archive began. Header offsets add it, so an
    // archive written mid-file still has offsets counted from the file's start.
    uint64_t origin_ = 0;
    bool positionable_ = false;
    // Output position relative to origin_. end_ is its high-water mark, kept apart because the
    // header rewrite seeks backwards.
    uint64_t position_ = 0;
    uint64_t end_ = 0;
    // First memory-capacity or seek failure. Once set, every later Write fails and Add returns
    // PreviousError.
    ZipResult latched_ = ZipResult::Success;
    bool ended_ = false;
    std::vector<Bytes> pending_;
    std::string password_;
    // Lives only while one encrypted entry is written. Add resets it before and after each entry.
    std::unique_ptr<ZipCryptoKeys> keys_;
    Bytes encryptBuffer_;
    // Created on the first deflated entry and reset for each later one, so zlib's allocations are
    // reused across entries.
    std::unique_ptr<z_stream> deflate_;
};

ZipWriterState::~ZipWriterState()
{
    // deflate_ exists only after deflateInit2 succeeded (a failed init resets it), so deflateEnd
    // is called on initialised streams only.
    if (deflate_)
        deflateEnd(deflate_.get());
}

ZipResult ZipWriterState::Create(DWORD kind, void* output, DWORD capacity, const char* password)
{
    // A state takes one output. A second Create is refused.
    if (hasOutput_)
        return ZipResult::NotInitialised;
    switch (kind) {
    case kZipSourceHandle: {
        file_ = static_cast<HANDLE>(output);
        LARGE_INTEGER zero{}, at{};
        // A handle is positionable when asking for its current position succeeds. Pipes and other
        // streams fail here and get data descriptors instead of header rewrites.
        positionable_ = SetFilePointerEx(file_, zero, &at, FILE_CURRENT) != FALSE;
        origin_ = positionable_ ? static_cast<uint64_t>(at.QuadPart) : 0;
        break;
    }
    case kZipSourceFile:
        if (output == nullptr)
            return ZipResult::BadArguments;
        // CREATE_ALWAYS truncates an existing file. Share mode 0 keeps others from opening it
        // while the archive is written.
        file_ = CreateFileA(static_cast<const char*>(output), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file_ == INVALID_HANDLE_VALUE)
            return ZipResult::CannotOpenFile;
        ownsFile_ = true;
        positionable_ = true;
        break;
    case kZipSourceMemory:
        if (capacity == 0)
            return ZipResult::MemoryTooSmall;
        block_ = static_cast<uint8_t*>(output);
        // With no caller block, a pagefile-backed mapping of capacity bytes is created. Close
        // unmaps and closes it.
        if (block_ == nullptr) {
            mapping_ =
                CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, capacity, nullptr);
            if (mapping_ != nullptr)
                block_ = static_cast<uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, capacity));
            if (block_ == nullptr)
                return ZipResult::OutOfMemory;
        }
        capacity_ = capacity;
        positionable_ = true;
        break;
    default:
        return ZipResult::BadArguments;
    }
    hasOutput_ = true;
    // An empty password is treated as none, since Add encrypts only when password_ is non-empty.
    if (password != nullptr)
        password_ = password;
    return ZipResult::Success;
}

// Output errors of memory and positioning latch; every later add then fails.
bool ZipWriterState::Write(const void* data, DWORD size)
{
    if (latched_ != ZipResult::Success)
        return false;
    if (!hasOutput_) {
        latched_ = ZipResult::NotInitialised;
        return false;
    }
    if (block_ != nullptr) {
        // At most capacity - 1 bytes are ever taken.
        if (position_ + size >= capacity_) {
            latched_ = ZipResult::MemoryTooSmall;
            return false;
        }
        memcpy(block_ + position_, data, size);
    } else {
        DWORD written = 0;
        // A failed or short file write returns false without latching. Each caller turns it into
        // its own result.
        if (!WriteFile(file_, data, size, &written, nullptr) || written != size)
            return false;
    }
    position_ += size;
    // A rewrite of an earlier header leaves end_ at the furthest byte written. GetMemory reports
    // end_ as the archive's length.
    end_ = position_ > end_ ? position_ : end_;
    return true;
}

bool ZipWriterState::Seek(uint64_t position)
{
    if (block_ != nullptr) {
        // Memory seeks only range-check. The same bound as Write keeps the last byte of the block
        // unused.
        if (position >= capacity_) {
            latched_ = ZipResult::MemoryTooSmall;
            return false;
        }
    } else {
        LARGE_INTEGER at{};
        // position is relative to the archive, so origin_ is added to get the absolute file
        // position.
        at.QuadPart = static_cast<LONGLONG>(origin_ + position);
        if (!positionable_ || !SetFilePointerEx(file_, at, nullptr, FILE_BEGIN)) {
            latched_ = ZipResult::NotSeekable;
            return false;
        }
    }
    position_ = position;
    return true;
}

// Entry data, encrypted on the way when a password is set.
bool ZipWriterState::WriteData(const uint8_t* data, DWORD size)
{
    if (!keys_)
        return Write(data, size);
    // Data is const and the cipher works in place, so it is copied first. The buffer grows to
    // twice the request so that later chunks of similar size reuse it.
    if (encryptBuffer_.size() < size)
        encryptBuffer_.resize(2 * size);
    memcpy(encryptBuffer_.data(), data, size);
    keys_->Encrypt(encryptBuffer_.data(), size);
    return Write(encryptBuffer_.data(), size);
}

ZipResult ZipWriterState::OpenSource(DWORD kind, const void* source, DWORD length, EntrySource* entry,
                                     EntryHeader* header, int64_t* announced)
{
    // These defaults remain for memory, folder and stream sources, which have no file times of
    // their own.
    SYSTEMTIME now;
    GetLocalTime(&now);
    FILETIME nowAsUtc{};
    // The current local time is taken as though it were UTC.
    SystemTimeToFileTime(&now, &nowAsUtc);
    header->modificationTime = header->accessTime = header->creationTime = UnixTime(nowAsUtc);
    header->dosDateTime = DosDateTime(now);
    header->externalAttributes = kStreamAttributes;
    switch (kind) {
    case kZipSourceFile:
        if (source == nullptr)
            return ZipResult::BadArguments;
        entry->file = CreateFileA(static_cast<const char*>(source), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (entry->file == INVALID_HANDLE_VALUE)
            return ZipResult::CannotOpenFile;
        entry->ownsFile = true;
        break;
    case kZipSourceHandle:
        // An invalid handle value is refused here, before any read is tried.
        if (source == nullptr || source == INVALID_HANDLE_VALUE)
            return ZipResult::BadArguments;
        entry->file = const_cast<HANDLE>(source);
        break;
    case kZipSourceMemory:
        if (source == nullptr || length == 0)
            return ZipResult::BadArguments;
        entry->block = static_cast<const uint8_t*>(source);
        entry->length = length;
        *announced = length;
        return ZipResult::Success;
    case kZipSourceFolder:
        header->externalAttributes = kFolderAttributes;
        *announced = 0;
        return ZipResult::Success;
    default:
        return ZipResult::BadArguments;
    }
    LARGE_INTEGER zero{}, at{};
    if (!SetFilePointerEx(entry->file, zero, &at, FILE_CURRENT)) {
        *announced = length != 0 ? length : -1; // a stream
        return ZipResult::Success;
    }
    // A positionable file: its attributes, size and times through the handle; read from its start.
    BY_HANDLE_FILE_INFORMATION file{};
    SYSTEMTIME writtenUtc{};
    if (!GetFileInformationByHandle(entry->file, &file) ||
        !FileTimeToSystemTime(&file.ftLastWriteTime, &writtenUtc) ||
        !SetFilePointerEx(entry->file, zero, nullptr, FILE_BEGIN))
        return ZipResult::CannotOpenFile;
    uint64_t size = uint64_t(file.nFileSizeHigh) << 32 | file.nFileSizeLow;
    // Files too large for 32-bit fields are refused before any header is written.
    if (size >= kFieldLimit)
        return ZipResult::SizeMismatch;
    *announced = static_cast<int64_t>(size);
    bool directory = file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    bool readOnly = file.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
    bool executable = false;
    // Reading the signature moves the file pointer, so the file is rewound before its data is
    // copied.
    if (!directory && size > kImageMinimumSize) {
        executable = HasImageSignature(entry->file);
        if (!SetFilePointerEx(entry->file, zero, nullptr, FILE_BEGIN))
            return ZipResult::CannotOpenFile;
    }
    // Directory 040000 or regular file 0100000, owner read or read-write, plus owner execute for
    // images. A read-only PE file gives 0100000|0400|0100 = 0100500 octal.
    uint32_t mode =
        (directory ? 040000u : 0100000u) | (readOnly ? 0400u : 0600u) | (executable ? kOwnerExecute : 0);
    // The Unix mode goes in the upper 16 bits and a masked subset of the Windows attribute bits in
    // the lower ones.
    header->externalAttributes = mode << 16 | (file.dwFileAttributes & 0x37);
    header->modificationTime = UnixTime(file.ftLastWriteTime);
    header->accessTime = UnixTime(file.ftLastAccessTime);
    header->creationTime = UnixTime(file.ftCreationTime);
    // Here the DOS time comes from the file's UTC write time. The default above uses the current
    // local time instead.
    header->dosDateTime = DosDateTime(writtenUtc);
    return ZipResult::Success;
}

ZipResult ZipWriterState::WriteStored(EntrySource* source, uint32_t* crc, uint64_t* written)
{
    uint8_t buffer[kBlockSize];
    for (;;) {
        DWORD count = 0;
        if (!source->Read(buffer, sizeof(buffer), &count))
            return ZipResult::ReadFailed;
        if (count == 0)
            return ZipResult::Success;
        *crc = static_cast<uint32_t>(crc32(*crc, buffer, count));
        if (!WriteData(buffer, count))
            return latched_ != ZipResult::Success ? latched_ : ZipResult::SizeMismatch;
        *written += count;
    }
}

ZipResult ZipWriterState::WriteDeflated(EntrySource* source, uint32_t* crc, uint64_t* written)
{
    if (!deflate_) {
        deflate_.reset(new (std::nothrow) z_stream{});
        if (!deflate_)
            return ZipResult::OutOfMemory;
        // A negative window size makes zlib emit raw deflate with no zlib header or trailer, which
        // is what ZIP method 8 expects.
        if (deflateInit2(deflate_.get(), kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK) {
            deflate_.reset();
            return ZipResult::OutOfMemory;
        }
        // zlib's tuning order is good_length 32, max_lazy 128, nice_length 258, max_chain 1024.
        deflateTune(deflate_.get(), 32, 128, 258, 1024);
    } else if (deflateReset(deflate_.get()) != Z_OK) {
        return ZipResult::DeflateFailed;
    }
    std::unique_ptr<uint8_t[]> input(new (std::nothrow) uint8_t[kDeflateInputSize]);
    if (!input)
        return ZipResult::OutOfMemory;
    uint8_t output[kBlockSize];
    z_stream& stream = *deflate_;
    int flush = Z_NO_FLUSH;
    do {
        DWORD count = 0;
        if (!source->Read(input.get(), kDeflateInputSize, &count))
            return ZipResult::ReadFailed;
        *crc = static_cast<uint32_t>(crc32(*crc, input.get(), count));
        // An empty read means the source is exhausted. That pass calls deflate with Z_FINISH and
        // no input, which flushes what remains and ends the outer loop.
        flush = count == 0 ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = input.get();
        stream.avail_in = count;
        do {
            stream.next_out = output;
            stream.avail_out = sizeof(output);
            if (deflate(&stream, flush) == Z_STREAM_ERROR)
                return ZipResult::DeflateFailed;
            DWORD produced = sizeof(output) - stream.avail_out;
            if (produced > 0 && !WriteData(output, produced))
                return latched_ != ZipResult::Success ? latched_ : ZipResult::WriteFailed;
            *written += produced;
        } while (stream.avail_out == 0);
    } while (flush != Z_FINISH);
    return ZipResult::Success;
}

ZipResult ZipWriterState::Add(const char* name, const void* source, DWORD length, DWORD kind)
{
    if (latched_ != ZipResult::Success)
        return ZipResult::PreviousError;
    if (ended_)
        return ZipResult::AdditionsEnded;
    // A null or empty name is refused before anything is written.
    if (name == nullptr || name[0] == '\0')
        return ZipResult::BadArguments;
    // Names and entry counts beyond what the buffers and the record fields hold are refused.
    if (pending_.size() >= kZipWriterMaxEntries || strlen(name) > kZipWriterMaxName)
        return ZipResult::BadArguments;
    std::string stored(name);
    // Backslashes become forward slashes, so "docs\a.txt" is stored as "docs/a.txt".
    for (char& c : stored)
        if (c == '\\')
            c = '/';
    EntryHeader header;
    if (kind == kZipSourceFolder) {
        header.method = kMethodStored;
        // Folder names end in a slash. The length is checked again because adding the slash can
        // push it over the limit.
        if (stored.back() != '/')
            stored += '/';
        if (stored.size() > kZipWriterMaxName)
            return ZipResult::BadArguments;
    } else {
        // Names with an already-compressed suffix are stored rather than deflated.
        header.method = HasCompressedSuffix(stored.c_str()) ? kMethodStored : kMethodDeflated;
    }

    EntrySource entry;
    int64_t announced = -1;
    ZipResult result = OpenSource(kind, source, length, &entry, &header, &announced);
    if (result != ZipResult::Success)
        return result;
    // The local header's offset must fit its 32-bit field.
    if (position_ + origin_ >= kFieldLimit)
        return ZipResult::SizeMismatch;

    bool encrypted = !password_.empty() && kind != kZipSourceFolder;
    header.flags = kFlagDataDescriptor | (encrypted ? kFlagEncrypted : 0);
    // Encrypted entries begin with an encryption header. Its bytes count towards the compressed
    // size but not the uncompressed size.
    uint32_t headerBytes = encrypted ? kZipCryptHeaderSize : 0;
    bool sizeKnown = announced >= 0;
    // Deflated or unknown-size entries get 0 as the provisional compressed size. A stored entry
    // announcing 1000 bytes gets 1000 plus the encryption header's bytes, and 1000 as uncompressed
    // size.
    header.compressedSize =
        header.method == kMethodDeflated || !sizeKnown ? 0 : static_cast<uint32_t>(announced) + headerBytes;
    header.uncompressedSize = sizeKnown ? static_cast<uint32_t>(announced) : kUnknownSize;
    header.offset = static_cast<uint32_t>(origin_ + position_);
    // Remembered so a positionable output can seek back and overwrite this header.
    uint64_t headerPosition = position_;
    Bytes local = LocalHeader(header, stored);
    if (!Write(local.data(), static_cast<DWORD>(local.size())))
        return ZipResult::WriteFailed;

    // Dropping keys_ first keeps an unencrypted entry from running through the keys of the entry
    // before it.
    keys_.reset();
    if (encrypted) {
        keys_.reset(new (std::nothrow) ZipCryptoKeys(password_.c_str()));
        if (!keys_)
            return ZipResult::OutOfMemory;
        // The seed mixes the tick count with the desktop window handle. Every byte but the last
        // comes from rand() shifted right by 7.
        srand(GetTickCount() ^ static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(GetDesktopWindow())));
        uint8_t cryptHeader[kZipCryptHeaderSize];
        for (size_t i = 0; i + 1 < kZipCryptHeaderSize; ++i)
            cryptHeader[i] = static_cast<uint8_t>(rand() >> 7);
        // The CRC is not known yet, so the check byte is the DOS time's high byte.
        cryptHeader[kZipCryptHeaderSize - 1] = static_cast<uint8_t>(header.dosDateTime >> 8);
        if (!WriteData(cryptHeader, sizeof(cryptHeader)))
            return latched_ != ZipResult::Success ? latched_ : ZipResult::WriteFailed;
    }

    // crc32 with no data returns zlib's initial CRC value.
    uint32_t crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    uint64_t written = 0;
    if (kind != kZipSourceFolder)
        result = header.method == kMethodDeflated ? WriteDeflated(&entry, &crc, &written)
                                                  : WriteStored(&entry, &crc, &written);
    keys_.reset();
    if (latched_ != ZipResult::Success)
        return latched_;
    if (result != ZipResult::Success)
        return result;
    // entry.read is the uncompressed size, and written plus the encryption header bytes the
    // compressed size. Both must fit 32-bit fields.
    if (entry.read >= kFieldLimit || written + headerBytes >= kFieldLimit)
        return ZipResult::SizeMismatch;
    header.crc = crc;
    header.compressedSize = static_cast<uint32_t>(written + headerBytes);
    header.uncompressedSize = entry.read;

    // Encrypted entries keep the descriptor path because their check byte was taken from the DOS
    // time, which only fits an entry flagged for a data descriptor. The rewritten header drops the
    // descriptor flag and, for deflated data, sets the maximum bit.
    if (positionable_ && !encrypted) {
        header.flags = header.method == kMethodDeflated ? kFlagMaximum : 0;
        // The header has the same length as before, so after writing it the position goes back to
        // the end of the entry's data.
        uint64_t end = position_;
        if (!Seek(headerPosition))
            return ZipResult::NotSeekable;
        local = LocalHeader(header, stored);
        if (!Write(local.data(), static_cast<DWORD>(local.size())))
            return ZipResult::WriteFailed;
        if (!Seek(end))
            return ZipResult::NotSeekable;
    } else if (header.method == kMethodStored && sizeKnown &&
               header.compressedSize != static_cast<uint32_t>(announced) + headerBytes) {
        return ZipResult::CannotChangeMind;
    } else if (header.method == kMethodStored && !sizeKnown) {
        return ZipResult::CannotChangeMind;
    } else {
        // A data descriptor: signature, CRC, compressed size and uncompressed size, 16 bytes.
        Bytes descriptor;
        ZipPut32(&descriptor, 0x08074B50);
        ZipPut32(&descriptor, header.crc);
        ZipPut32(&descriptor, header.compressedSize);
        ZipPut32(&descriptor, header.uncompressedSize);
        if (!Write(descriptor.data(), static_cast<DWORD>(descriptor.size())))
            return latched_ != ZipResult::Success ? latched_ : ZipResult::WriteFailed;
    }
    // The central record gets the final CRC, sizes and flags. It waits here until the directory is
    // written.
    pending_.push_back(CentralHeader(header, stored));
    return ZipResult::Success;
}

ZipResult ZipWriterState::WriteCentralDirectory()
{
    uint64_t start = position_;
    bool complete = true;
    // After the first failed write no further records are written, but the loop still runs over
    // all of them.
    for (const Bytes& record : pending_)
        if (complete && !Write(record.data(), static_cast<DWORD>(record.size())))
            complete = false;
    uint64_t size = position_ - start;
    size_t count = pending_.size();
    // The queue is cleared and ended_ set even on failure, so every later Add returns
    // AdditionsEnded.
    pending_.clear();
    ended_ = true;
    if (!complete)
        return ZipResult::WriteFailed;
    if (origin_ + start >= kFieldLimit)
        return ZipResult::SizeMismatch;
    Bytes end;
    // End-of-central-directory record: disk numbers 0, the entry count twice (this disk and
    // total), the directory's size and absolute offset, and a zero comment length.
    ZipPut32(&end, 0x06054B50);
    ZipPut16(&end, 0);
    ZipPut16(&end, 0);
    ZipPut16(&end, static_cast<uint32_t>(count));
    ZipPut16(&end, static_cast<uint32_t>(count));
    ZipPut32(&end, static_cast<uint32_t>(size));
    ZipPut32(&end, static_cast<uint32_t>(origin_ + start));
    ZipPut16(&end, 0);
    return Write(end.data(), static_cast<DWORD>(end.size())) ? ZipResult::Success : ZipResult::WriteFailed;
}

ZipResult ZipWriterState::GetMemory(void** block, DWORD* length)
{
    // Finishes the archive on first use, so the block holds a complete archive before it is handed
    // out.
    ZipResult result = ended_ ? ZipResult::Success : WriteCentralDirectory();
    *block = block_;
    *length = static_cast<DWORD>(end_);
    // A file-backed archive is still finished, but reports NotMemoryArchive with a null block.
    if (block_ == nullptr)
        return ZipResult::NotMemoryArchive;
    return result;
}

ZipResult ZipWriterState::Close()
{
    // Close also finishes an archive not yet ended. It releases only a mapping it made and a file
    // it opened, never the caller's block or handle.
    ZipResult result = ended_ ? ZipResult::Success : WriteCentralDirectory();
    if (mapping_ != nullptr) {
        UnmapViewOfFile(block_);
        CloseHandle(mapping_);
        mapping_ = nullptr;
    }
    if (ownsFile_)
        CloseHandle(file_);
    ownsFile_ = false;
    return result;
}

ZipResult Record(ZipResult result)
{
    g_lastWriterResult = result;
    return result;
}

// Every public writer operation goes through the shared null and kind checks and records its
// result in g_lastWriterResult.
template <typename Operation> ZipResult OnState(ZipHandle* zip, Operation operation)
{
    return OnZipState<ZipWriterState>(zip, kZipHandleWriter, &g_lastWriterResult, operation);
}

ZipHandle* CreateZip(DWORD kind, void* output, DWORD capacity, const char* password)
{
    std::unique_ptr<ZipWriterState> state(new (std::nothrow) ZipWriterState);
    std::unique_ptr<ZipHandle> zip(new (std::nothrow) ZipHandle{kZipHandleWriter, nullptr});
    if (!state || !zip) {
        Record(ZipResult::OutOfMemory);
        return nullptr;
    }
    // Only Create's result is recorded. Close then releases any mapping or file Create had already
    // taken, and both objects are freed when the unique_ptrs go out of scope.
    if (Record(state->Create(kind, output, capacity, password)) != ZipResult::Success) {
        state->Close();
        return nullptr;
    }
    // The handle takes ownership of the state. CloseZipWriter deletes both.
    zip->state = state.release();
    return zip.release();
}

} // namespace

ZipHandle* CreateZipFile(const char* path, const char* password)
{
    // Create takes a void*. A file path is only read, never written.
    return CreateZip(kZipSourceFile, const_cast<char*>(path), 0, password);
}

ZipHandle* CreateZipOnHandle(HANDLE file, const char* password)
{
    return CreateZip(kZipSourceHandle, file, 0, password);
}

ZipHandle* CreateZipInMemory(void* block, DWORD capacity, const char* password)
{
    return CreateZip(kZipSourceMemory, block, capacity, password);
}

ZipResult AddToZip(ZipHandle* zip, const char* name, const void* source, DWORD length, DWORD kind)
{
    return OnState(zip, [&](ZipWriterState& state) { return state.Add(name, source, length, kind); });
}

ZipResult AddFileToZip(ZipHandle* zip, const char* name, const char* path)
{
    return AddToZip(zip, name, path, 0, kZipSourceFile);
}

ZipResult AddHandleToZip(ZipHandle* zip, const char* name, HANDLE file)
{
    return AddToZip(zip, name, file, 0, kZipSourceHandle);
}

ZipResult AddHandleToZipSized(ZipHandle* zip, const char* name, HANDLE file, DWORD size)
{
    return AddToZip(zip, name, file, size, kZipSourceHandle);
}

ZipResult AddMemoryToZip(ZipHandle* zip, const char* name, const void* block, DWORD length)
{
    return AddToZip(zip, name, block, length, kZipSourceMemory);
}

ZipResult AddFolderToZip(ZipHandle* zip, const char* name)
{
    return AddToZip(zip, name, nullptr, 0, kZipSourceFolder);
}

ZipResult GetZipMemory(ZipHandle* zip, void** block, DWORD* length)
{
    // With a null handle the outputs are zeroed. OnState then reports BadArguments.
    if (zip == nullptr && block != nullptr && length != nullptr) {
        *block = nullptr;
        *length = 0;
    }
    return OnState(zip, [&](ZipWriterState& state) {
        return block == nullptr || length == nullptr ? ZipResult::BadArguments
                                                     : state.GetMemory(block, length);
    });
}

ZipResult CloseZipWriter(ZipHandle* zip)
{
    ZipResult result = OnState(zip, [](ZipWriterState& state) { return state.Close(); });
    // Deletion happens only for writer handles. A null or extraction handle is left as it is, with
    // BadArguments or WrongHandleKind as the result.
    if (IsWriterHandle(zip)) {
        delete static_cast<ZipWriterState*>(zip->state);
        delete zip;
    }
    return result;
}

DWORD FormatZipWriterResult(uint32_t code, char* buffer, DWORD size)
{
    // false selects the writer's table, which has no password row.
    return FormatZipResultText(code, g_lastWriterResult, false, buffer, size);
}

bool IsWriterHandle(const ZipHandle* zip)
{
    return zip != nullptr && zip->kind == kZipHandleWriter;
}

bool HasCompressedSuffix(const char* name)
{
    static const char* const kStoredSuffixes[] = {".Z",   ".zip", ".zoo", ".arc",
                                                  ".lzh", ".arj", ".gz",  ".tgz"};
    // Only the text from the last dot is compared, ignoring case: "backup.TAR.GZ" matches ".gz",
    // "notes.gz.txt" does not, and a name without a dot never matches.
    const char* dot = name != nullptr ? strrchr(name, '.') : nullptr;
    if (dot == nullptr)
        return false;
    for (const char* suffix : kStoredSuffixes)
        if (_stricmp(dot, suffix) == 0)
            return true;
    return false;
}
