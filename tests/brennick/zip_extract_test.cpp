// Extraction: entries out to files, handles and memory, with the path guards, attributes and times,
// encryption, damaged archives and the result codes.
#include <gtest/gtest.h>

#include "ZipCrypto.h"
#include "ZipExtract.h"
#include "zip_fixture.h"

#include <host/files.h>
#include <host/process.h>
#include <host/timezone.h>

#include <algorithm>
#include <cstring>
#include <string>

using namespace ziptest;

namespace
{

class ZipExtractTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        host::CurrentProcess().currentDirectory = u"C:\\";
        // The result is ignored, so a C:\out that already exists does no harm.
        CreateDirectoryA("C:\\out", nullptr);
    }
    void TearDown() override
    {
        // Closes only a handle still recorded; tests that close their own handle reset zip so it
        // is not closed a second time here.
        if (zip != nullptr) {
            EXPECT_EQ(CloseZipFile(zip), ZipResult::Success);
        }
    }

    // Builds the archive into the member so its bytes live as long as the fixture, then opens it
    // with the optional password. The handle, null on failure, is both returned and kept in zip.
    // Calling Open again overwrites zip, so a test that reopens first closes and resets the
    // previous handle, as EncryptedEntries does.
    ZipHandle* Open(const std::vector<TestEntry>& entries, const char* password = nullptr)
    {
        archive = BuildArchive(entries);
        zip = OpenZipFromMemory(archive.data(), static_cast<DWORD>(archive.size()), password);
        return zip;
    }

    // Formats kZipLastResult, which gives the text of the most recent result: after the refused
    // UnzipItemToFile in ArgumentsAndHandleKinds it reads "Caller: faulty arguments". 128 bytes
    // hold each message these tests compare.
    static std::string LastResultText()
    {
        char text[128];
        FormatZipResult(kZipLastResult, text, sizeof(text));
        return text;
    }

    // Joins the two halves into one count of 100-ns intervals so times compare as single numbers:
    // high 1 and low 5 give 4294967301.
    static ULONGLONG Ticks(const FILETIME& time)
    {
        return (ULONGLONG(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    }

    host::FilesTemporarySandbox sandbox;
    Bytes archive;
    ZipHandle* zip = nullptr;
};

// Appends numbered lines until the text reaches 40000 characters, then cuts it to exactly 40000,
// so its size is fixed. In MemoryTargetInParts that is two full 16384-byte blocks and 7232 bytes
// for the third. The repeated wording is what lets deflate shrink it.
const std::string kLongText = [] {
    std::string text;
    for (int i = 0; text.size() < 40000; ++i)
        text += "line " + std::to_string(i) + " of a text that compresses well\n";
    return text.substr(0, 40000);
}();

TEST_F(ZipExtractTest, StoredAndDeflatedEntriesComeOutWhole)
{
    ASSERT_NE(Open({{"stored.bin", "plain bytes", 0}, {"dir/deflated.txt", kLongText, 8}}), nullptr);
    ZipEntryInfo info{};
    // Index -1 asks about the archive as a whole: index holds the entry count, here 2, and the
    // name is empty.
    ASSERT_EQ(GetZipItem(zip, -1, &info), ZipResult::Success);
    EXPECT_EQ(info.index, 2);
    EXPECT_STREQ(info.name, "");
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(GetZipItem(zip, i, &info), ZipResult::Success);
        // The stored name is appended as it is, so "dir/deflated.txt" gives a target with a
        // forward slash and a directory C:\out\dir that does not exist yet; reading back
        // C:\out\dir\deflated.txt shows both are handled.
        std::string target = std::string("C:\\out\\") + info.name;
        ASSERT_EQ(UnzipItemToFile(zip, i, target.c_str()), ZipResult::Success) << info.name;
    }
    // After the loop info still describes entry 1, the deflated one; a compressed size below its
    // 40000 uncompressed bytes shows deflate was used rather than storing.
    EXPECT_EQ(info.compressedSize < info.uncompressedSize, true);
    EXPECT_EQ(ReadFileText("C:\\out\\stored.bin"), "plain bytes");
    EXPECT_EQ(ReadFileText("C:\\out\\dir\\deflated.txt"), kLongText);

    // Relative targets resolve against the base directory.
    ASSERT_EQ(SetExtractBaseDirectory(zip, "C:\\base"), ZipResult::Success);
    // The relative target is joined to the base directory, and the missing a\b directories are
    // made on the way.
    ASSERT_EQ(UnzipItemToFile(zip, 0, "a\\b\\copy.bin"), ZipResult::Success);
    EXPECT_EQ(ReadFileText("C:\\base\\a\\b\\copy.bin"), "plain bytes");

    // To a caller's handle, which stays open.
    HANDLE file = CreateFileA("C:\\out\\by-handle", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    // CloseHandle succeeding afterwards shows the extraction left the caller's handle open.
    ASSERT_EQ(UnzipItemToHandle(zip, 1, file), ZipResult::Success);
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(ReadFileText("C:\\out\\by-handle"), kLongText);
}

TEST_F(ZipExtractTest, ArgumentsAndHandleKinds)
{
    // One entry, so -1 and 0 are the only valid indices.
    ASSERT_NE(Open({{"a.txt", "a"}}), nullptr);
    ZipEntryInfo info{};
    // 1 is one past the last entry and -2 lies below the -1 that asks for the count; both are
    // refused, as is a null handle.
    EXPECT_EQ(GetZipItem(zip, 1, &info), ZipResult::BadArguments);
    EXPECT_EQ(GetZipItem(zip, -2, &info), ZipResult::BadArguments);
    EXPECT_EQ(GetZipItem(nullptr, 0, &info), ZipResult::BadArguments);
    EXPECT_EQ(UnzipItemTo(zip, 0, nullptr, 0, 4), ZipResult::BadArguments);
    EXPECT_EQ(UnzipItemToFile(zip, 1, "C:\\out\\x"), ZipResult::BadArguments);
    // The last result is that of the UnzipItemToFile call just before.
    EXPECT_EQ(LastResultText(), "Caller: faulty arguments");

    // A handle made by hand with the writer kind and a null second member; the calls below answer
    // WrongHandleKind from the kind alone, without a real writer behind it.
    ZipHandle writer{kZipHandleWriter, nullptr};
    EXPECT_EQ(GetZipItem(&writer, 0, &info), ZipResult::WrongHandleKind);
    EXPECT_EQ(CloseZipFile(&writer), ZipResult::WrongHandleKind);
    EXPECT_FALSE(IsExtractHandle(&writer));
    EXPECT_TRUE(IsExtractHandle(zip));

    // Seeded with 7 so the test sees a miss overwrite it with -1; the info block's index is set to
    // -1 as well.
    int index = 7;
    // With false the lookup matches case exactly and "A.TXT" misses "a.txt"; with true it ignores
    // case and finds entry 0.
    EXPECT_EQ(LocateZipEntry(zip, "A.TXT", false, &index, &info), ZipResult::EntryNotFound);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(info.index, -1);
    EXPECT_EQ(LocateZipEntry(zip, "A.TXT", true, &index, &info), ZipResult::Success);
    EXPECT_EQ(index, 0);
    EXPECT_STREQ(info.name, "a.txt");
}

TEST_F(ZipExtractTest, SourcesThatAreNotArchives)
{
    // 500 bytes of 'x' carry no end-of-central-directory record. The open fails with the same text
    // as a file that does not exist, so the text alone does not tell the two cases apart.
    WriteFileBytes("C:\\not.zip", Bytes(500, 'x'));
    EXPECT_EQ(OpenZipFile("C:\\not.zip", nullptr), nullptr);
    EXPECT_EQ(LastResultText(), "Couldn't create/open file");
    EXPECT_EQ(OpenZipFile("C:\\missing.zip", nullptr), nullptr);
    EXPECT_EQ(LastResultText(), "Couldn't create/open file");
    // An invalid handle fails at the first seek, with its own message.
    EXPECT_EQ(OpenZipFromHandle(INVALID_HANDLE_VALUE, nullptr), nullptr);
    EXPECT_EQ(LastResultText(), "Zip-bug: trying to seek the unseekable");
}

TEST_F(ZipExtractTest, HandleSourceStartsAtItsPosition)
{
    // 1000 junk bytes precede the archive. The fixture writes every offset relative to the
    // archive's own start, so the entries read correctly only if the extraction takes the handle's
    // current position as offset 0.
    Bytes bytes = BuildArchive({{"inner.txt", "behind the junk"}}, 1000);
    WriteFileBytes("C:\\junk.bin", bytes);
    HANDLE file =
        CreateFileA("C:\\junk.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER at{};
    at.QuadPart = 1000;
    ASSERT_TRUE(SetFilePointerEx(file, at, nullptr, FILE_BEGIN));
    zip = OpenZipFromHandle(file, nullptr);
    ASSERT_NE(zip, nullptr);
    // Zeroed and about twice the entry's 15 bytes, so the result stays a terminated string for
    // STREQ.
    char text[32] = {};
    EXPECT_EQ(UnzipItemToMemory(zip, 0, text, sizeof(text)), ZipResult::Success);
    EXPECT_STREQ(text, "behind the junk");
    // Closed here rather than in TearDown so that the caller's handle can be closed after it.
    EXPECT_EQ(CloseZipFile(zip), ZipResult::Success);
    zip = nullptr;
    EXPECT_TRUE(CloseHandle(file)); // the caller's handle stays open
}

// Each stored name paired with the name GetZipItem reports after the guard. Drive prefixes and
// leading slashes are stripped, ".." steps are resolved or dropped at the root, and "." steps stay
// as stored. Names that resolve to nothing, hold a ".. " step with a trailing space, name an
// alternate stream with a colon, or are only a drive or only slashes give BadArguments.
TEST_F(ZipExtractTest, PathGuards)
{
    struct Case {
        const char* stored;
        const char* guarded; // null: refused
    } cases[] = {
        {"C:\\x\\y.txt", "x\\y.txt"},
        {"/abs/a", "abs/a"},
        {"x/../y.txt", "y.txt"},
        {"a/b/../c.txt", "c.txt"},
        {"..\\..\\evil.dll", "evil.dll"},
        {"../x/../../y", "y"},
        {"a/..", nullptr},
        {"..", nullptr},
        {"a/.. /b", nullptr},
        {"file.txt:stream", nullptr},
        {"C:", nullptr},
        {"//", nullptr},
        {"a/./b.txt", "a/./b.txt"},
    };
    std::vector<TestEntry> entries;
    // Entry indices match the table's, which the checking loop relies on.
    for (const Case& c : cases)
        entries.push_back({c.stored, "data"});
    ASSERT_NE(Open(entries), nullptr);
    for (size_t i = 0; i < std::size(cases); ++i) {
        ZipEntryInfo info{};
        ZipResult result = GetZipItem(zip, static_cast<int>(i), &info);
        if (cases[i].guarded == nullptr) {
            EXPECT_EQ(result, ZipResult::BadArguments) << cases[i].stored;
        } else {
            EXPECT_EQ(result, ZipResult::Success) << cases[i].stored;
            EXPECT_STREQ(info.name, cases[i].guarded) << cases[i].stored;
        }
    }
}

// A package that mixes traversal, absolute, stream and trailing-dot names with one ordinary file,
// extracted the way a service would do it. Afterwards no file may exist outside C:\svc, apart from
// what the sandbox already holds under Windows and out.
TEST_F(ZipExtractTest, HostileArchiveLandsNothingOutsideTheTarget)
{
    ASSERT_NE(Open({{"../../evil.dll", "x"},
                    {"ok/../../up.txt", "x"},
                    {"sub/..", "x"},
                    {"..\\", "x"},
                    {"C:\\Windows\\System32\\drv.sys", "x"},
                    {"n.txt::$DATA", "x"},
                    {"d/.. ./e", "x"},
                    {"good.txt", "fine"}}),
              nullptr);
    ZipEntryInfo info{};
    ASSERT_EQ(GetZipItem(zip, -1, &info), ZipResult::Success);
    int count = info.index;
    // What the service does with its package: every entry below its own directory, by its guarded name.
    for (int i = 0; i < count; ++i) {
        // Refused entries are skipped; the rest are extracted by their guarded names.
        if (GetZipItem(zip, i, &info) != ZipResult::Success)
            continue;
        std::string target = std::string("C:\\svc\\pkg\\") + info.name;
        EXPECT_EQ(UnzipItemToFile(zip, i, target.c_str()), ZipResult::Success) << info.name;
    }
    // Lists everything under the sandbox's C drive; a name counts as outside unless it lies under
    // svc or Windows or is the out directory made by SetUp.
    std::vector<std::string> landed = ListTree((sandbox.Root() / "C").string());
    std::vector<std::string> outside;
    for (const std::string& name : landed)
        if (name.rfind("svc", 0) != 0 && name.rfind("Windows", 0) != 0 && name != "out")
            outside.push_back(name);
    // The streamed message is built only when the expectation fails, so front() is only called on
    // a non-empty vector.
    EXPECT_TRUE(outside.empty()) << outside.front();
    EXPECT_EQ(ReadFileText("C:\\svc\\pkg\\good.txt"), "fine");
    // "../../evil.dll" came out as evil.dll inside the package directory, and the absolute
    // System32 path was rebased below it rather than written to the real C:\Windows.
    EXPECT_EQ(ReadFileText("C:\\svc\\pkg\\evil.dll"), "x");
    EXPECT_EQ(ReadFileText("C:\\svc\\pkg\\Windows\\System32\\drv.sys"), "x");
    EXPECT_EQ(ReadFileText("C:\\Windows\\System32\\drv.sys"), "<missing>");
}

// Each case gives the made-by host, the external attributes and the Windows attributes expected.
// For the Unix host the mode sits in the top 16 bits: 0100644 gives archive 0x20, the write-less
// 0100444 adds read-only for 0x21, and the directory 040755 gives 0x30, directory plus archive.
// For the DOS and NTFS cases the low byte passes through unchanged.
TEST_F(ZipExtractTest, AttributesByHost)
{
    struct Case {
        uint16_t madeBy;
        uint32_t external;
        DWORD attributes;
    } cases[] = {
        {kHostUnix, 0100644u << 16, 0x20},
        {kHostUnix, 0100444u << 16, 0x21},
        {kHostUnix, 040755u << 16, 0x30},
        {kHostDos, 0x27, 0x27},
        {kHostDos, 0x10, 0x10},
        {0x0B14, 0x21, 0x21}, // NTFS
    };
    std::vector<TestEntry> entries;
    for (const Case& c : cases) {
        // Names e0, e1 and so on come from the vector's size before the push, so each entry's name
        // matches its index.
        TestEntry entry{"e" + std::to_string(entries.size()), "x"};
        entry.madeBy = c.madeBy;
        entry.external = c.external;
        entries.push_back(entry);
    }
    ASSERT_NE(Open(entries), nullptr);
    for (size_t i = 0; i < std::size(cases); ++i) {
        ZipEntryInfo info{};
        ASSERT_EQ(GetZipItem(zip, static_cast<int>(i), &info), ZipResult::Success);
        EXPECT_EQ(info.attributes, cases[i].attributes) << i;
    }
}

// Four entries with extended-timestamp blocks: flags 1 carry only the modification time and flags
// 7 all three, while the short and cut blocks announce three but leave room for only one. Any time
// a block does not supply falls back to the entry's DOS time.
TEST_F(ZipExtractTest, TimesFromDosAndExtendedTimestamp)
{
    host::TimeZoneSetBias(-120); // local time is UTC + 2 h
    const int32_t modified = 1600000000;
    TestEntry onlyModified{"m.txt", "m"};
    onlyModified.localExtra = TimestampBlock(1, {modified});
    TestEntry all{"all.txt", "a"};
    all.localExtra = TimestampBlock(7, {modified, modified + 1, modified + 2});
    // Announces three times but its size holds one: only the modification time is read.
    TestEntry shortBlock{"short.txt", "s"};
    // Size field 5 covers the flag byte and a single 4-byte time.
    shortBlock.localExtra = TimestampBlock(7, {modified, modified + 1, modified + 2}, 5);
    // Cut by the end of the extra field in the middle of the access time.
    TestEntry cut{"cut.txt", "c"};
    // Size field 13 claims the flag byte and three times, but only two times are written, 13 bytes
    // in all; dropping two bytes leaves an 11-byte extra field that holds half of the access time.
    cut.localExtra = TimestampBlock(7, {modified, modified + 1}, 13);
    cut.localExtra.resize(cut.localExtra.size() - 2);
    ASSERT_NE(Open({onlyModified, all, shortBlock, cut}), nullptr);

    // The DOS date and time are local time; at UTC+2 the UTC instant is two hours earlier, so 2 *
    // 3600 seconds' worth of ticks are subtracted.
    FILETIME local = zipdos::DosDateTimeToFileTime(kDosDate, kDosTime);
    const ULONGLONG kTicksPerSecond = 10000000ULL;
    ULONGLONG dos = Ticks(local) - 2 * 3600 * kTicksPerSecond;
    // Unix seconds to FILETIME ticks: 11644473600 is the number of seconds from 1601 to 1970, so
    // 1600000000 becomes 13244473600 seconds, times 10^7 ticks.
    auto unix = [&](int32_t t) { return (ULONGLONG(t) + 11644473600ULL) * kTicksPerSecond; };
    ZipEntryInfo info{};
    // The entries with a single usable time take the modification time from the block and the
    // access and creation times from the DOS time.
    for (int i : {0, 2, 3}) {
        ASSERT_EQ(GetZipItem(zip, i, &info), ZipResult::Success);
        EXPECT_EQ(Ticks(info.modificationTime), unix(modified)) << i;
        EXPECT_EQ(Ticks(info.accessTime), dos) << i;
        EXPECT_EQ(Ticks(info.creationTime), dos) << i;
    }
    ASSERT_EQ(GetZipItem(zip, 1, &info), ZipResult::Success);
    EXPECT_EQ(Ticks(info.accessTime), unix(modified + 1));
    EXPECT_EQ(Ticks(info.creationTime), unix(modified + 2));

    // The extracted file carries them.
    ASSERT_EQ(UnzipItemToFile(zip, 1, "C:\\out\\all.txt"), ZipResult::Success);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExA("C:\\out\\all.txt", GetFileExInfoStandard, &data));
    EXPECT_EQ(Ticks(data.ftLastWriteTime), unix(modified));
    EXPECT_EQ(Ticks(data.ftCreationTime), unix(modified + 2));
    host::TimeZoneSetBias(0);
}

// Entries whose local header disagrees with the central directory on CRC, method or name length,
// plus one of method 12, which is not supported. For each of them, both the info call and the data
// call report CorruptArchive.
TEST_F(ZipExtractTest, DamagedEntriesAreCorrupt)
{
    TestEntry crc{"crc", "x"};
    crc.localCrc = 1;
    TestEntry method{"method", "x"};
    method.localMethod = 0;
    TestEntry nameLength{"name", "x"};
    // The local header claims 3 name bytes where the central record and the written name have 4.
    nameLength.localNameLength = 3;
    TestEntry bzip2{"method12", "x", 12};
    ASSERT_NE(Open({crc, method, nameLength, bzip2}), nullptr);
    for (int i = 0; i < 4; ++i) {
        ZipEntryInfo info{};
        EXPECT_EQ(GetZipItem(zip, i, &info), ZipResult::CorruptArchive) << i;
        char block[8];
        EXPECT_EQ(UnzipItemToMemory(zip, i, block, sizeof(block)), ZipResult::CorruptArchive) << i;
    }
    // No failing call left a file behind under the entry's name.
    EXPECT_EQ(ReadFileText("C:\\out\\crc"), "<missing>");
}

// A central directory that breaks off at its third record: the entries before the break come out
// whatever was asked before them, and every entry from the break on stays corrupt, however often and
// in whatever order it is asked for.
TEST_F(ZipExtractTest, EntriesPastABrokenDirectoryRecordStayCorrupt)
{
    // Finds the third central-directory signature and changes its last byte, so the records of c
    // and d cannot be reached. Local headers use a different signature, so the first match is the
    // first central record.
    archive = BuildArchive({{"a", "first"}, {"b", "second"}, {"c", "third"}, {"d", "fourth"}});
    const uint8_t record[] = {'P', 'K', 1, 2}; // a central-directory record's signature
    auto at = std::search(archive.begin(), archive.end(), std::begin(record), std::end(record));
    // found counts the matches so far: the loop steps past the first and second, leaving at on the
    // third.
    for (int found = 1; found < 3 && at != archive.end(); ++found)
        at = std::search(at + 1, archive.end(), std::begin(record), std::end(record));
    ASSERT_NE(at, archive.end());
    at[3] = 9;
    zip = OpenZipFromMemory(archive.data(), static_cast<DWORD>(archive.size()), nullptr);
    ASSERT_NE(zip, nullptr);
    char block[16];
    const struct {
        int index;
        ZipResult result;
        const char* text;
    } asks[] = {{3, ZipResult::CorruptArchive, ""}, {1, ZipResult::Success, "second"},
                {2, ZipResult::CorruptArchive, ""}, {0, ZipResult::Success, "first"},
                {3, ZipResult::CorruptArchive, ""}, {1, ZipResult::Success, "second"},
                {2, ZipResult::CorruptArchive, ""}};
    for (const auto& ask : asks) {
        // Cleared so that a failed call that wrote nothing compares equal to "".
        std::memset(block, 0, sizeof(block));
        EXPECT_EQ(UnzipItemToMemory(zip, ask.index, block, sizeof(block)), ask.result) << ask.index;
        EXPECT_STREQ(block, ask.text) << ask.index;
        ZipEntryInfo info{};
        EXPECT_EQ(GetZipItem(zip, ask.index, &info), ask.result) << ask.index;
    }
}

// Both headers carry a wrong CRC. The mismatch is only known once all the data is out, so the
// stored file keeps its full content and the result is still CorruptArchive.
TEST_F(ZipExtractTest, CrcMismatchIsReportedAfterTheData)
{
    TestEntry stored{"stored", "stored data", 0};
    stored.crc = 0x12345678;
    TestEntry deflated{"deflated", kLongText};
    deflated.crc = 0x12345678;
    ASSERT_NE(Open({stored, deflated}), nullptr);
    EXPECT_EQ(UnzipItemToFile(zip, 0, "C:\\out\\stored"), ZipResult::CorruptArchive);
    EXPECT_EQ(ReadFileText("C:\\out\\stored"), "stored data"); // the partial file stays
    EXPECT_EQ(UnzipItemToFile(zip, 1, "C:\\out\\deflated"), ZipResult::CorruptArchive);
    // One byte more than the entry, so the whole text fits in one call and the check at its end is
    // reached.
    std::string block(kLongText.size() + 1, '\0');
    EXPECT_EQ(UnzipItemToMemory(zip, 1, block.data(), DWORD(block.size())), ZipResult::CorruptArchive);
}

// Three encrypted entries: the stored one's check byte comes from the CRC, the deflated one's from
// the DOS time because it has a data descriptor, and badcheck forces 0. With no password and with
// a wrong one, both data calls answer PasswordRequired. The right password opens the first two
// entries, while badcheck's check byte still fails.
TEST_F(ZipExtractTest, EncryptedEntries)
{
    TestEntry stored{"stored", "secret stored", 0};
    TestEntry deflated{"deflated", kLongText};
    deflated.descriptor = true; // check byte from the DOS time
    TestEntry badCheck{"badcheck", "x", 0};
    badCheck.checkByte = 0x00;
    for (TestEntry* entry : {&stored, &deflated, &badCheck})
        entry->password = "pw";
    std::vector<TestEntry> entries{stored, deflated, badCheck};
    for (const char* password : {static_cast<const char*>(nullptr), "wrong"}) {
        ASSERT_NE(Open(entries, password), nullptr);
        EXPECT_EQ(UnzipItemToFile(zip, 0, "C:\\out\\stored"), ZipResult::PasswordRequired);
        // The target file exists but is empty, so it was created before the password was found
        // wrong.
        EXPECT_EQ(ReadFileText("C:\\out\\stored"), "");
        char block[16];
        EXPECT_EQ(UnzipItemToMemory(zip, 1, block, sizeof(block)), ZipResult::PasswordRequired);
        EXPECT_EQ(LastResultText(), "Correct password required");
        // Closed and reset before the next Open replaces zip.
        EXPECT_EQ(CloseZipFile(zip), ZipResult::Success);
        zip = nullptr;
    }
    ASSERT_NE(Open(entries, "pw"), nullptr);
    EXPECT_EQ(UnzipItemToFile(zip, 0, "C:\\out\\stored"), ZipResult::Success);
    EXPECT_EQ(ReadFileText("C:\\out\\stored"), "secret stored");
    EXPECT_EQ(UnzipItemToFile(zip, 1, "C:\\out\\deflated"), ZipResult::Success);
    EXPECT_EQ(ReadFileText("C:\\out\\deflated"), kLongText);
    EXPECT_EQ(UnzipItemToFile(zip, 2, "C:\\out\\badcheck"), ZipResult::PasswordRequired);
}

// An archive encrypted by another tool (zip -P secret) and the cipher's key schedule: a round trip
// through our own writer could not tell a symmetric mistake.
TEST_F(ZipExtractTest, ArchiveEncryptedByAnotherTool)
{
    // The three keys after the password is fed in, compared with fixed values so that a mistake in
    // the key schedule cannot cancel out on both sides.
    ZipCryptoKeys keys("secret");
    EXPECT_EQ(keys.Key(0), 0xDDA9E469u);
    EXPECT_EQ(keys.Key(1), 0x96212999u);
    EXPECT_EQ(keys.Key(2), 0xF9FC9651u);

    // Read from the test data directory and written into the sandbox, so the open goes through the
    // host file layer like a real package.
    archive = ReadDataFile("encrypted.zip");
    ASSERT_FALSE(archive.empty());
    WriteFileBytes("C:\\package.flz", archive);
    zip = OpenZipFile("C:\\package.flz", "secret");
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(SetExtractBaseDirectory(zip, "C:\\out"), ZipResult::Success);
    ZipEntryInfo info{};
    ASSERT_EQ(GetZipItem(zip, -1, &info), ZipResult::Success);
    ASSERT_EQ(info.index, 2);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(GetZipItem(zip, i, &info), ZipResult::Success);
        // The entry name serves as a relative target, so the file lands under the base directory
        // C:\out.
        EXPECT_EQ(UnzipItemToFile(zip, i, info.name), ZipResult::Success) << info.name;
    }
    std::string hello;
    for (int i = 0; i < 20; ++i)
        hello += "Hello from an archive encrypted by another tool.\n";
    EXPECT_EQ(ReadFileText("C:\\out\\hello.txt"), hello);
    // The length form of the constructor keeps the embedded zero byte, where a plain literal would
    // end the string.
    EXPECT_EQ(ReadFileText("C:\\out\\raw.bin"), std::string("stored bytes\x00\x01\x02", 15));
}

