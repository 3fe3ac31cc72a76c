// The APN override file: which entry a SIM selects, the record built from it byte for byte, the files
// that fail the lookup, and the file stream under the reader. Each test writes its file into a sandbox
// directory that it makes the process's current directory.
#include "MdmRil/ril/extension/ihvril_host_configuration.h"
#include "apn_file.h"
#include "memutil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

// Tests for ihvril_configuration_read_apn_configuration, run through a fixture that makes a
// sandbox directory current, writes the override file there and decodes the returned record with
// Get and HomeApn. The fixture counts memutil's live blocks before and after each test, so every
// record a test gets back has to be released with MEMUTIL_FREE. Lookup resets flag and used before
// each call, so a test can tell whether the lookup wrote a verdict at all. The last two tests
// cover FileStream, the IStream the reader reads the file through, and
// local_write_apn_config_info, which writes one context element from a binary context.
constexpr char16_t kFile[] = u"sorvanta_global_configuration.xml";
constexpr char16_t kIccid[] = u"89012600000000000005";

// Copies four bytes from any offset with memcpy, so record fields at offsets that are not
// 4-aligned can be read without casting the pointer.
uint32_t Get(const uint8_t* bytes, uint32_t at)
{
    uint32_t value;
    memcpy(&value, bytes + at, sizeof(value));
    return value;
}

using apntest::Context;
using apntest::Document;
using apntest::Entry;

// The home context's access string of a record.
std::string HomeApn(const uint8_t* record)
{
    // Bytes 4..7 of a record hold the home context's offset, the first entry of the offset/size
    // table that starts at byte 4.
    const uint8_t* home = record + Get(record, 4);
    std::string apn;
    // A context keeps its access string's offset at byte 12 and its byte length at 16. The text is
    // UTF-16, so the loop takes the low byte of each character. For "apn01" the length is 10,
    // giving 5 characters read at 44, 46, 48, 50 and 52.
    for (uint32_t i = 0; i < Get(home, 16) / 2; ++i)
        apn += static_cast<char>(home[Get(home, 12) + 2 * i]);
    return apn;
}

class ApnOverride : public ::testing::Test {
protected:
    // TearDown compares against this count, so a record left unfreed fails the test that leaked
    // it.
    void SetUp() override { baseline_ = memutil_live_blocks(); }
    void TearDown() override { EXPECT_EQ(baseline_, memutil_live_blocks()); }

    void Write(const std::string& text) { directory_.Write(text); }

    // The lookup's result for the SIM; `flag` keeps the override verdict (0xAA when untouched).
    uint8_t* Lookup(const char* plmn = "310260", const char16_t* iccid = kIccid)
    {
        // 0xAA is a sentinel. Cases expecting no record also expect 0xAA, which shows the lookup
        // left flag untouched; a match writes 0 or 1.
        flag = 0xAA;
        used = 0;
        return ihvril_configuration_read_apn_configuration(kFile, u"APNDB_Global", iccid, 42, plmn, 7, &flag, &used);
    }

    uint8_t flag = 0;
    uint32_t used = 0;
    // The directory member is built with the fixture, before SetUp runs. Its destructor puts the
    // old current directory back after TearDown.
    apntest::CurrentDirectory directory_;

private:
    long baseline_ = 0;
};

TEST_F(ApnOverride, AMissingFileGivesNothing)
{
    EXPECT_EQ(nullptr, Lookup());
    EXPECT_EQ(0xAA, flag);
}

