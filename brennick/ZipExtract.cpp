// The archive is read through minizip over our own source record (file handle or memory block); every
// entry's data goes through one raw pipeline: minizip's raw read, the traditional decryption with its
// check byte, raw inflate or a copy, and CRC-32, so corrupt data is reported rather than passed on.
#include "ZipExtract.h"

#include "ZipBytes.h"
#include "ZipCrypto.h"

// The C runtime's headers come first: minizip's header includes them inside its extern "C" block.
#include <stdio.h>
#include <stdlib.h>
#include <zlib.h>

#include <unzip.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace
{

// The last result of any operation in this file, set by Record and through the pointer passed to
// OnZipState; FormatZipResult reads it, so it is shared by all handles.
ZipResult g_lastExtractResult = ZipResult::Success;

// The size of the raw input buffer for inflation and of CopyEntry's copy buffer; one ReadRaw into
// the input buffer asks for at most this many bytes.
constexpr DWORD kTransferSize = 16384;
// The only two methods OpenRawEntry accepts; any other method is reported as a corrupt archive.
constexpr uLong kMethodStored = 0;
constexpr uLong kMethodDeflated = 8;
// General-purpose flag bits from the directory record: bit 0 selects the traditional decryption,
// bit 3 changes which byte the decryption header is checked against.
constexpr uLong kFlagEncrypted = 0x1;
constexpr uLong kFlagDataDescriptor = 0x8;
// unzLocateFile: 1 compares exactly, 2 folds a-z (0 would pick the platform's default).
constexpr int kCaseSensitive = 1;
constexpr int kCaseInsensitive = 2;

// ---- the archive's source, read by minizip through its I/O callbacks ----

// Offsets that minizip sees are relative to the origin: the handle's position at open time, or the
// block's start.
struct ZipSource {
    // file is used only when block is null; ownsFile is set only for archives opened by path, so a
    // caller's handle stays open after close.
    HANDLE file = INVALID_HANDLE_VALUE;
    bool ownsFile = false;
    LONGLONG origin = 0;
    const uint8_t* block = nullptr;
    // length and position are used only for a memory block.
    ZPOS64_T length = 0;
    ZPOS64_T position = 0;
};

// unzOpen2_64 receives the ZipSource itself in place of a file name, so opening just hands it back
// as the stream.
voidpf ZCALLBACK SourceOpen(voidpf, const void* source, int)
{
    return const_cast<void*>(source);
}

// A memory read copies at most what is left past position, so a read at the end copies nothing and
// returns 0.
uLong ZCALLBACK SourceRead(voidpf, voidpf stream, void* buffer, uLong size)
{
    auto* source = static_cast<ZipSource*>(stream);
    if (source->block != nullptr) {
        ZPOS64_T left = source->length - source->position;
        uLong count = size < left ? size : static_cast<uLong>(left);
        memcpy(buffer, source->block + source->position, count);
        source->position += count;
        return count;
    }
    DWORD done = 0;
    // A file read asks for at most 0x40000000 bytes; a larger request gets a short count back.
    DWORD wanted = size < 0x40000000 ? static_cast<DWORD>(size) : 0x40000000;
    if (!ReadFile(source->file, buffer, wanted, &done, nullptr))
        return 0;
    return done;
}

// The archive is only read; any write reports zero bytes written.
uLong ZCALLBACK SourceWrite(voidpf, voidpf, const void*, uLong)
{
    return 0;
}

ZPOS64_T ZCALLBACK SourceTell(voidpf, voidpf stream)
{
    auto* source = static_cast<ZipSource*>(stream);
    if (source->block != nullptr)
        return source->position;
    LARGE_INTEGER zero{}, now{};
    // A position before the origin has no offset minizip could use, so it is reported as -1.
    if (!SetFilePointerEx(source->file, zero, &now, FILE_CURRENT) || now.QuadPart < source->origin)
        return static_cast<ZPOS64_T>(-1);
    return static_cast<ZPOS64_T>(now.QuadPart - source->origin);
}

long ZCALLBACK SourceSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto* source = static_cast<ZipSource*>(stream);
    // In memory the offset is unsigned, so moves only go forward from 0, position or length, and a
    // target past the end fails: with length 100 and position 90, SEEK_CUR 20 gives 110 and
    // returns -1. Checking offset against length first keeps base plus offset from wrapping.
    if (source->block != nullptr) {
        ZPOS64_T base = origin == ZLIB_FILEFUNC_SEEK_CUR   ? source->position
                        : origin == ZLIB_FILEFUNC_SEEK_END ? source->length
                                                           : 0;
        if (offset > source->length || base + offset > source->length)
            return -1;
        source->position = base + offset;
        return 0;
    }
    // The cap keeps the offset plus the origin from overflowing LONGLONG on the SEEK_SET path.
    if (offset > static_cast<ZPOS64_T>(LLONG_MAX / 2))
        return -1;
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(offset);
    DWORD method = FILE_CURRENT;
    if (origin == ZLIB_FILEFUNC_SEEK_SET) {
        distance.QuadPart += source->origin;
        method = FILE_BEGIN;
    } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
        method = FILE_END;
    }
    LARGE_INTEGER now{};
    // Landing before the origin fails, so minizip cannot reach bytes ahead of where the caller's
    // handle stood at open.
    if (!SetFilePointerEx(source->file, distance, &now, method) || now.QuadPart < source->origin)
        return -1;
    return 0;
}