// Repeated calls on the same index continue where the last one stopped: 40000 bytes in 16384-byte
// blocks come out as 16384, 16384 and 7232, answered MoreData, MoreData and Success.
TEST_F(ZipExtractTest, MemoryTargetInParts)
{
    ASSERT_NE(Open({{"big", kLongText}, {"empty", ""}}), nullptr);
    std::string out;
    char block[16384];
    ZipResult results[3];
    for (ZipResult& result : results) {
        std::memset(block, 0, sizeof(block));
        result = UnzipItemToMemory(zip, 0, block, sizeof(block));
        // Takes only what is still owed, 7232 bytes in the third round, so the zeroed tail of the
        // last block is not appended.
        out.append(block, std::min<size_t>(sizeof(block), kLongText.size() - out.size()));
    }
    EXPECT_EQ(results[0], ZipResult::MoreData);
    EXPECT_EQ(results[1], ZipResult::MoreData);
    EXPECT_EQ(results[2], ZipResult::Success);
    EXPECT_EQ(out, kLongText);
    // An empty entry finishes in a single call.
    EXPECT_EQ(UnzipItemToMemory(zip, 1, block, sizeof(block)), ZipResult::Success);
}

TEST_F(ZipExtractTest, TargetsOnDisk)
{
    TestEntry directory{"deep/er/dir/", ""};
    directory.external = 040755u << 16;
    // A directory entry: trailing slash and a Unix directory mode.
    ASSERT_NE(Open({{"file.txt", "new"}, directory, {"empty.txt", ""}}), nullptr);

    WriteFileBytes("C:\\out\\file.txt", Bytes{'o', 'l', 'd'});
    ASSERT_TRUE(SetFileAttributesA("C:\\out\\file.txt", FILE_ATTRIBUTE_READONLY));
    // An existing read-only target cannot be opened for writing, and its old content stays.
    EXPECT_EQ(UnzipItemToFile(zip, 0, "C:\\out\\file.txt"), ZipResult::CannotOpenFile);
    EXPECT_EQ(ReadFileText("C:\\out\\file.txt"), "old");

    // The directory entry goes to a path whose parents do not exist; all of them are created and
    // the last one is a directory.
    EXPECT_EQ(UnzipItemToFile(zip, 1, "C:\\out\\a\\b\\c"), ZipResult::Success);
    EXPECT_EQ(GetFileAttributesA("C:\\out\\a\\b\\c") & FILE_ATTRIBUTE_DIRECTORY,
              DWORD(FILE_ATTRIBUTE_DIRECTORY));

    ZipEntryInfo info{};
    ASSERT_EQ(GetZipItem(zip, 2, &info), ZipResult::Success);
    EXPECT_EQ(UnzipItemToFile(zip, 2, "C:\\out\\empty.txt"), ZipResult::Success);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExA("C:\\out\\empty.txt", GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, 0u);
    // Even with no data to write, the file gets the entry's modification time.
    EXPECT_EQ(Ticks(data.ftLastWriteTime), Ticks(info.modificationTime));
}

