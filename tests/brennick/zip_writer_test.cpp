// The archive writer: records byte by byte, round trips through the extraction and through minizip's
// own reader, memory limits, ended archives, the guards against fields that would wrap, attributes read
// through source handles (with the execute bit of executable images) and archives written into a pipe.
#include <gtest/gtest.h>

#include "ZipBytes.h"
#include "ZipExtract.h"
#include "ZipWriter.h"
#include "host_test.h"
#include "zip_fixture.h"

#include <host/files.h>
#include <host/process.h>

#include <stdio.h>
#include <stdlib.h>
#include <zlib.h>

#include <unzip.h>

#include <string>

using namespace ziptest;

namespace
{

// Fixture for the writer tests: each test runs in a sandbox with the current directory at C:\.
class ZipWriterTest : public testing::Test
{
  protected:
    void SetUp() override { host::CurrentProcess().currentDirectory = u"C:\\"; }

    // Every entry of an archive in memory, by name, as the extraction reads it.
    static std::vector<std::pair<std::string, std::string>> Extract(const void* block, DWORD length,
                                                                    const char* password)
    {
        // Opens the block with the extraction, asks for the count with index -1 and pulls each
        // entry whole into a string; a failed open records a test failure and returns no entries.
        std::vector<std::pair<std::string, std::string>> entries;
        ZipHandle* zip = OpenZipFromMemory(block, length, password);
        EXPECT_NE(zip, nullptr);
        if (zip == nullptr)
            return entries;
        ZipEntryInfo info{};
        GetZipItem(zip, -1, &info);
        for (int i = 0, count = info.index; i < count; ++i) {
            EXPECT_EQ(GetZipItem(zip, i, &info), ZipResult::Success);
            // One byte more than the entry, so the whole entry fits in a single call; the spare
            // byte is trimmed after.
            std::string data(size_t(info.uncompressedSize) + 1, '\0');
            EXPECT_EQ(UnzipItemToMemory(zip, i, data.data(), DWORD(data.size())), ZipResult::Success)
                << info.name;
            data.resize(size_t(info.uncompressedSize));
            entries.emplace_back(info.name, data);
        }
        CloseZipFile(zip);
        return entries;
    }