int ZCALLBACK SourceClose(voidpf, voidpf stream)
{
    auto* source = static_cast<ZipSource*>(stream);
    // Closes only a handle opened here, and clears the fields so a second close does nothing.
    if (source->ownsFile && source->file != INVALID_HANDLE_VALUE)
        CloseHandle(source->file);
    source->file = INVALID_HANDLE_VALUE;
    source->ownsFile = false;
    return 0;
}

// Always reports no error; failures show through the read and seek results instead.
int ZCALLBACK SourceError(voidpf, voidpf)
{
    return 0;
}

// ---- names, attributes and times ----

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

// A path is absolute when it starts with a separator or a drive.
bool IsAbsolute(const char* path)
{
    // path[1] is read only after path[0] is known not to end the string. Example: "C:x", "\\share"
    // and "/tmp" are absolute, "a\\b" is not.
    return IsSeparator(path[0]) || (path[0] != '\0' && path[1] == ':');
}

// The path guards: drop leading drives, separators and ".." components, and everything up to a ".."
// between separators, until none applies.
const char* GuardName(const char* name)
{
    // Each pattern is four characters long, which is why a match moves p by 4, to the character
    // after it.
    static const char* const kParentSequences[] = {"\\..\\", "\\../", "/../", "/..\\"};
    const char* p = name;
    // Every branch moves p forward, so the loop ends. Trace: "C:\\a\\..\\b.txt" drops "C:", then
    // "\\", then finds "\\..\\" and keeps "b.txt", which passes every test and is returned.
    for (;;) {
        if (p[0] != '\0' && p[1] == ':') {
            p += 2;
            continue;
        }
        if (IsSeparator(p[0])) {
            p += 1;
            continue;
        }
        if (p[0] == '.' && p[1] == '.' && IsSeparator(p[2])) {
            p += 3;
            continue;
        }
        const char* found = nullptr;
        // The first pattern in table order that occurs is used, not the earliest match in the
        // string; later rounds catch the rest.
        for (const char* sequence : kParentSequences) {
            found = strstr(p, sequence);
            if (found != nullptr)
                break;
        }
        if (found == nullptr)
            return p;
        p = found + 4;
    }
}

// What may still lead out of the target after the guards: an empty name, a component that Windows
// reads as the parent (".." and its forms with trailing dots and spaces) or a ":" (a drive or an
// alternate data stream).
bool UnsafeName(const char* name)
{
    // A ":" anywhere refuses the name, not only at its front.
    if (name[0] == '\0' || strchr(name, ':') != nullptr)
        return true;
    const char* component = name;
    for (const char* p = name;; ++p) {
        if (*p == '\0' || IsSeparator(*p)) {
            size_t length = static_cast<size_t>(p - component);
            // A component is refused when it has two or more characters, all dots and spaces, and
            // at least one dot: "..", "..." and ". ." fail, while "." (one character) and "  " (no
            // dot) pass.
            if (length >= 2 && strspn(component, ". ") >= length && memchr(component, '.', length) != nullptr)
                return true;
            if (*p == '\0')
                return false;
            component = p + 1;
        }
    }
}

DWORD EntryAttributes(const unz_file_info64& info)
{
    // The high byte of the entry's version field selects how the external attributes are read.
    uLong host = (info.version >> 8) & 0xFF;
    uLong external = info.external_fa;
    // For host values 0, 7, 11 and 14 the external attributes are taken as Windows attribute bits,
    // keeping only the five listed.
    if (host == 0 || host == 7 || host == 11 || host == 14)
        return static_cast<DWORD>(external &
                                  (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                   FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE));
    // For other hosts only two bits count: 0x40000000 set adds the directory bit, 0x00800000 clear
    // adds read-only, and the archive bit is always set.
    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
    if (external & 0x40000000)
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (!(external & 0x00800000))
        attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
}