TEST_F(ZipExtractTest, LongNamesAndPaths)
{
    std::string longName(300, 'n');
    ASSERT_NE(Open({{longName, "x"}, {"short", "x"}}), nullptr);
    ZipEntryInfo info{};
    // A 300-character stored name is refused, and a lookup by that name finds nothing; null
    // out-pointers are accepted.
    EXPECT_EQ(GetZipItem(zip, 0, &info), ZipResult::BadArguments);
    EXPECT_EQ(LocateZipEntry(zip, longName.c_str(), false, nullptr, nullptr), ZipResult::EntryNotFound);

    // 7 characters of prefix and 260 of name, 267 in all, are refused.
    std::string longPath = "C:\\out\\" + std::string(260, 'p');
    EXPECT_EQ(UnzipItemToFile(zip, 1, longPath.c_str()), ZipResult::BadArguments);
    // A 259-character relative base is refused, while a 203-character absolute one is accepted;
    // joined with a 60-character target, the accepted base gives a path the extraction refuses.
    EXPECT_EQ(SetExtractBaseDirectory(zip, std::string(259, 'b').c_str()), ZipResult::BadArguments);
    ASSERT_EQ(SetExtractBaseDirectory(zip, ("C:\\" + std::string(200, 'b')).c_str()), ZipResult::Success);
    EXPECT_EQ(UnzipItemToFile(zip, 1, std::string(60, 'r').c_str()), ZipResult::BadArguments);
}

TEST(ZipResultText, Messages)
{
    char text[5];
    // The return is the full message length, 29, while the 5-byte buffer receives the first four
    // characters and a terminator.
    EXPECT_EQ(FormatZipResult(0x500, text, sizeof(text)), 29u);
    EXPECT_STREQ(text, "File");
    char full[64];
    FormatZipResult(0x12345, full, sizeof(full));
    // An unknown code gets a generic text.
    EXPECT_STREQ(full, "unknown zip result code");
    // A null buffer of size 0 only returns the length needed.
    EXPECT_EQ(FormatZipResult(0x5000000, nullptr, 0), strlen("Zip-bug: an internal error during flation"));
}

} // namespace