    host::FilesTemporarySandbox sandbox;
};

// What the central directory says of each entry.
struct CentralEntry {
    std::string name;
    // The general-purpose flags; the pipe test expects 8 here, a data descriptor.
    uint32_t flags;
    uint32_t compressedSize;
    uint32_t externalAttributes;
    uint32_t offset;
};

// Walks the central directory from the end record, taken as the last 22 bytes, which holds only
// when the archive has no comment. The entry count is read at offset 10 and the directory offset
// at 16, and that offset is applied from the buffer's start, so the buffer must begin where the
// archive begins. Each record's fields are then read at fixed offsets.
std::vector<CentralEntry> CentralDirectory(const uint8_t* archive, size_t length)
{
    std::vector<CentralEntry> entries;
    const uint8_t* end = archive + length - 22;
    EXPECT_EQ(ZipLe32(end), 0x06054B50u);
    const uint8_t* at = archive + ZipLe32(end + 16);
    for (uint32_t i = 0, count = ZipLe16(end + 10); i < count; ++i) {
        EXPECT_EQ(ZipLe32(at), 0x02014B50u);
        entries.push_back({std::string(reinterpret_cast<const char*>(at + 46), ZipLe16(at + 28)), ZipLe16(at + 8),
                           ZipLe32(at + 20), ZipLe32(at + 38), ZipLe32(at + 42)});
        // A record is 46 fixed bytes plus its name, extra field and comment: "a.txt" with neither
        // of the others takes 51.
        at += 46 + ZipLe16(at + 28) + ZipLe16(at + 30) + ZipLe16(at + 32);
    }
    return entries;
}

// 3000 lines cycling through 17 numbers, 40232 bytes in all: repetitive enough to deflate well,
// and small enough to fit the 64 KiB source pipes of the pipe test.
const std::string kText = [] {
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "entry text " + std::to_string(i % 17) + "\n";
    return text;
}();

// Memory, folder, file and handle sources go through one in-memory archive, with and without a
// password. The extraction must return them in order, with backslashes in names turned into
// slashes and a slash added to the folder.
TEST_F(ZipWriterTest, RoundTripsThroughTheExtraction)
{
    WriteFileBytes("C:\\source.txt", Bytes(kText.begin(), kText.end()));
    for (const char* password : {static_cast<const char*>(nullptr), "pw"}) {
        SCOPED_TRACE(password != nullptr ? password : "no password");
        // A null block with a 1 MiB limit: the writer provides the memory, which GetZipMemory then
        // hands out.
        ZipHandle* zip = CreateZipInMemory(nullptr, 1 << 20, password);
        ASSERT_NE(zip, nullptr);
        EXPECT_EQ(AddMemoryToZip(zip, "dir\\deflated.txt", kText.data(), DWORD(kText.size())),
                  ZipResult::Success);
        EXPECT_EQ(AddMemoryToZip(zip, "inner.zip", "stored!", 7), ZipResult::Success);
        EXPECT_EQ(AddFolderToZip(zip, "drivers"), ZipResult::Success);
        EXPECT_EQ(AddFileToZip(zip, "file.txt", "C:\\source.txt"), ZipResult::Success);
        HANDLE file =
            CreateFileA("C:\\source.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(AddHandleToZip(zip, "handle.txt", file), ZipResult::Success);
        // The handle is read during the add and can be closed right after it.
        CloseHandle(file);
        void* block = nullptr;
        DWORD length = 0;
        // After this call further additions are refused, as MemoryLimitsAndEndedArchives shows.
        ASSERT_EQ(GetZipMemory(zip, &block, &length), ZipResult::Success);
        auto entries = Extract(block, length, password);
        std::vector<std::pair<std::string, std::string>> expected{{"dir/deflated.txt", kText},
                                                                  {"inner.zip", "stored!"},
                                                                  {"drivers/", ""},
                                                                  {"file.txt", kText},
                                                                  {"handle.txt", kText}};
        EXPECT_EQ(entries, expected);
        EXPECT_EQ(CloseZipWriter(zip), ZipResult::Success);
    }
}

// minizip's own reader (with its own inflate and CRC check) reads an archive the writer put in a file
// after other data on a caller's handle.
TEST_F(ZipWriterTest, MinizipReadsTheArchive)
{
    // 100 bytes of other data come first, and the writer appends from the handle's position at the
    // file's end.
    WriteFileBytes("C:\\out.bin", Bytes(100, 'j'));
    HANDLE file = CreateFileA("C:\\out.bin", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER end{};
    ASSERT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_END));
    ZipHandle* zip = CreateZipOnHandle(file, nullptr);
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(AddMemoryToZip(zip, "a.txt", kText.data(), DWORD(kText.size())), ZipResult::Success);
    EXPECT_EQ(AddMemoryToZip(zip, "b.gz", "raw", 3), ZipResult::Success);
    EXPECT_EQ(AddFolderToZip(zip, "d/"), ZipResult::Success);
    EXPECT_EQ(CloseZipWriter(zip), ZipResult::Success);
    EXPECT_TRUE(CloseHandle(file));

    std::string path = (sandbox.Root() / "C" / "out.bin").string();
    // minizip opens the real file behind the sandboxed path.
    unzFile reader = unzOpen64(path.c_str());
    ASSERT_NE(reader, nullptr);
    std::vector<std::pair<std::string, std::string>> entries;
    for (int status = unzGoToFirstFile(reader); status == UNZ_OK; status = unzGoToNextFile(reader)) {
        // 64 bytes hold each of these short names.
        char name[64];
        unz_file_info64 info{};
        ASSERT_EQ(unzGetCurrentFileInfo64(reader, &info, name, sizeof(name), nullptr, 0, nullptr, 0), UNZ_OK);
        ASSERT_EQ(unzOpenCurrentFile(reader), UNZ_OK);
        std::string data(info.uncompressed_size, '\0');
        EXPECT_EQ(unzReadCurrentFile(reader, data.data(), unsigned(data.size())), int(data.size()));
        EXPECT_EQ(unzCloseCurrentFile(reader), UNZ_OK) << name; // CRC checked
        entries.emplace_back(name, data);
    }
    unzClose(reader);
    std::vector<std::pair<std::string, std::string>> expected{{"a.txt", kText}, {"b.gz", "raw"}, {"d/", ""}};
    EXPECT_EQ(entries, expected);
}

TEST_F(ZipWriterTest, RecordsWithAndWithoutPassword)
{
    // A caller-supplied 4096-byte block; the record layout is checked at fixed offsets in both
    // rounds.
    char block[4096];
    for (const char* password : {static_cast<const char*>(nullptr), "pw"}) {
        bool encrypted = password != nullptr;
        SCOPED_TRACE(encrypted);
        ZipHandle* zip = CreateZipInMemory(block, sizeof(block), password);
        ASSERT_NE(zip, nullptr);
        ASSERT_EQ(AddFolderToZip(zip, "drivers"), ZipResult::Success);
        ASSERT_EQ(AddMemoryToZip(zip, "s.arj", "0123456789", 10), ZipResult::Success);
        ASSERT_EQ(AddMemoryToZip(zip, "d.txt", kText.data(), DWORD(kText.size())), ZipResult::Success);
        void* out = nullptr;
        DWORD length = 0;
        ASSERT_EQ(GetZipMemory(zip, &out, &length), ZipResult::Success);
        const uint8_t* p = static_cast<const uint8_t*>(out);

        // The folder: never encrypted, no descriptor.
        EXPECT_EQ(ZipLe32(p), 0x04034B50u);
        // Flags, method and both sizes are 0 for a folder, even when a password is set.
        EXPECT_EQ(ZipLe16(p + 6), 0u);
        EXPECT_EQ(ZipLe16(p + 8), 0u);
        EXPECT_EQ(ZipLe32(p + 18), 0u);
        EXPECT_EQ(ZipLe32(p + 22), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 30), ZipLe16(p + 26)), "drivers/");
        // 17 bytes of extra field; the next header starts after the 30 fixed bytes, the 8-byte
        // name and these 17.
        EXPECT_EQ(ZipLe16(p + 28), 17u);
        const uint8_t* stored = p + 30 + 8 + 17;
        EXPECT_EQ(ZipLe32(stored), 0x04034B50u);
        // "s.arj" has a compressed suffix, so it is stored with method 0. Its flags are 9,
        // encryption plus a data descriptor, with a password and 0 without one.
        EXPECT_EQ(ZipLe16(stored + 6), encrypted ? 9u : 0u);
        EXPECT_EQ(ZipLe16(stored + 8), 0u);
        // 30 fixed bytes, the 5-byte name, 17 bytes of extra, 10 of data and, when encrypted, the
        // 12-byte encryption header.
        const uint8_t* storedEnd = stored + 30 + 5 + 17 + 10 + (encrypted ? 12 : 0);
        if (encrypted) {
            EXPECT_EQ(ZipLe32(storedEnd), 0x08074B50u);
            // The descriptor's compressed size counts the encryption header, 10 + 12 = 22; the
            // 16-byte descriptor is then skipped.
            EXPECT_EQ(ZipLe32(storedEnd + 8), 22u);
            storedEnd += 16;
        } else {
            // Without a password the size is known up front and is written into the local header.
            EXPECT_EQ(ZipLe32(stored + 18), 10u);
        }
        const uint8_t* deflated = storedEnd;
        EXPECT_EQ(ZipLe32(deflated), 0x04034B50u);
        // Deflated with method 8; its flags are 2 unencrypted and 9 encrypted.
        EXPECT_EQ(ZipLe16(deflated + 6), encrypted ? 9u : 2u);
        EXPECT_EQ(ZipLe16(deflated + 8), 8u);