FILETIME UnixTimeToFileTime(int32_t seconds)
{
    // Shifts the seconds from the 1970 epoch to FILETIME's 1601 epoch and scales them to
    // 100-nanosecond units; seconds 0 gives 116444736000000000.
    ULONGLONG value = static_cast<ULONGLONG>(static_cast<LONGLONG>(seconds) + 11644473600LL) * 10000000ULL;
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

// The extended timestamp block ("UT") of a local extra field: its times replace the DOS time. Only
// fields that lie wholly inside both the block and the field are read.
void ApplyExtendedTimestamp(const std::vector<uint8_t>& extra, ZipEntryInfo* info)
{
    if (extra.size() <= 4)
        return;
    size_t at = 0;
    // Each record is a 2-byte id and a 2-byte size followed by that many bytes; a record header
    // needs four bytes past at, and a size running past the end stops the walk because at then
    // lies beyond the vector.
    while (at + 4 < extra.size()) {
        uint16_t id = ZipLe16(&extra[at]);
        size_t size = ZipLe16(&extra[at + 2]);
        if (id != 0x5455) {
            at += size + 4;
            continue;
        }
        size_t begin = at + 4;
        // end is clamped to the vector, so a size that overstates the data never reads past it.
        size_t end = begin + size < extra.size() ? begin + size : extra.size();
        if (begin >= end)
            return;
        // Flag bits 0, 1 and 2 select modification, access and creation time in that order, each
        // taking 4 bytes in turn; flags 0x05 reads modification and then creation time from
        // consecutive fields.
        uint8_t flags = extra[begin];
        size_t field = begin + 1;
        FILETIME* const targets[] = {&info->modificationTime, &info->accessTime, &info->creationTime};
        for (int bit = 0; bit < 3; ++bit) {
            if (!(flags & (1 << bit)))
                continue;
            if (field + 4 > end)
                return;
            *targets[bit] = UnixTimeToFileTime(static_cast<int32_t>(ZipLe32(&extra[field])));
            field += 4;
        }
        // Only the first "UT" record is used, even when its fields are cut short.
        return;
    }
}

// The internal directory creator: `base` (when given) and every level of `path` below it, as far as
// they are missing. Failures show later, when the file cannot be created.
void CreateDirectoryPath(const char* base, const std::string& path)
{
    // The base gets a single CreateDirectoryA, so only its last level can be created here.
    std::string prefix = base != nullptr ? base : "";
    if (!prefix.empty() && GetFileAttributesA(prefix.c_str()) == INVALID_FILE_ATTRIBUTES)
        CreateDirectoryA(prefix.c_str(), nullptr);
    if (path.empty())
        return;
    // The recursion creates parents first: for "a\\b\\c" it creates base plus "a", then "a\\b",
    // then "a\\b\\c". A separator at index 0 stops the recursion.
    size_t separator = path.find_last_of("\\/");
    if (separator != std::string::npos && separator != 0)
        CreateDirectoryPath(base, path.substr(0, separator));
    std::string full = prefix + path;
    if (GetFileAttributesA(full.c_str()) == INVALID_FILE_ATTRIBUTES)
        CreateDirectoryA(full.c_str(), nullptr);
}

// ---- an entry's data ----

// The raw pipeline over the reader's current entry, open from Open to destruction.
class EntryData
{
  public:
    // inflateEnd runs only once inflateInit2 succeeded, and the reader's current entry is closed
    // here, so each early return in Open after the object exists closes the raw entry too.
    ~EntryData()
    {
        if (inflating_)
            inflateEnd(&stream_);
        unzCloseCurrentFile(reader_);
    }
    EntryData(const EntryData&) = delete;
    EntryData& operator=(const EntryData&) = delete;

    static ZipResult Open(unzFile reader, const char* password, std::unique_ptr<EntryData>* data);

    // Fills `block` with up to `length` plain bytes; `*ended` once the entry has given everything and its
    // CRC and size have been checked.
    ZipResult Read(uint8_t* block, DWORD length, DWORD* produced, bool* ended);

  private:
    explicit EntryData(unzFile reader) : reader_(reader) {}
    ZipResult ReadRaw(uint8_t* buffer, DWORD length, DWORD* count);
    ZipResult Finish();

    // Borrowed from the UnzipState, which keeps the reader open while this object lives.
    unzFile reader_;
    unz_file_info64 info_{};
    // Present only for encrypted entries; its state advances with each decrypted byte, so bytes
    // must pass through in archive order, header first.
    std::unique_ptr<ZipCryptoKeys> keys_;
    // rawLeft_ counts compressed bytes not yet read, encryption header included; produced_ and
    // crc_ cover the plain output that Finish checks.
    ZPOS64_T rawLeft_ = 0;
    ZPOS64_T produced_ = 0;
    uLong crc_ = 0;
    z_stream stream_{};
    bool inflating_ = false;
    bool ended_ = false;
    // Allocated only for deflated entries.
    std::unique_ptr<uint8_t[]> input_;
};

// The local header check: minizip compares it with the directory record (signature, method, CRC and
// sizes unless a data descriptor follows, name length); methods other than stored and deflated, which
// minizip would hand back raw, are refused here.
ZipResult OpenRawEntry(unzFile reader, unz_file_info64* info)
{
    // Re-reads the directory record of the reader's current entry, so callers must have positioned
    // the reader first.
    if (unzGetCurrentFileInfo64(reader, info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
        return ZipResult::CorruptArchive;
    if (info->compression_method != kMethodStored && info->compression_method != kMethodDeflated)
        return ZipResult::CorruptArchive;
    int method = 0;
    int level = 0;
    // raw=1 makes minizip hand back compressed, still encrypted bytes, so decryption and inflation
    // happen here; on success the entry stays open and the caller closes it.
    if (unzOpenCurrentFile2(reader, &method, &level, 1) != UNZ_OK)
        return ZipResult::CorruptArchive;
    return ZipResult::Success;
}

ZipResult EntryData::Open(unzFile reader, const char* password, std::unique_ptr<EntryData>* data)
{
    unz_file_info64 info{};
    ZipResult result = OpenRawEntry(reader, &info);
    if (result != ZipResult::Success)
        return result;
    std::unique_ptr<EntryData> entry(new (std::nothrow) EntryData(reader));
    if (!entry) {
        unzCloseCurrentFile(reader);
        return ZipResult::OutOfMemory;
    }
    entry->info_ = info;
    // compressed_size includes the encryption header, which ReadRaw consumes first.
    entry->rawLeft_ = info.compressed_size;
    // crc32 with a null buffer returns the starting CRC value.
    entry->crc_ = crc32(0, nullptr, 0);
    if (info.flag & kFlagEncrypted) {
        // Returning here destroys entry, whose destructor closes the raw entry opened above.
        if (password == nullptr)
            return ZipResult::PasswordRequired;
        uint8_t header[kZipCryptHeaderSize];
        DWORD count = 0;
        entry->keys_.reset(new (std::nothrow) ZipCryptoKeys(password));
        if (!entry->keys_)
            return ZipResult::OutOfMemory;
        if (entry->ReadRaw(header, sizeof(header), &count) != ZipResult::Success || count != sizeof(header))
            return ZipResult::CorruptArchive;
        // With a data descriptor the CRC is not known when the header is made, so the check byte is the
        // high byte of the DOS time instead of the CRC's.
        uint8_t check = (info.flag & kFlagDataDescriptor) ? static_cast<uint8_t>(info.dosDate >> 8)
                                                          : static_cast<uint8_t>(info.crc >> 24);
        // Only the last decrypted header byte is compared; a mismatch gives PasswordRequired,
        // whether the password is wrong or absent.
        if (header[kZipCryptHeaderSize - 1] != check)
            return ZipResult::PasswordRequired;
    }
    if (info.compression_method == kMethodDeflated) {
        entry->input_.reset(new (std::nothrow) uint8_t[kTransferSize]);
        // -MAX_WBITS selects raw deflate without a zlib header or trailer, as entries store it; an
        // init failure is reported as OutOfMemory.
        if (!entry->input_ || inflateInit2(&entry->stream_, -MAX_WBITS) != Z_OK)
            return ZipResult::OutOfMemory;
        entry->inflating_ = true;
    }
    *data = std::move(entry);
    return ZipResult::Success;
}

// Raw (still encrypted) bytes of the entry, decrypted on the way.
ZipResult EntryData::ReadRaw(uint8_t* buffer, DWORD length, DWORD* count)
{
    *count = 0;
    // With no raw bytes left or no room, this succeeds with zero bytes; Read checks rawLeft_
    // itself to detect the end.
    if (rawLeft_ == 0 || length == 0)
        return ZipResult::Success;
    unsigned wanted = rawLeft_ < length ? static_cast<unsigned>(rawLeft_) : length;
    int read = unzReadCurrentFile(reader_, buffer, wanted);
    // A zero or negative read while raw bytes remain means the data is cut short or unreadable,
    // reported as DeflateFailed.
    if (read <= 0)
        return ZipResult::DeflateFailed;
    rawLeft_ -= static_cast<ZPOS64_T>(read);
    if (keys_)
        keys_->Decrypt(buffer, static_cast<size_t>(read));
    *count = static_cast<DWORD>(read);
    return ZipResult::Success;
}

ZipResult EntryData::Finish()
{
    // ended_ is set before the checks, so after a mismatch later Read calls return at once with
    // ended set.
    ended_ = true;
    if (crc_ != info_.crc || produced_ != info_.uncompressed_size)
        return ZipResult::CorruptArchive;
    return ZipResult::Success;
}

ZipResult EntryData::Read(uint8_t* block, DWORD length, DWORD* produced, bool* ended)
{
    *produced = 0;
    *ended = ended_;
    DWORD total = 0;
    ZipResult result = ZipResult::Success;
    while (!ended_ && total < length && result == ZipResult::Success) {
        DWORD count = 0;
        if (!inflating_) {
            // A stored entry ends in the same call once nothing is left: a 5-byte entry read into
            // 16384 bytes copies 5, and the next round finds rawLeft_ 0 and runs Finish.
            if (rawLeft_ == 0) {
                result = Finish();
                break;
            }
            result = ReadRaw(block + total, length - total, &count);
        } else {
            // Input is refilled only when inflate has used all of it.
            if (stream_.avail_in == 0 && rawLeft_ > 0) {
                DWORD got = 0;
                result = ReadRaw(input_.get(), kTransferSize, &got);
                if (result != ZipResult::Success)
                    break;
                stream_.next_in = input_.get();
                stream_.avail_in = got;
            }
            stream_.next_out = block + total;
            stream_.avail_out = length - total;
            int status = inflate(&stream_, Z_NO_FLUSH);
            count = (length - total) - stream_.avail_out;
            // The break skips the shared update below, so the last output is counted here before
            // Finish checks CRC and size.
            if (status == Z_STREAM_END) {
                crc_ = crc32(crc_, block + total, count);
                produced_ += count;
                total += count;
                result = Finish();
                break;
            }
            // Z_BUF_ERROR only means no progress this round; a round with no output, no input and
            // no raw bytes left means the stream ended early, and failing stops an endless loop.
            if ((status != Z_OK && status != Z_BUF_ERROR) ||
                (count == 0 && stream_.avail_in == 0 && rawLeft_ == 0))
                result = ZipResult::DeflateFailed;
        }
        // The CRC covers the plain bytes just produced, stored or inflated.
        crc_ = crc32(crc_, block + total, count);
        produced_ += count;
        total += count;
    }
    *produced = total;
    *ended = ended_;
    return result;
}

// ---- the state behind an extraction handle ----

class UnzipState
{
  public:
    ~UnzipState() { Close(); }

    ZipResult Open(DWORD kind, const void* source, DWORD length, const char* password);
    ZipResult GetItem(int index, ZipEntryInfo* info);
    ZipResult Locate(const char* name, bool ignoreCase, int* index, ZipEntryInfo* info);
    ZipResult Extract(int index, void* target, DWORD length, DWORD kind);
    ZipResult SetBaseDirectory(const char* directory);
    ZipResult Close();

  private:
    ZipResult MoveTo(int index);
    void CloseEntry();
    ZipResult ExtractToMemory(int index, uint8_t* block, DWORD length);
    ZipResult ExtractToPath(const ZipEntryInfo& info, const char* target, HANDLE* file);
    ZipResult CopyEntry(const ZipEntryInfo& info, HANDLE file);
    const char* Password() const { return hasPassword_ ? password_.c_str() : nullptr; }

    // reader_ reads through source_; Close closes the reader before releasing source_, because
    // minizip's close callback uses the source.
    unzFile reader_ = nullptr;
    std::unique_ptr<ZipSource> source_;
    int count_ = 0;
    int current_ = -1; // the entry the reader stands on
    // The first entry a walk through the central directory could not reach: every walk starts at the
    // first entry and breaks off at the same record, so one past it fails without walking again.
    int unreachable_ = INT_MAX;
    // The index of the entry kept open between ExtractToMemory calls, -1 when none; entry_ holds
    // its pipeline.
    int openEntry_ = -1;
    std::unique_ptr<EntryData> entry_;
    // The last record GetItem built; a hit skips the walk, so it does not move the reader.
    ZipEntryInfo cached_{};
    int cachedIndex_ = -1;
    std::string password_;
    bool hasPassword_ = false;
    // Allocated at the first CopyEntry and kept until Close.
    std::unique_ptr<uint8_t[]> transfer_;
    // The prefix for relative targets; after SetBaseDirectory it ends with a separator.
    char baseDirectory_[MAX_PATH] = {};
};

ZipResult UnzipState::Open(DWORD kind, const void* source, DWORD length, const char* password)
{
    // An instance opens one archive once; a second Open is refused.
    if (reader_ != nullptr || openEntry_ != -1)
        return ZipResult::NotInitialised;
    DWORD size = GetCurrentDirectoryA(MAX_PATH, baseDirectory_);
    if (size == 0 || size >= MAX_PATH)
        baseDirectory_[0] = '\0';
    // The buffer is passed to the method that writes it, which is why SetBaseDirectory copies with
    // memmove.
    SetBaseDirectory(baseDirectory_);

    source_.reset(new (std::nothrow) ZipSource);
    if (!source_)
        return ZipResult::OutOfMemory;
    switch (kind) {
    case kZipTargetHandle:
        // The caller's handle is not owned, and reading starts at its current position.
        source_->file = const_cast<HANDLE>(source);
        break;
    case kZipTargetFile:
        if (source == nullptr)
            return ZipResult::BadArguments;
        source_->file = CreateFileA(static_cast<const char*>(source), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (source_->file == INVALID_HANDLE_VALUE)
            return ZipResult::CannotOpenFile;
        source_->ownsFile = true;
        break;
    case kZipTargetMemory:
        if (source == nullptr || length == 0)
            return ZipResult::BadArguments;
        source_->block = static_cast<const uint8_t*>(source);
        source_->length = length;
        break;
    default:
        return ZipResult::BadArguments;
    }
    // The origin lets the archive start anywhere in the file; a handle whose position cannot be
    // read is refused.
    if (source_->block == nullptr) {
        LARGE_INTEGER zero{}, origin{};
        if (!SetFilePointerEx(source_->file, zero, &origin, FILE_CURRENT)) {
            SourceClose(nullptr, source_.get());
            return ZipResult::NotSeekable;
        }
        source_->origin = origin.QuadPart;
    }
    zlib_filefunc64_def functions{};
    functions.zopen64_file = SourceOpen;
    functions.zread_file = SourceRead;
    functions.zwrite_file = SourceWrite;
    functions.ztell64_file = SourceTell;
    functions.zseek64_file = SourceSeek;
    functions.zclose_file = SourceClose;
    functions.zerror_file = SourceError;
    // On failure minizip closes the source through the callbacks.
    reader_ = unzOpen2_64(source_.get(), &functions);
    if (reader_ == nullptr)
        return ZipResult::CannotOpenFile;
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(reader_, &global) != UNZ_OK) {
        Close();
        return ZipResult::CannotOpenFile;
    }
    // Clamped so entry counts and indexes fit an int.
    count_ = global.number_entry < static_cast<ZPOS64_T>(INT_MAX) ? static_cast<int>(global.number_entry)
                                                                  : INT_MAX;
    if (password != nullptr) {
        password_ = password;
        hasPassword_ = true;
    }
    return ZipResult::Success;
}

void UnzipState::CloseEntry()
{
    entry_.reset();
    openEntry_ = -1;
}

ZipResult UnzipState::MoveTo(int index)
{
    // An index at or past the recorded break fails without walking again.
    if (index >= unreachable_)
        return ZipResult::CorruptArchive;
    // minizip only steps forward, so going back restarts at the first entry: from entry 5 to index
    // 3 it goes to entry 0 and steps three times.
    if (current_ < 0 || index < current_) {
        current_ = -1;
        if (unzGoToFirstFile(reader_) != UNZ_OK) {
            unreachable_ = 0;
            return ZipResult::CorruptArchive;
        }
        current_ = 0;
    }
    while (current_ < index) {
        if (unzGoToNextFile(reader_) != UNZ_OK) {
            unreachable_ = current_ + 1;
            current_ = -1;
            return ZipResult::CorruptArchive;
        }
        ++current_;
    }
    return ZipResult::Success;
}

ZipResult UnzipState::GetItem(int index, ZipEntryInfo* info)
{
    // -1 asks for the entry count, returned in the index of an empty record.
    if (index < -1 || index >= count_)
        return ZipResult::BadArguments;
    // Closes any memory extraction in progress, so a GetItem between ExtractToMemory calls makes
    // that entry start over.
    CloseEntry();
    if (index == -1) {
        *info = ZipEntryInfo{};
        info->index = count_;
        return ZipResult::Success;
    }
    if (index == cachedIndex_) {
        *info = cached_;
        return ZipResult::Success;
    }
    ZipResult result = MoveTo(index);
    if (result != ZipResult::Success)
        return result;
    unz_file_info64 entry{};
    char name[MAX_PATH];
    if (unzGetCurrentFileInfo64(reader_, &entry, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK)
        return ZipResult::CorruptArchive;
    // A name that does not fit the name field is refused rather than cut.
    if (entry.size_filename >= sizeof(name))
        return ZipResult::BadArguments;
    name[entry.size_filename] = '\0';

    // Opening the raw entry checks the local header and makes its extra field readable; the first
    // unzGetLocalExtrafield call, with a null buffer, gives its size.
    result = OpenRawEntry(reader_, &entry);
    if (result != ZipResult::Success)
        return result;
    std::vector<uint8_t> extra;
    int extraSize = unzGetLocalExtrafield(reader_, nullptr, 0);
    if (extraSize > 0) {
        try {
            extra.resize(static_cast<size_t>(extraSize));
        } catch (const std::bad_alloc&) {
            unzCloseCurrentFile(reader_);
            return ZipResult::OutOfMemory;
        }
        int read = unzGetLocalExtrafield(reader_, extra.data(), static_cast<unsigned>(extraSize));
        if (read != extraSize) {
            unzCloseCurrentFile(reader_);
            return ZipResult::ReadFailed;
        }
    }
    // The entry is closed on every path past this point.
    unzCloseCurrentFile(reader_);
    if (extraSize < 0)
        return ZipResult::ReadFailed;

    // The record carries the guarded name: "..\\x" becomes "x", and a name still unsafe after the
    // guards is refused.
    const char* guarded = GuardName(name);
    if (UnsafeName(guarded))
        return ZipResult::BadArguments;
    ZipEntryInfo record{};
    record.index = index;
    strcpy_s(record.name, guarded);
    record.attributes = EntryAttributes(entry);
    // The DOS date is in the high 16 bits, the time in the low 16; DOS times are local, so they
    // are converted to UTC before an extended timestamp may replace them.
    FILETIME dosTime = zipdos::DosDateTimeToFileTime(static_cast<WORD>(entry.dosDate >> 16),
                                                     static_cast<WORD>(entry.dosDate));
    FILETIME utc{};
    LocalFileTimeToFileTime(&dosTime, &utc);
    record.accessTime = record.creationTime = record.modificationTime = utc;
    ApplyExtendedTimestamp(extra, &record);
    record.compressedSize = static_cast<LONG>(entry.compressed_size);
    record.uncompressedSize = static_cast<LONG>(entry.uncompressed_size);
    // Only records that passed every check are cached.
    cached_ = record;
    cachedIndex_ = index;
    *info = record;
    return ZipResult::Success;
}

ZipResult UnzipState::Locate(const char* name, bool ignoreCase, int* index, ZipEntryInfo* info)
{
    // Outputs are cleared first, so any failed lookup leaves index -1.
    if (index != nullptr)
        *index = -1;
    if (info != nullptr) {
        *info = ZipEntryInfo{};
        info->index = -1;
    }
    if (name == nullptr)
        return ZipResult::BadArguments;
    CloseEntry();
    // minizip refuses names of 256 characters or more, so they never match.
    if (unzLocateFile(reader_, name, ignoreCase ? kCaseInsensitive : kCaseSensitive) != UNZ_OK)
        return ZipResult::EntryNotFound;
    unz_file_pos position{};
    // Storing the found index lets the next MoveTo continue from here instead of walking from the
    // first entry.
    if (unzGetFilePos(reader_, &position) != UNZ_OK || position.num_of_file > static_cast<uLong>(INT_MAX)) {
        current_ = -1;
        return ZipResult::CorruptArchive;
    }
    current_ = static_cast<int>(position.num_of_file);
    if (index != nullptr)
        *index = current_;
    // GetItem applies the name guards, so a found entry with an unsafe name reports BadArguments.
    if (info != nullptr)
        return GetItem(current_, info);
    return ZipResult::Success;
}

ZipResult UnzipState::Extract(int index, void* target, DWORD length, DWORD kind)
{
    if (kind < kZipTargetHandle || kind > kZipTargetMemory)
        return ZipResult::BadArguments;
    // Memory extraction skips CloseEntry, so an entry left open by an earlier call continues.
    if (kind == kZipTargetMemory)
        return ExtractToMemory(index, static_cast<uint8_t*>(target), length);
    CloseEntry();
    if (index < 0 || index >= count_)
        return ZipResult::BadArguments;
    // MoveTo runs before GetItem because a cached GetItem does not move the reader, and CopyEntry
    // reads whatever entry the reader stands on.
    ZipResult result = MoveTo(index);
    ZipEntryInfo info{};
    if (result == ZipResult::Success)
        result = GetItem(index, &info);
    if (result != ZipResult::Success)
        return result;
    // A directory entry writes nothing to a handle target.
    if (kind == kZipTargetHandle)
        return (info.attributes & FILE_ATTRIBUTE_DIRECTORY) ? ZipResult::Success
                                                            : CopyEntry(info, static_cast<HANDLE>(target));
    if (target == nullptr)
        return ZipResult::BadArguments;
    HANDLE file = INVALID_HANDLE_VALUE;
    result = ExtractToPath(info, static_cast<const char*>(target), &file);
    // A directory target returns Success with no handle, leaving nothing to copy.
    if (result != ZipResult::Success || file == INVALID_HANDLE_VALUE)
        return result;
    result = CopyEntry(info, file);
    CloseHandle(file);
    return result;
}

// Creates what a path target needs: the directories, and for a file entry the file itself (returned
// open). Paths that would not fit MAX_PATH are refused, never cut.
ZipResult UnzipState::ExtractToPath(const ZipEntryInfo& info, const char* target, HANDLE* file)
{
    bool absolute = IsAbsolute(target);
    // Absolute targets are used as given; relative ones are joined to baseDirectory_. The target
    // is the caller's path; the name guards apply only to names GetItem returns.
    const char* base = absolute ? nullptr : baseDirectory_;
    size_t baseLength = absolute ? 0 : strlen(baseDirectory_);
    // Both the target alone and base plus target must fit; a target of MAX_PATH characters is
    // refused.
    if (strlen(target) >= MAX_PATH || baseLength + strlen(target) >= MAX_PATH)
        return ZipResult::BadArguments;
    if (info.attributes & FILE_ATTRIBUTE_DIRECTORY) {
        CreateDirectoryPath(base, target);
        return ZipResult::Success;
    }
    std::string path(target);
    size_t separator = path.find_last_of("\\/");
    // directory keeps its trailing separator, which CreateDirectoryPath drops when it recurses.
    std::string directory = separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
    std::string full = (base != nullptr ? std::string(base) : std::string()) + path;
    CreateDirectoryPath(base, directory);
    *file = CreateFileA(full.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, info.attributes, nullptr);
    return *file == INVALID_HANDLE_VALUE ? ZipResult::CannotOpenFile : ZipResult::Success;
}

// Copies the reader's current entry to `file` and gives the file the entry's times.
ZipResult UnzipState::CopyEntry(const ZipEntryInfo& info, HANDLE file)
{
    ZipResult result = EntryData::Open(reader_, Password(), &entry_);
    if (result != ZipResult::Success) {
        CloseEntry();
        return result;
    }
    if (!transfer_)
        transfer_.reset(new (std::nothrow) uint8_t[kTransferSize]);
    if (!transfer_) {
        CloseEntry();
        return ZipResult::OutOfMemory;
    }
    for (;;) {
        DWORD count = 0;
        bool ended = false;
        result = entry_->Read(transfer_.get(), kTransferSize, &count, &ended);
        DWORD written = 0;
        // A failed or short write overrides a successful read.
        if (count > 0 && (!WriteFile(file, transfer_.get(), count, &written, nullptr) || written != count))
            result = ZipResult::WriteFailed;
        if (result != ZipResult::Success)
            break;
        if (ended) {
            // Times are set only after the CRC and size checks passed; a SetFileTime failure is
            // ignored.
            SetFileTime(file, &info.creationTime, &info.accessTime, &info.modificationTime);
            break;
        }
        // Success with no bytes and no end would otherwise loop forever.
        if (count == 0) {
            result = ZipResult::DeflateFailed;
            break;
        }
    }
    CloseEntry();
    return result;
}

ZipResult UnzipState::ExtractToMemory(int index, uint8_t* block, DWORD length)
{
    if (index < 0 || index >= count_ || (block == nullptr && length != 0))
        return ZipResult::BadArguments;
    // The same index as the open entry continues where the last call stopped; another index starts
    // over.
    if (openEntry_ != index) {
        CloseEntry();
        ZipResult result = MoveTo(index);
        if (result == ZipResult::Success)
            result = EntryData::Open(reader_, Password(), &entry_);
        if (result != ZipResult::Success) {
            CloseEntry();
            return result;
        }
        openEntry_ = index;
    }
    DWORD count = 0;
    bool ended = false;
    ZipResult result = entry_->Read(block, length, &count, &ended);
    if (result != ZipResult::Success || ended) {
        CloseEntry();
        return result;
    }
    // MoreData asks the caller to call again with the same index. Example: a stored 16384-byte
    // entry into a 16384-byte block returns MoreData, then the second call finds no raw bytes
    // left, passes the checks and returns Success with nothing written.
    if (count > 0)
        return ZipResult::MoreData;
    // No output and no end counts as failure, and the entry is closed.
    CloseEntry();
    return ZipResult::DeflateFailed;
}

ZipResult UnzipState::SetBaseDirectory(const char* directory)
{
    if (directory == nullptr)
        return ZipResult::BadArguments;
    size_t length = strlen(directory);
    // "C:\\out" becomes "C:\\out\\", while "C:\\out\\" is kept as is; a directory that would not
    // fit with its separator is refused and the old base kept.
    bool separated = length > 0 && IsSeparator(directory[length - 1]);
    if (length + (separated ? 0 : 1) >= MAX_PATH)
        return ZipResult::BadArguments;
    // memmove because directory may be baseDirectory_ itself, as in Open.
    memmove(baseDirectory_, directory, length);
    if (!separated)
        baseDirectory_[length++] = '\\';
    baseDirectory_[length] = '\0';
    return ZipResult::Success;
}

ZipResult UnzipState::Close()
{
    CloseEntry();
    // The reader is closed before source_ is reset, because minizip's close callback uses the
    // source.
    if (reader_ != nullptr)
        unzClose(reader_);
    reader_ = nullptr;
    source_.reset();
    transfer_.reset();
    password_.clear();
    hasPassword_ = false;
    return ZipResult::Success;
}

ZipResult Record(ZipResult result)
{
    g_lastExtractResult = result;
    return result;
}

template <typename Operation> ZipResult OnState(ZipHandle* zip, Operation operation)
{
    // Each exported call goes through OnZipState with this file's handle kind and result slot.
    return OnZipState<UnzipState>(zip, kZipHandleExtract, &g_lastExtractResult, operation);
}

ZipHandle* OpenZip(DWORD kind, const void* source, DWORD length, const char* password)
{
    std::unique_ptr<UnzipState> state(new (std::nothrow) UnzipState);
    std::unique_ptr<ZipHandle> zip(new (std::nothrow) ZipHandle{kZipHandleExtract, nullptr});
    // When either allocation fails, its unique_ptr frees the other.
    if (!state || !zip) {
        Record(ZipResult::OutOfMemory);
        return nullptr;
    }
    // A state that fails to open is destroyed by its unique_ptr, and no handle is returned.
    if (Record(state->Open(kind, source, length, password)) != ZipResult::Success)
        return nullptr;
    zip->state = state.release();
    return zip.release();
}

} // namespace

ZipHandle* OpenZipFile(const char* path, const char* password)
{
    return OpenZip(kZipTargetFile, path, 0, password);
}

ZipHandle* OpenZipFromHandle(HANDLE file, const char* password)
{
    return OpenZip(kZipTargetHandle, file, 0, password);
}

ZipHandle* OpenZipFromMemory(const void* block, DWORD length, const char* password)
{
    return OpenZip(kZipTargetMemory, block, length, password);
}

ZipResult GetZipItem(ZipHandle* zip, int index, ZipEntryInfo* info)
{
    // Cleared before the handle is checked, so the caller sees an empty record on any failure.
    if (info != nullptr) {
        info->index = 0;
        info->name[0] = '\0';
        info->uncompressedSize = 0;
    }
    return OnState(zip, [&](UnzipState& state) {
        return info == nullptr ? ZipResult::BadArguments : state.GetItem(index, info);
    });
}

ZipResult LocateZipEntry(ZipHandle* zip, const char* name, bool ignoreCase, int* index, ZipEntryInfo* info)
{
    return OnState(zip, [&](UnzipState& state) { return state.Locate(name, ignoreCase, index, info); });
}

ZipResult UnzipItemTo(ZipHandle* zip, int index, void* target, DWORD length, DWORD kind)
{
    return OnState(zip, [&](UnzipState& state) { return state.Extract(index, target, length, kind); });
}

ZipResult UnzipItemToFile(ZipHandle* zip, int index, const char* path)
{
    // The cast only fits UnzipItemTo's void pointer; the path is only read.
    return UnzipItemTo(zip, index, const_cast<char*>(path), 0, kZipTargetFile);
}

ZipResult UnzipItemToHandle(ZipHandle* zip, int index, HANDLE file)
{
    return UnzipItemTo(zip, index, file, 0, kZipTargetHandle);
}

ZipResult UnzipItemToMemory(ZipHandle* zip, int index, void* block, DWORD length)
{
    return UnzipItemTo(zip, index, block, length, kZipTargetMemory);
}

ZipResult SetExtractBaseDirectory(ZipHandle* zip, const char* directory)
{
    return OnState(zip, [&](UnzipState& state) { return state.SetBaseDirectory(directory); });
}

ZipResult CloseZipFile(ZipHandle* zip)
{
    ZipResult result = OnState(zip, [](UnzipState& state) { return state.Close(); });
    // The handle and state are freed only when Close succeeded; zip must not be used after that.
    if (result == ZipResult::Success) {
        delete static_cast<UnzipState*>(zip->state);
        delete zip;
    }
    return result;
}

DWORD FormatZipResult(uint32_t code, char* buffer, DWORD size)
{
    // The text uses the last result of any handle in this file, not one tied to a single handle.
    return FormatZipResultText(code, g_lastExtractResult, true, buffer, size);
}

bool IsExtractHandle(const ZipHandle* zip)
{
    return zip != nullptr && zip->kind == kZipHandleExtract;
}

// The date holds years since 1980 in bits 9-15, the month in 5-8 and the day in 0-4; the time
// holds the hour in 11-15, the minute in 5-10 and halved seconds in 0-4. Time 0x6B3C gives
// 13:25:56.
FILETIME zipdos::DosDateTimeToFileTime(WORD dosDate, WORD dosTime)
{
    SYSTEMTIME local{};
    local.wYear = static_cast<WORD>((dosDate >> 9) + 1980);
    local.wMonth = static_cast<WORD>((dosDate >> 5) & 15);
    local.wDay = static_cast<WORD>(dosDate & 31);
    local.wHour = static_cast<WORD>(dosTime >> 11);
    local.wMinute = static_cast<WORD>((dosTime >> 5) & 63);
    local.wSecond = static_cast<WORD>((dosTime & 31) * 2);
    FILETIME time{};
    // Invalid fields such as month 0 make SystemTimeToFileTime fail, and a zero FILETIME is
    // returned.
    if (!SystemTimeToFileTime(&local, &time))
        time = FILETIME{};
    return time;
}
