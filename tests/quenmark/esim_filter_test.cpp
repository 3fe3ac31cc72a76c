// The eSIM profile filter over APDU answers as the operating system receives them.
#include "filter_fixture.h"

#include <cstring>

using namespace quenmarktest;

namespace
{

using Bytes = std::vector<UCHAR>;

// Appends each part in the order given; an empty list yields an empty vector.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A TLV with the length in the form asked for (0: shortest).
Bytes Tlv(Bytes tag, const Bytes& value, int form = 0)
{
    // Form 0 picks the shortest length encoding: 5 value bytes give tag 05, 200 give tag 81 C8,
    // 300 give tag 82 01 2C. Passing a form forces that encoding even for a short value, so a test
    // can feed the filter lengths that are not the shortest.
    size_t n = value.size();
    if (form == 0)
        form = n < 0x80 ? 1 : n <= 0xFF ? 0x81 : 0x82;
    if (form == 1) {
        tag.push_back(UCHAR(n));
    } else if (form == 0x81) {
        tag.insert(tag.end(), {0x81, UCHAR(n)});
    } else {
        tag.insert(tag.end(), {0x82, UCHAR(n >> 8), UCHAR(n)});
    }
    tag.insert(tag.end(), value.begin(), value.end());
    return tag;
}

// One ProfileInfo: iccid, isdpAid, state, class last.
Bytes Profile(UCHAR state, UCHAR profileClass, UCHAR id = 1)
{
    // With these sizes each entry is 39 bytes: 12 for the iccid, 18 for the isdpAid, 4 for the
    // state and 3 for the class, under E3 25. The iccid is filled with `id`, so entries with
    // different ids differ.
    return Tlv({0xE3}, Cat({Tlv({0x5A}, Bytes(10, id)), Tlv({0x4F}, Bytes(16, 0xA0)), Tlv({0x9F, 0x70}, {state}),
                            Tlv({0x95}, {profileClass})}));
}

Bytes List(const Bytes& entries, int form = 0)
{
    // The same form is used for both the inner A0 length and the outer BF 2D length. Empty entries
    // in the shortest form give BF 2D 02 A0 00, the bytes the "all dropped" case expects.
    return Tlv({0xBF, 0x2D}, Tlv({0xA0}, entries, form), form);
}

// Defaults describe a successful answer with status words 90 00. The header size covers only the
// fixed record, and ResponseLength counts the appended bytes.
Bytes ApduInfo(const Bytes& response, UCHAR sw1 = 0x90, UCHAR sw2 = 0x00, WWAN_STATUS status = WWAN_STATUS_SUCCESS)
{
    NDIS_WWAN_UICC_APDU_INFO info{};
    info.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(info)};
    info.uStatus = status;
    info.UiccApduInfo.Sw1 = sw1;
    info.UiccApduInfo.Sw2 = sw2;
    info.UiccApduInfo.ResponseLength = ULONG(response.size());
    // The record is copied byte for byte and the response follows it directly, so the response
    // starts at offset sizeof(info).
    Bytes bytes(sizeof(info));
    memcpy(bytes.data(), &info, sizeof(info));
    bytes.insert(bytes.end(), response.begin(), response.end());
    return bytes;
}

class EsimFilterTest : public FilterTest
{
  protected:
    // Attach must succeed and the module must be settled in normal mode before any APDU answer is
    // pushed through.
    void SetUp() override
    {
        FilterTest::SetUp();
        ASSERT_EQ(NDIS_STATUS_SUCCESS, Attach());
        Settle(WORKING_MODE_NORMAL);
    }
    // What the operating system receives for `indication`.
    Bytes Through(const Bytes& indication)
    {
        // Exactly one new indication must reach the OS per call. If none has ever arrived, an
        // empty buffer is returned so the comparison fails instead of indexing an empty vector.
        size_t before = os.Indications().size();
        edge->Indicate(NDIS_STATUS_WWAN_UICC_APDU_INFO, indication, 0x99);
        std::vector<peers::OsPeer::Indication> seen = os.Indications();
        EXPECT_EQ(before + 1, seen.size());
        return seen.empty() ? Bytes{} : seen.back().buffer;
    }
};