        // The folder's central record.
        const uint8_t* end = p + length - 22;
        ASSERT_EQ(ZipLe32(end), 0x06054B50u);
        EXPECT_EQ(ZipLe16(end + 10), 3u);
        const uint8_t* central = p + ZipLe32(end + 16);
        EXPECT_EQ(ZipLe32(central), 0x02014B50u);
        // The folder's central record: made-by, a 9-byte extra field where the local header had
        // 17, and its external attributes.
        EXPECT_EQ(ZipLe16(central + 4), 0x0B17u);
        EXPECT_EQ(ZipLe16(central + 30), 9u);
        EXPECT_EQ(ZipLe32(central + 38), 0x41C00010u);
        EXPECT_EQ(CloseZipWriter(zip), ZipResult::Success);
    }
}

TEST_F(ZipWriterTest, MemoryLimitsAndEndedArchives)
{
    char small[100];
    ZipHandle* zip = CreateZipInMemory(small, sizeof(small), nullptr);
    ASSERT_NE(zip, nullptr);
    // "a.zip" is stored; its 52-byte local header fits in the 100-byte block but its 60 data bytes
    // do not.
    EXPECT_EQ(AddMemoryToZip(zip, "a.zip", kText.data(), 60), ZipResult::MemoryTooSmall);
    EXPECT_EQ(ZipLe32(reinterpret_cast<uint8_t*>(small)), 0x04034B50u); // the 52-byte header went out
    // After a failure every later add is refused with PreviousError, and the last result's text
    // says so.
    EXPECT_EQ(AddMemoryToZip(zip, "b", "b", 1), ZipResult::PreviousError);
    char text[64];
    FormatZipWriterResult(kZipLastResult, text, sizeof(text));
    EXPECT_STREQ(text, "Caller: there was a previous error");
    CloseZipWriter(zip);

    // With 40 bytes not even the header fits, which is reported as WriteFailed rather than
    // MemoryTooSmall.
    zip = CreateZipInMemory(small, 40, nullptr);
    EXPECT_EQ(AddMemoryToZip(zip, "a.zip", "x", 1), ZipResult::WriteFailed);
    EXPECT_EQ(AddMemoryToZip(zip, "a.zip", "x", 1), ZipResult::PreviousError);
    CloseZipWriter(zip);
    // A zero-byte block gives no handle at all.
    EXPECT_EQ(CreateZipInMemory(small, 0, nullptr), nullptr);

    zip = CreateZipInMemory(nullptr, 4096, nullptr);
    ASSERT_EQ(AddMemoryToZip(zip, "one", "1", 1), ZipResult::Success);
    ASSERT_EQ(AddMemoryToZip(zip, "two", "2", 1), ZipResult::Success);
    void* block = nullptr;
    DWORD length = 0;
    // Fetching the memory ends the archive: it extracts with both entries, and a third add is
    // refused.
    ASSERT_EQ(GetZipMemory(zip, &block, &length), ZipResult::Success);
    EXPECT_EQ(Extract(block, length, nullptr).size(), 2u);
    EXPECT_EQ(AddMemoryToZip(zip, "three", "3", 1), ZipResult::AdditionsEnded);
    EXPECT_EQ(CloseZipWriter(zip), ZipResult::Success);

    zip = CreateZipFile("C:\\file.zip", nullptr);
    ASSERT_NE(zip, nullptr);
    // A file archive has no memory to hand out, and the out pointer is set to null.
    EXPECT_EQ(GetZipMemory(zip, &block, &length), ZipResult::NotMemoryArchive);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(CloseZipWriter(zip), ZipResult::Success);

    // A handle of the extraction kind is refused by its kind; a null handle is a bad argument.
    ZipHandle extract{kZipHandleExtract, nullptr};
    EXPECT_EQ(AddFolderToZip(&extract, "x"), ZipResult::WrongHandleKind);
    EXPECT_EQ(AddFolderToZip(nullptr, "x"), ZipResult::BadArguments);
}