TEST_F(ApnOverride, TheSimSelectsItsEntry)
{
    // kIccid ends in 05, so it falls inside 00..09. The outside range starts at 06, so it excludes
    // kIccid.
    const std::string range = "Low=\"89012600000000000000\" High=\"89012600000000000009\"";
    const std::string outside = "Low=\"89012600000000000006\" High=\"89012600000000000009\"";
    // Entries that select by PLMN leave the two bounds (their first attributes) empty.
    const std::string kPlmn = "Low=\"\" High=\"\" MccMnc=\"310260\"";
    struct Case {
        const char* what;
        std::string body;
        const char* plmn;
        const char* apn; // of the record's home context; null for no record
        uint8_t flag;
    } cases[] = {
        {"a range beats an earlier PLMN match and ends the scan",
         Entry(kPlmn + " OverRideOSAPN=\"True\"", "plmn") + Entry(range, "range") + Entry(kPlmn, "late"), "310260",
         "range", 0},
        {"a range without the ICCID is not taken whatever its MccMnc", Entry(outside + " MccMnc=\"310260\"", "outside"),
         "310260", nullptr, 0xAA},
        {"of two PLMN matches the second wins",
         Entry(kPlmn + " OverRideOSAPN=\"True\"", "first") + Entry(kPlmn, "second"), "310260", "second", 0},
        {"an empty low bound matches the PLMN", Entry("Low=\"\" High=\"\" MccMnc=\"31026\"", "five"), "31026", "five", 0},
        {"a five-digit MccMnc does not match six digits", Entry("Low=\"\" High=\"\" MccMnc=\"31026\"", "five"),
         "310260", nullptr, 0xAA},
        {"no MccMnc, no PLMN match", Entry("Low=\"\" High=\"\"", "none"), "310260", nullptr, 0xAA},
        {"only \"True\" sets the override", Entry(kPlmn + " OverRideOSAPN=\"true\"", "lower"), "310260", "lower", 0},
        {"\"True\" sets it", Entry(kPlmn + " OverRideOSAPN=\"True\"", "upper"), "310260", "upper", 1},
        {"the bounds are the first two attributes, whatever their names",
         Entry("MccMnc=\"310260\" OverRideOSAPN=\"True\"", "positional"), "999999", "positional", 1},
        {"a PLMN of seven digits matches nothing", Entry("Low=\"\" High=\"\" MccMnc=\"3102601\"", "seven"), "3102601",
         nullptr, 0xAA},
    };
    // Every case rewrites the same file, so each case sees only its own document.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write(Document(c.body));
        uint8_t* record = Lookup(c.plmn);
        // The verdict comes from the selected entry, not from any entry that matched. In the first
        // case the PLMN entry carries OverRideOSAPN="True", but the winning range entry has no
        // such attribute, so flag is 0.
        EXPECT_EQ(c.flag, flag);
        // No record was allocated, so there is nothing to free before moving to the next case.
        if (c.apn == nullptr) {
            EXPECT_EQ(nullptr, record);
            continue;
        }
        ASSERT_NE(nullptr, record);
        EXPECT_EQ(c.apn, HomeApn(record));
        MEMUTIL_FREE(record);
    }
}

TEST_F(ApnOverride, TheRecordIsLaidOutByteForByte)
{
    Write(Document("<APNDB_Global MccMnc=\"310260\">" + Context("ConnectionInfoHome", "apn01", "IPV4V6") +
                   Context("ConnectionInfoPartner", "", "IPV6", "user", "pw") +
                   Context("ConnectionInfoNonPartner", "x", "IPV4andV6") + "</APNDB_Global>"));
    uint8_t* record = Lookup();
    ASSERT_NE(nullptr, record);
    // The record starts with the context count, then three offset/size pairs at bytes 4..27, so
    // the first context begins at 28.
    EXPECT_EQ(3u, Get(record, 0));
    struct Expected {
        uint32_t offset, size, ip_type, roaming;
        uint32_t access[2], user[2], password[2];
    } contexts[] = {
        {28, 56, 3, 0, {44, 10}, {0, 0}, {0, 0}},             // 5 characters: 10 bytes, 12 with rounding
        {84, 56, 2, 1, {0, 0}, {44, 8}, {52, 4}},             // empty APN; user and password follow
        {140, 48, 4, 2, {44, 2}, {0, 0}, {0, 0}},
    };
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Expected& e = contexts[i];
        EXPECT_EQ(e.offset, Get(record, 4 + 8 * i));
        EXPECT_EQ(e.size, Get(record, 8 + 8 * i));
        const uint8_t* context = record + e.offset;
        EXPECT_EQ(e.ip_type, Get(context, 0));
        // The field at 4 follows the context's position (home 0, partner 1, non-partner 2), not
        // anything in the file.
        EXPECT_EQ(e.roaming, Get(context, 4));
        EXPECT_EQ(1u, Get(context, 8));  // User
        EXPECT_EQ(e.access[0], Get(context, 12));
        EXPECT_EQ(e.access[1], Get(context, 16));
        EXPECT_EQ(e.user[0], Get(context, 20));
        EXPECT_EQ(e.user[1], Get(context, 24));
        EXPECT_EQ(e.password[0], Get(context, 28));
        EXPECT_EQ(e.password[1], Get(context, 32));
        EXPECT_EQ(1u, Get(context, 36)); // compression True
        EXPECT_EQ(2u, Get(context, 40)); // CHAP
    }
    // Twelve bytes cover the five characters plus a zero terminator, which sits in the two bytes
    // the rounding added.
    EXPECT_EQ(0, memcmp(record + 28 + 44, u"apn01", 12)) << "the access string with its terminator";
    // used is the header plus the three rounded context sizes: 28 + 56 + 56 + 48 = 188.
    EXPECT_EQ(28u + 56 + 56 + 48, used);
    MEMUTIL_FREE(record);
}