// Profile arguments are state, class and id. Only the entries named provisioning use class 1, and
// only the one with state 0 is expected to leave the list.
TEST_F(EsimFilterTest, ProvisioningProfilesThatAreNotEnabledLeaveTheList)
{
    const Bytes operational = Profile(0, 2, 1);
    const Bytes test = Profile(1, 0, 2);
    const Bytes enabledProvisioning = Profile(1, 1, 3);
    const Bytes disabledProvisioning = Profile(0, 1, 4);
    const Bytes longEntries = Cat({operational, test, Profile(0, 2, 5), Profile(0, 2, 6)});
    const struct {
        const char* name;
        Bytes response;
        Bytes expected;
    } cases[] = {
        {"all operational", List(Cat({operational, test})), List(Cat({operational, test}))},
        {"one disabled provisioning", List(Cat({operational, disabledProvisioning, enabledProvisioning})),
         List(Cat({operational, enabledProvisioning}))},
        {"all dropped", List(disabledProvisioning), {0xBF, 0x2D, 0x02, 0xA0, 0x00}},
        {"81 form read, shortest written", List(Cat({operational, disabledProvisioning}), 0x81), List(operational)},
        {"82 form", List(longEntries, 0x82), List(longEntries)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are wrapped in ApduInfo, so the record's ResponseLength must also match the
        // rewritten size. In the "82 form" case nothing is dropped, yet the 165-byte input (four
        // 39-byte entries with 82-form lengths) comes back as 163 bytes in the 81 form.
        EXPECT_EQ(ApduInfo(c.expected), Through(ApduInfo(c.response)));
    }
}

TEST_F(EsimFilterTest, AnythingOffTheExpectedLayoutGoesUpAsTheModemSentIt)
{
    const Bytes disabled = Profile(0, 1);
    Bytes iccidNotFirst = Tlv({0xE3}, Cat({Tlv({0x4F}, Bytes(16, 0xA0)), Tlv({0x5A}, Bytes(10, 1)),
                                           Tlv({0x9F, 0x70}, {0}), Tlv({0x95}, {1})}));
    Bytes classNotLast = Tlv({0xE3}, Cat({Tlv({0x5A}, Bytes(10, 1)), Tlv({0x4F}, Bytes(16, 0xA0)),
                                          Tlv({0x95}, {1}), Tlv({0x9F, 0x70}, {0})}));
    // An entry whose length reaches past the response.
    Bytes pastTheEnd = List(disabled);
    // Bytes 0 to 6 of List(disabled) are BF 2D 29 A0 27 E3 25. Raising the entry length at index 6
    // from 37 to 127 makes it claim bytes the response does not hold.
    pastTheEnd[6] = 0x7F;
    // Understated outer lengths: the rebuilt list would be longer than the response.
    Bytes understated =
        Cat({{0xBF, 0x2D, 0x00, 0xA0, 0x00}, Profile(0, 2, 1), Profile(0, 2, 2), Profile(0, 2, 3), Profile(0, 2, 4)});
    const struct {
        const char* name;
        Bytes indication;
    } cases[] = {
        {"status words 6A 88", ApduInfo(List(disabled), 0x6A, 0x88)},
        {"uStatus not 0", ApduInfo(List(disabled), 0x90, 0x00, WWAN_STATUS_FAILURE)},
        {"not a profile list", ApduInfo(Tlv({0xBF, 0x2E}, Tlv({0xA0}, disabled)))},
        {"iccid not first", ApduInfo(List(iccidNotFirst))},
        {"class not last", ApduInfo(List(classNotLast))},
        {"entry past the end", ApduInfo(pastTheEnd)},
        {"understated lengths", ApduInfo(understated)},
        {"length form 84", ApduInfo(Cat({{0xBF, 0x2D, 0x84, 0, 0, 0, 0}}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Passing through means byte-for-byte equality of the whole record, header and status
        // fields included.
        EXPECT_EQ(c.indication, Through(c.indication));
    }
    // 91 xx status words are rewritten like 90 00.
    EXPECT_EQ(ApduInfo({0xBF, 0x2D, 0x02, 0xA0, 0x00}, 0x91, 0x22), Through(ApduInfo(List(disabled), 0x91, 0x22)));
}

TEST_F(EsimFilterTest, ARecordWhoseSizesDisagreeIsPassedWithItsOwnSize)
{
    // A response length past the buffer, and a buffer shorter than the record: nothing is read beyond
    // the buffer and the indication keeps its size.
    Bytes claims = ApduInfo(List(Profile(0, 1)));
    // The edited byte makes the record claim a response longer than the buffer holds.
    claims[12] = 0xFF;
    EXPECT_EQ(claims, Through(claims));
    // Ten bytes are fewer than the fixed record, so no response field can be read at all.
    Bytes shortRecord(10, 0x90);
    EXPECT_EQ(shortRecord, Through(shortRecord));
    // An answer left unchanged keeps its size even with bytes after the response.
    Bytes trailing = ApduInfo(List(Profile(0, 1)), 0x6A, 0x88);
    // Status 6A 88 keeps the answer from being rewritten, so the three extra bytes must survive
    // untouched.
    trailing.insert(trailing.end(), {1, 2, 3});
    EXPECT_EQ(trailing, Through(trailing));
}

} // namespace