TEST_F(ZipWriterTest, NamesAndTimes)
{
    struct Case {
        const char* name;
        bool stored;
    } cases[] = {{"a.ZIP", true},  {"a.Z", true},    {"x.tar.gz", true},
                 {"a.txt", false}, {"noext", false}, {"a.zipx", false}};
    // The suffix decides stored versus deflated: ".ZIP" matches regardless of case, ".Z" and ".gz"
    // count, and ".zipx" does not.
    for (const Case& c : cases)
        EXPECT_EQ(HasCompressedSuffix(c.name), c.stored) << c.name;

    WriteFileBytes("C:\\timed.txt", {'t'});
    HANDLE file = CreateFileA("C:\\timed.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // 15 June 2020, 12:34:57, set as the file's last-write time through the handle.
    SYSTEMTIME when{2020, 6, 0, 15, 12, 34, 57, 0};
    FILETIME written{};
    ASSERT_TRUE(SystemTimeToFileTime(&when, &written));
    ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &written));
    CloseHandle(file);

    char block[1024];
    ZipHandle* zip = CreateZipInMemory(block, sizeof(block), nullptr);
    ASSERT_EQ(AddFileToZip(zip, "timed.txt", "C:\\timed.txt"), ZipResult::Success);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(block);
    // DOS time packs hour << 11, minute << 5 and the seconds halved, so 57 seconds become 28.
    EXPECT_EQ(ZipLe16(p + 10), 12u << 11 | 34u << 5 | 28u);
    // DOS date packs years since 1980 << 9, month << 5 and day: here 40, 6 and 15.
    EXPECT_EQ(ZipLe16(p + 12), (2020u - 1980) << 9 | 6u << 5 | 15u);

    // A 272-character name, a 271-character folder name and the empty name are all refused; a
    // source file that does not exist gives CannotOpenFile.
    EXPECT_EQ(AddMemoryToZip(zip, std::string(272, 'n').c_str(), "x", 1), ZipResult::BadArguments);
    EXPECT_EQ(AddFolderToZip(zip, std::string(271, 'n').c_str()), ZipResult::BadArguments);
    EXPECT_EQ(AddMemoryToZip(zip, "", "x", 1), ZipResult::BadArguments);
    EXPECT_EQ(AddFileToZip(zip, "missing", "C:\\missing.txt"), ZipResult::CannotOpenFile);
    EXPECT_EQ(CloseZipWriter(zip), ZipResult::Success);
}