TEST_F(ApnOverride, FilesThatFailTheLookup)
{
    const std::string plmn = "MccMnc=\"310260\"";
    const std::string contexts = Context("ConnectionInfoHome", "h") + Context("ConnectionInfoPartner", "p") +
                                 Context("ConnectionInfoNonPartner", "n");
    const std::string huge(10000, 'a');
    struct Case {
        const char* what;
        std::string document;
    } cases[] = {
        {"an IP type in lower case",
         Document("<APNDB_Global " + plmn + ">" + Context("ConnectionInfoHome", "h", "ipv4") + "</APNDB_Global>")},
        {"only an empty home context",
         Document("<APNDB_Global " + plmn + "><ConnectionInfoHome/>" + Context("ConnectionInfoPartner", "p") +
                  Context("ConnectionInfoNonPartner", "n") + "</APNDB_Global>")},
        {"a context failing after an earlier PLMN match",
         Document(Entry(plmn, "good") + "<APNDB_Global " + plmn + ">" + Context("ConnectionInfoHome", "h", "IP") +
                  "</APNDB_Global>")},
        {"a context with six attributes",
         Document("<APNDB_Global " + plmn +
                  "><ConnectionInfoHome IPType=\"IPV4\" Source=\"User\" AccessString=\"a\" UserName=\"\" "
                  "Password=\"\" Compression=\"True\"></ConnectionInfoHome></APNDB_Global>")},
        {"an access string of 99 characters",
         Document("<APNDB_Global " + plmn + ">" + Context("ConnectionInfoHome", std::string(99, 'a')) +
                  "</APNDB_Global>")},
        {"a 10,000-character attribute",
         Document("<APNDB_Global " + plmn + ">" + Context("ConnectionInfoHome", "h", "IPV4", huge) + "</APNDB_Global>")},
        {"a document type declaration", "<!DOCTYPE c><Configuration>" + Entry(plmn, "dtd") + "</Configuration>"},
        {"entity expansion",
         "<?xml version=\"1.0\"?><!DOCTYPE c [<!ENTITY a \"aaaaaaaaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">"
         "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;\">]>"
         "<Configuration><APNDB_Global MccMnc=\"&f;\">" + contexts + "</APNDB_Global></Configuration>"},
        {"invalid UTF-8", Document("<APNDB_Global MccMnc=\"31\xC3\x28\">" + contexts + "</APNDB_Global>")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write(c.document);
        EXPECT_EQ(nullptr, Lookup());
    }
}

TEST_F(ApnOverride, EmptyContextsAreSkippedAndALateErrorKeepsTheMatch)
{
    Write(Document("<APNDB_Global MccMnc=\"310260\"><ConnectionInfoHome/>" + Context("ConnectionInfoHome", "full") +
                   Context("ConnectionInfoPartner", "p") + Context("ConnectionInfoNonPartner", "n") +
                   "</APNDB_Global>"));
    // The self-closing home context is skipped, and the next home context fills the slot.
    uint8_t* record = Lookup();
    ASSERT_NE(nullptr, record);
    EXPECT_EQ("full", HomeApn(record));
    MEMUTIL_FREE(record);

    // The unclosed <broken> element makes the document malformed after the matching entry. The
    // record built before the error is still returned.
    Write("<Configuration>" + Entry("MccMnc=\"310260\"", "kept") + "<broken></Configuration>");
    record = Lookup();
    ASSERT_NE(nullptr, record);
    EXPECT_EQ("kept", HomeApn(record));
    MEMUTIL_FREE(record);
}

TEST_F(ApnOverride, TheLongestValuesStayInsideTheRecord)
{
    const std::string apn(98, 'a'), user(252, 'u'), password(252, 'p');
    std::string body = "<APNDB_Global MccMnc=\"310260\">";
    for (const char* name : {"ConnectionInfoHome", "ConnectionInfoPartner", "ConnectionInfoNonPartner"})
        body += Context(name, apn, "IPV4", user, password);
    Write(Document(body + "</APNDB_Global>"));
    uint8_t* record = Lookup();
    ASSERT_NE(nullptr, record);
    // 98 characters are 196 bytes (already a multiple of 4), and 252 characters are 504 bytes. Per
    // context: 44 + 196 + 504 + 504 = 1248, times 3 plus 28 = 3772.
    EXPECT_EQ(28u + 3 * (44 + 196 + 504 + 504), used);
    EXPECT_LE(used + 2, static_cast<uint32_t>(APN_RECORD_SIZE));
    MEMUTIL_FREE(record);
}

TEST_F(ApnOverride, TheFileStream)
{
    Write("0123456789");
    IStream* stream = nullptr;
    ASSERT_EQ(S_OK, FileStream::OpenFile(kFile, &stream, false));
    struct Interface {
        const GUID* iid;
        HRESULT result;
    } interfaces[] = {{&IID_IUnknown, S_OK}, {&IID_IStream, S_OK}, {&IID_ISequentialStream, S_OK},
                      {&IID_IXmlReader, E_NOINTERFACE}};
    for (const Interface& i : interfaces) {
        // object starts as a non-null dummy, so the E_NOINTERFACE case proves the call writes
        // nullptr into it.
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(i.result, stream->QueryInterface(*i.iid, &object));
        if (i.result == S_OK) {
            EXPECT_EQ(static_cast<void*>(stream), object);
            // Each successful query adds a reference, and it is dropped at once. The count then
            // stays at the one from OpenFile, which is why the single Release below returns 0.
            static_cast<IUnknown*>(object)->Release();
        } else {
            EXPECT_EQ(nullptr, object);
        }
    }
    EXPECT_EQ(E_INVALIDARG, stream->QueryInterface(IID_IStream, nullptr));

    STATSTG stat{};
    ASSERT_EQ(S_OK, stream->Stat(&stat, 0));
    EXPECT_EQ(10u, stat.cbSize.QuadPart);
    LARGE_INTEGER move;
    move.QuadPart = -3;
    ULARGE_INTEGER position{};
    // Three bytes back from the end of ten bytes lands at 7. The 8-byte Read then returns S_OK
    // with only the 3 bytes left.
    ASSERT_EQ(S_OK, stream->Seek(move, STREAM_SEEK_END, &position));
    EXPECT_EQ(7u, position.QuadPart);
    char bytes[8] = {};
    ULONG read = 0;
    ASSERT_EQ(S_OK, stream->Read(bytes, sizeof(bytes), &read));
    EXPECT_EQ(std::string("789"), std::string(bytes, read));
    // 3 lies outside STREAM_SEEK_SET, STREAM_SEEK_CUR and STREAM_SEEK_END, so the origin itself is
    // rejected.
    EXPECT_EQ(STG_E_INVALIDFUNCTION, stream->Seek(move, 3, &position));
    EXPECT_EQ(E_NOTIMPL, stream->Commit(0));
    ULONG written = 0;
    EXPECT_TRUE(FAILED(stream->Write("x", 1, &written))) << "opened for reading";

    // The last release closes the file: an exclusive open succeeds only afterwards.
    HANDLE exclusive = CreateFileW(kFile, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A share mode of 0 cannot open the file while the stream still holds it open.
    EXPECT_EQ(INVALID_HANDLE_VALUE, exclusive);
    EXPECT_EQ(0u, stream->Release());
    exclusive = CreateFileW(kFile, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, exclusive);
    CloseHandle(exclusive);

    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), FileStream::OpenFile(u"missing.xml", &stream, false));
}