// A file or handle source gives its Windows attributes (read through the handle) and a Unix mode that
// follows the read-only bit; bits other than read-only, hidden, system, directory and archive are dropped.
// A file of more than 40 bytes that starts with an executable-image signature gets the owner-execute bit;
// the check reads the file's start, so the entry's data must still be the whole file.
TEST_F(ZipWriterTest, SourceAttributesComeThroughTheHandle)
{
    // 39 bytes, so a two-byte signature makes 41, more than 40; short.exe's 38 make exactly 40 and
    // get no execute bit.
    const std::string body(39, 'b');
    // Temporary is dropped and read-only turns the mode into 0400, or 0500 with a signature. The
    // signature check is case-sensitive and needs the letters in order, so "mz" and "ZM" get no
    // execute bit.
    struct Case {
        const char* path;
        std::string content;
        DWORD attributes;
        uint32_t external;
    } cases[] = {
        {"C:\\plain.txt", "x", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY, 0100600u << 16 | 0x20},
        {"C:\\locked.txt", "x", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
         0100400u << 16 | 0x07},
        {"C:\\kept.txt", "x", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, 0100400u << 16 | 0x21},
        {"C:\\short.exe", "MZ" + std::string(38, 'b'), FILE_ATTRIBUTE_ARCHIVE, 0100600u << 16 | 0x20},
        {"C:\\dos.exe", "MZ" + body, FILE_ATTRIBUTE_ARCHIVE, 0100700u << 16 | 0x20},
        {"C:\\seg.exe", "NE" + body, FILE_ATTRIBUTE_ARCHIVE, 0100700u << 16 | 0x20},
        {"C:\\linear.vxd", "LE" + body, FILE_ATTRIBUTE_ARCHIVE, 0100700u << 16 | 0x20},
        {"C:\\portable.dll", "PE" + body, FILE_ATTRIBUTE_ARCHIVE, 0100700u << 16 | 0x20},
        {"C:\\image.sys", "MZ" + body, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE,
         0100500u << 16 | 0x21},
        {"C:\\lower.exe", "mz" + body, FILE_ATTRIBUTE_ARCHIVE, 0100600u << 16 | 0x20},
        {"C:\\text.txt", "ZM" + body, FILE_ATTRIBUTE_ARCHIVE, 0100600u << 16 | 0x20},
    };
    char block[16384];
    ZipHandle* zip = CreateZipInMemory(block, sizeof(block), nullptr);
    ASSERT_NE(zip, nullptr);
    for (const Case& c : cases) {
        WriteFileBytes(c.path, Bytes(c.content.begin(), c.content.end()));
        ASSERT_TRUE(SetFileAttributesA(c.path, c.attributes));
        // c.path + 3 skips "C:\", so each entry is named after its file.
        EXPECT_EQ(AddFileToZip(zip, c.path + 3, c.path), ZipResult::Success);
        // A handle left at the file's end is read from its start all the same.
        HANDLE file = CreateFileA(c.path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        LARGE_INTEGER zero{};
        // Moves the handle to the file's end before the add.
        ASSERT_TRUE(SetFilePointerEx(file, zero, nullptr, FILE_END));
        EXPECT_EQ(AddHandleToZip(zip, c.path + 3, file), ZipResult::Success);
        CloseHandle(file);
    }
    void* out = nullptr;
    DWORD length = 0;
    ASSERT_EQ(GetZipMemory(zip, &out, &length), ZipResult::Success);
    std::vector<CentralEntry> entries = CentralDirectory(static_cast<const uint8_t*>(out), length);
    std::vector<std::pair<std::string, std::string>> extracted = Extract(out, length, nullptr);
    ASSERT_EQ(entries.size(), 2 * std::size(cases));
    ASSERT_EQ(extracted.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].name + " #" + std::to_string(i));
        // Entries alternate between file and handle for each case, so entry i belongs to case i /
        // 2 and both must agree.
        EXPECT_EQ(entries[i].externalAttributes, cases[i / 2].external);
        EXPECT_EQ(extracted[i].second, cases[i / 2].content);
    }
    EXPECT_EQ(CloseZipWriter(zip), ZipResult::Success);
}

// An output that cannot be positioned (a pipe): no local header is rewritten, so every entry carries a
// data descriptor, and a stored stream of unknown size cannot be finished. A reader thread takes the
// archive from the pipe's other end as it is written.
TEST_F(ZipWriterTest, PipeOutputGetsDataDescriptors)
{
    HANDLE outRead = nullptr;
    HANDLE outWrite = nullptr;
    ASSERT_TRUE(CreatePipe(&outRead, &outWrite, nullptr, 512)); // far smaller than the archive
    Bytes archive;
    // The reader thread drains the output pipe as it fills, since the writer would otherwise block
    // on the 512-byte buffer. Reading ends with ERROR_BROKEN_PIPE once the write end is closed
    // after the writer.
    HANDLE reader = hosttest::StartThread([&] {
        uint8_t buffer[1000];
        DWORD n = 0;
        while (ReadFile(outRead, buffer, sizeof(buffer), &n, nullptr))
            archive.insert(archive.end(), buffer, buffer + n);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_BROKEN_PIPE));
    });
    // Stream sources: pipes already filled and closed behind.
    auto stream = [](const std::string& data) {
        HANDLE read = nullptr;
        HANDLE write = nullptr;
        DWORD n = 0;
        // The 64 KiB buffer holds all 40232 bytes of kText, so writing it before any read does not
        // block; closing the write end lets reads end after the data.
        EXPECT_TRUE(CreatePipe(&read, &write, nullptr, 1 << 16));
        EXPECT_TRUE(WriteFile(write, data.data(), DWORD(data.size()), &n, nullptr));
        CloseHandle(write);
        return read;
    };
    WriteFileBytes("C:\\source.txt", Bytes(kText.begin(), kText.end()));

    ZipHandle* zip = CreateZipOnHandle(outWrite, nullptr);
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(AddMemoryToZip(zip, "deflated.txt", kText.data(), DWORD(kText.size())), ZipResult::Success);
    // Stored because of its suffix, although its data would deflate.
    EXPECT_EQ(AddMemoryToZip(zip, "stored.zip", kText.data(), DWORD(kText.size())), ZipResult::Success);
    EXPECT_EQ(AddFolderToZip(zip, "folder"), ZipResult::Success);
    EXPECT_EQ(AddFileToZip(zip, "file.txt", "C:\\source.txt"), ZipResult::Success);
    HANDLE source = stream(kText);
    EXPECT_EQ(AddHandleToZip(zip, "stream.txt", source), ZipResult::Success);
    CloseHandle(source);
    source = stream("unknown size");
    // A stored stream of unknown size cannot be finished without positioning, so it fails with
    // CannotChangeMind; the sized form succeeds because its size is given up front.
    EXPECT_EQ(AddHandleToZip(zip, "unknown.gz", source), ZipResult::CannotChangeMind);
    CloseHandle(source);
    source = stream("sized");
    EXPECT_EQ(AddHandleToZipSized(zip, "sized.gz", source, 5), ZipResult::Success);
    CloseHandle(source);
    EXPECT_EQ(CloseZipWriter(zip), ZipResult::Success);
    // Closing the write end ends the reader's loop, and joining makes sure archive is complete
    // before it is read.
    CloseHandle(outWrite);
    hosttest::JoinThread(reader);

    // The failed entry's bytes stay in the stream but not in the directory.
    std::vector<CentralEntry> central = CentralDirectory(archive.data(), archive.size());
    // Seven adds, one of them failed: six records.
    ASSERT_EQ(central.size(), 6u);
    for (const CentralEntry& entry : central) {
        SCOPED_TRACE(entry.name);
        const uint8_t* local = archive.data() + entry.offset;
        ASSERT_EQ(ZipLe32(local), 0x04034B50u);
        // Every local header, folder and stored ones included, carries flag 8 and so a data
        // descriptor.
        EXPECT_EQ(ZipLe16(local + 6), 8u);
        EXPECT_EQ(entry.flags, 8u);
        // The descriptor follows the local header's 30 fixed bytes, its name, its extra field and
        // the compressed data; the size it records must match the central record's.
        const uint8_t* descriptor = local + 30 + ZipLe16(local + 26) + ZipLe16(local + 28) + entry.compressedSize;
        EXPECT_EQ(ZipLe32(descriptor), 0x08074B50u);
        EXPECT_EQ(ZipLe32(descriptor + 8), entry.compressedSize);
    }
    EXPECT_EQ(central[4].externalAttributes, 0x80000000u); // a stream has no attributes of its own
    // file.txt, with only the archive attribute, gets mode 0600 and the archive bit.
    EXPECT_EQ(central[3].externalAttributes, 0100600u << 16 | FILE_ATTRIBUTE_ARCHIVE);

    auto entries = Extract(archive.data(), DWORD(archive.size()), nullptr);
    std::vector<std::pair<std::string, std::string>> expected{
        {"deflated.txt", kText}, {"stored.zip", kText},  {"folder/", ""},
        {"file.txt", kText},     {"stream.txt", kText}, {"sized.gz", "sized"}};
    EXPECT_EQ(entries, expected);

    // The extraction needs a source it can position.
    EXPECT_EQ(OpenZipFromHandle(outRead, nullptr), nullptr);
    char text[64];
    FormatZipResult(kZipLastResult, text, sizeof(text));
    EXPECT_STREQ(text, "Zip-bug: trying to seek the unseekable");
    CloseHandle(outRead);
}