TEST_F(ApnOverride, TheWriterRewritesOneContext)
{
    Write("<c><ConnectionInfoHome IPType=\"IPV4\"></ConnectionInfoHome></c>");
    IStream* in = nullptr;
    ASSERT_EQ(S_OK, FileStream::OpenFile(kFile, &in, false));
    IStream* out = nullptr;
    ASSERT_EQ(S_OK, FileStream::OpenFile(u"out.xml", &out, true));
    IXmlReader* reader = nullptr;
    IXmlWriter* writer = nullptr;
    ASSERT_EQ(S_OK, CreateXmlReader(IID_IXmlReader, reinterpret_cast<void**>(&reader), nullptr));
    ASSERT_EQ(S_OK, CreateXmlWriter(IID_IXmlWriter, reinterpret_cast<void**>(&writer), nullptr));
    ASSERT_EQ(S_OK, reader->SetInput(in));
    ASSERT_EQ(S_OK, writer->SetOutput(out));
    // This buffer uses the record's context layout: IP type at 0, source at 8, access string
    // offset and size at 12 and 16, compression at 36, auth at 40. User and password stay zero, so
    // they are written as empty attributes.
    uint8_t context[56] = {};
    context[0] = 2;                            // IPV6
    context[8] = 2;                            // Operator
    context[12] = 44, context[16] = 4;         // "ab"
    memcpy(context + 44, u"ab", 4);
    context[36] = 1;
    context[40] = 3;
    // The result is 1, and only the context element, rewritten with all seven attributes, reaches
    // out.xml.
    EXPECT_EQ(1, local_write_apn_config_info(reader, writer, u"ConnectionInfoHome", context, sizeof(context)));
    // Everything is released before out.xml is read back. The FileStream test shows a file stays
    // open until its stream's last release.
    writer->Release();
    reader->Release();
    in->Release();
    out->Release();
    std::string text = directory_.Read("out.xml");
    EXPECT_EQ("<ConnectionInfoHome IPType=\"IPV6\" Source=\"Operator\" AccessString=\"ab\" UserName=\"\" Password=\"\" "
              "Compression=\"True\" Auth=\"MSCHAPV2\"></ConnectionInfoHome>",
              text);
}

} // namespace