// Without ZIP64 the entry count is a 16-bit field: the 65,536th entry is refused, not wrapped.
TEST_F(ZipWriterTest, EntryCountDoesNotWrap)
{
    // An 8 MiB buffer: with extras of 17 and 9 bytes like the folder above, each "d/" entry costs
    // 106 bytes, about 6.9 MB for all of them.
    ZipHandle* zip = CreateZipInMemory(nullptr, 8 << 20, nullptr);
    ASSERT_NE(zip, nullptr);
    // Duplicate names are accepted; only the count is limited.
    for (DWORD i = 0; i < kZipWriterMaxEntries; ++i)
        ASSERT_EQ(AddFolderToZip(zip, "d"), ZipResult::Success) << i;
    // One entry past kZipWriterMaxEntries is refused with BadArguments instead of wrapping the
    // 16-bit count.
    EXPECT_EQ(AddFolderToZip(zip, "d"), ZipResult::BadArguments);
    void* block = nullptr;
    DWORD length = 0;
    ASSERT_EQ(GetZipMemory(zip, &block, &length), ZipResult::Success);
    ZipHandle* reader = OpenZipFromMemory(block, length, nullptr);
    ASSERT_NE(reader, nullptr);
    ZipEntryInfo info{};
    EXPECT_EQ(GetZipItem(reader, -1, &info), ZipResult::Success);
    // The reader sees 65535 entries, so the limit is the largest count the 16-bit field holds.
    EXPECT_EQ(info.index, 65535);
    CloseZipFile(reader);
    EXPECT_EQ(CloseZipWriter(zip), ZipResult::Success);
}

} // namespace
