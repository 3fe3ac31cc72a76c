// The regulatory mode: the region table's line parser, the lookup of an MCC in "RegionMappingTable.xml"
// in the current directory, what reaches the platform (a scripted device-mode client) for home-provider,
// registration and slot reports, and the return to FCC once no slot is active.
#include "apn_file.h"
#include "mbimcore_db.h"
#include "ril_core_handlers_mdm.h"
#include "sar_client_double.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

using sartest::RegulatoryCalls;

// Tests the SAR regulatory-mode code: first the region-table line parser on its own, then the MCC
// lookup and the mode calls the platform receives. The lookup is driven directly, by
// REGISTER_STATE information buffers and by slot-state reports. Before each test the Regulatory
// fixture resets the core database and slot table and writes kTable as RegionMappingTable.xml in
// the current directory. Meanwhile a client double records every regulatory mode set. The
// expectations read mode 0 as FCC, 1 as CE and 2 as ISED. A call is expected only when the mode to
// apply differs from the last one accepted, or when none has been accepted yet.
const std::string kTable = "<?xml version=\"1.0\"?>\n"
                           "<RegionMappingTable>\n"
                           "<!-- <Region mcc=\"262\" Country=\"DE\" Regulatory=\"ISED\"/> -->\n"
                           "<Region mcc=\"302\" Country=\"CA\" Regulatory=\"ISED\"/>\n"
                           "  <Region mcc=\"310\" Country=\"US\" Regulatory=\"FCC\"/>\n"
                           "<Region mcc=\"262\" Country=\"DE\" Regulatory=\"CE\"/>\n"
                           "<Region mcc=\"208\" Country=\"La France\" Regulatory=\"CE\"/>\n"
                           "</RegionMappingTable>\n";

struct Item {
    std::string name, value;
    // Defaulted equality lets EXPECT_EQ compare item lists directly.
    bool operator==(const Item&) const = default;
};

std::vector<Item> Items(const line_tag_val* items, uint32_t count)
{
    std::vector<Item> out;
    // Stops at count or at the first empty name, so unfilled slots of a zeroed buffer are left
    // out.
    for (uint32_t k = 0; k < count && items[k].name[0] != '\0'; ++k)
        out.push_back({items[k].name, items[k].value});
    return out;
}

TEST(RegionLine, ParsesWithinItsBuffersAndTheAcceptanceRule)
{
    // Thirty characters, longer than the 19 a name or value keeps here.
    const std::string longValue(30, 'x');
    // Each case gives the line, whether parse_line accepts it and the items it leaves. Values stop
    // at a space, and names and values keep at most 19 characters. Spaces before '=' lose that
    // value but the line is still accepted. Only three items come back. A line needs '<' at the
    // start and '/>' at the end, and a line with one attribute is rejected yet its item is still
    // filled.
    struct Case {
        const char* what;
        std::string line;
        bool accepted;
        std::vector<Item> items;
    } cases[] = {
        {"a valid line", "<Region mcc=\"302\" Country=\"CA\" Regulatory=\"ISED\"/>", true,
         {{"mcc", "302"}, {"Country", "CA"}, {"Regulatory", "ISED"}}},
        {"spaces around the equals sign", "<Region mcc = \"302\" Country=\"CA\" Regulatory=\"ISED\"/>", true,
         {{"mcc", ""}, {"Country", "CA"}, {"Regulatory", "ISED"}}},
        {"a value with a space is cut", "<Region mcc=\"208\" Country=\"La France\" Regulatory=\"CE\"/>", true,
         {{"mcc", "208"}, {"Country", "La"}, {"Regulatory", "CE"}}},
        {"no start tag", "Region mcc=\"302\" Country=\"CA\" Regulatory=\"ISED\"/>", false, {}},
        {"not closed", "<Region mcc=\"302\" Country=\"CA\" Regulatory=\"ISED\">", false, {}},
        {"a long value is cut to 19 characters", "<Region mcc=\"" + longValue + "\" Country=\"CA\" Regulatory=\"FCC\"/>", true,
         {{"mcc", std::string(19, 'x')}, {"Country", "CA"}, {"Regulatory", "FCC"}}},
        {"a long name is cut and still recognised", "<R mcc" + longValue + "=\"1\" Country=\"CA\" Regulatory=\"FCC\"/>",
         true, {{"mcc" + std::string(16, 'x'), "1"}, {"Country", "CA"}, {"Regulatory", "FCC"}}},
        {"a fourth name is dropped", "<R mcc=\"302\" Country=\"CA\" Regulatory=\"CE\" mccx=\"999\"/>", true,
         {{"mcc", "302"}, {"Country", "CA"}, {"Regulatory", "CE"}}},
        {"one attribute only", "<R mcc=\"302\"/>", false, {{"mcc", "302"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Guard words around the items show any write past them.
        struct {
            line_tag_val items[SAR_LINE_ITEMS];
            uint32_t guard[8];
        } buffer;
        memset(&buffer, 0, sizeof(buffer));
        // Every guard byte is 0xA5, read back below as 0xA5A5A5A5 words.
        memset(buffer.guard, 0xA5, sizeof(buffer.guard));
        // parse_line gets a writable copy ending in a zero, and the length passed counts that
        // zero.
        std::vector<char> line(c.line.begin(), c.line.end());
        line.push_back('\0');
        EXPECT_EQ(c.accepted, parse_line(line.data(), line.size(), buffer.items, SAR_LINE_ITEMS));
        // Rejected lines with no expected items are checked only for the guards, not for content.
        if (c.accepted || !c.items.empty()) {
            EXPECT_EQ(c.items, Items(buffer.items, SAR_LINE_ITEMS));
        }
        for (uint32_t word : buffer.guard)
            EXPECT_EQ(0xA5A5A5A5u, word);
    }
}

class Regulatory : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both the database and the mode start at zero whatever an earlier test left, and the
        // table is written where the lookup reads it.
        _MbimCoreDataBase::Reset(&g_MbimCoreDb);
        g_MbimCoreDb.regulatory_mode = 0;
        memset(sim_slot_info, 0, sizeof(sim_slot_info));
        directory_.Write(kTable, "RegionMappingTable.xml");
    }
    void TearDown() override
    {
        _MbimCoreDataBase::Reset(&g_MbimCoreDb);
        memset(sim_slot_info, 0, sizeof(sim_slot_info));
    }

    // A REGISTER_STATE information buffer of the extension-2 layout with `provider` at `offset`.
    static std::vector<uint8_t> Registration(uint32_t state, const std::u16string& provider, uint32_t offset = 52)
    {
        // Zero-filled: state at byte 4, the provider's offset at 20 and byte size at 24, the
        // UTF-16 text at offset; six units at 52 give 64 bytes.
        std::vector<uint8_t> info(offset + provider.size() * 2, 0);
        auto put = [&](size_t at, uint32_t value) { memcpy(info.data() + at, &value, 4); };
        put(4, state);
        put(20, offset);
        put(24, static_cast<uint32_t>(provider.size() * 2));
        memcpy(info.data() + offset, provider.data(), provider.size() * 2);
        return info;
    }

    sartest::UseClientDouble client_;
    apntest::CurrentDirectory directory_;
};

TEST_F(Regulatory, TheMccDecidesTheModeAndOnlyAChangeReachesThePlatform)
{
    sar_do_regulatorymode_checkandhandle("302720");
    EXPECT_EQ((std::vector<uint32_t>{2}), RegulatoryCalls()) << "ISED";
    sar_do_regulatorymode_checkandhandle("302610");
    EXPECT_EQ(1u, RegulatoryCalls().size()) << "the same MCC again";
    // 262 maps to CE because its ISED line sits inside an XML comment; 208 is also CE, so its line
    // parses despite the spaced Country value and no second call follows.
    sar_do_regulatorymode_checkandhandle("262010");
    sar_do_regulatorymode_checkandhandle("208010");
    EXPECT_EQ((std::vector<uint32_t>{2, 1}), RegulatoryCalls()) << "CE, then CE again needs no call";
    sar_do_regulatorymode_checkandhandle("404001");
    EXPECT_EQ((std::vector<uint32_t>{2, 1, 0}), RegulatoryCalls()) << "an MCC the table lacks is FCC";
    sar_do_regulatorymode_checkandhandle("");
    EXPECT_EQ(3u, RegulatoryCalls().size()) << "no PLMN yet";
}

TEST_F(Regulatory, WithoutTheFileTheModeIsFcc)
{
    // Writing then deleting leaves no table file; FCC is still sent although regulatory_mode
    // already holds 0, since no mode has been accepted yet.
    directory_.Write("", "RegionMappingTable.xml");
    DeleteFileW(u"RegionMappingTable.xml");
    sar_do_regulatorymode_checkandhandle("302720");
    EXPECT_EQ((std::vector<uint32_t>{0}), RegulatoryCalls());
    EXPECT_EQ(1u, g_MbimCoreDb.regulatory_mode_set);
}

TEST_F(Regulatory, ASetThePlatformRefusedIsTriedAgainForTheSameMcc)
{
    // setResult -1 makes the double refuse, so regulatory_mode_set stays 0 and the same MCC is
    // sent again.
    sartest::Client().setResult = -1;
    sar_do_regulatorymode_checkandhandle("302720");
    EXPECT_EQ(0u, g_MbimCoreDb.regulatory_mode_set);
    sar_do_regulatorymode_checkandhandle("302720");
    EXPECT_EQ((std::vector<uint32_t>{2, 2}), RegulatoryCalls());

    // Accepted this time, giving the third call of 2; then CE for 262 is refused once, keeps mode
    // 2, and is sent again until accepted.
    sartest::Client().setResult = 1;
    sar_do_regulatorymode_checkandhandle("302720");
    sartest::Client().setResult = -1;
    sar_do_regulatorymode_checkandhandle("262001");
    EXPECT_EQ(2u, g_MbimCoreDb.regulatory_mode) << "a refused change keeps the mode";
    sartest::Client().setResult = 1;
    sar_do_regulatorymode_checkandhandle("262001");
    EXPECT_EQ((std::vector<uint32_t>{2, 2, 2, 1, 1}), RegulatoryCalls());
    EXPECT_EQ(1u, g_MbimCoreDb.regulatory_mode);
}

TEST_F(Regulatory, ARegistrationDrivesTheLookupOnlyWhenRegisteredWithAUsableProvider)
{
    // States 3 and 4 lead to a lookup and 2 does not; a provider at offset 48 or of two units is
    // not used, and a 12-byte buffer ends before the fields at 20 and 24.
    struct Case {
        const char* what;
        std::vector<uint8_t> info;
        bool looked_up;
    } cases[] = {
        {"searching", Registration(2, u"302720"), false},
        {"a provider at offset 48", Registration(3, u"302720", 48), false},
        {"a provider of two units", Registration(3, u"30"), false},
        {"registered home", Registration(3, u"302720"), true},
        {"roaming", Registration(4, u"302720"), true},
        {"too short for the pair", {0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh database and an empty call list per case, so an earlier case's MCC cannot hide
        // this case's call.
        _MbimCoreDataBase::Reset(&g_MbimCoreDb);
        sartest::Client().regulatory.clear();
        std::vector<uint8_t> info = c.info;
        sar_process_nw(info.data(), static_cast<uint32_t>(info.size()));
        EXPECT_EQ(c.looked_up ? std::vector<uint32_t>{2} : std::vector<uint32_t>{}, RegulatoryCalls());
    }
    // The provider's offset and size name bytes past the buffer: nothing is read there.
    _MbimCoreDataBase::Reset(&g_MbimCoreDb);
    sartest::Client().regulatory.clear();
    std::vector<uint8_t> info = Registration(3, u"302720");
    // The provider lies at bytes 52 to 63, but only 54 bytes are declared.
    sar_process_nw(info.data(), 54);
    EXPECT_TRUE(RegulatoryCalls().empty());
}

TEST_F(Regulatory, WhenNoSlotIsActiveTheModeReturnsToFccOnceAndTheSameNetworkIsLookedUpAgain)
{
    // Before any mode is applied, a slot report sends nothing.
    sar_process_sm(1, 0);
    EXPECT_TRUE(RegulatoryCalls().empty()) << "no mode given yet";
    sar_do_regulatorymode_checkandhandle("262001");
    ASSERT_EQ((std::vector<uint32_t>{1}), RegulatoryCalls());

    // The expectations treat state 5 as active and states 1 and 3 as inactive.
    sim_slot_info[0].slot_state = 3;
    sim_slot_info[1].slot_state = 5;
    sar_process_sm(3, 0);
    EXPECT_EQ(1u, RegulatoryCalls().size()) << "slot 1 is still active";
    sim_slot_info[1].slot_state = 1;
    sar_process_sm(1, 1);
    EXPECT_EQ((std::vector<uint32_t>{1, 0}), RegulatoryCalls());
    // FCC is already applied, so a second report sends nothing.
    sar_process_sm(1, 1);
    EXPECT_EQ(2u, RegulatoryCalls().size()) << "already FCC";

    // After the return the same MCC is looked up again and CE is sent, instead of being taken as
    // unchanged.
    sar_do_regulatorymode_checkandhandle("262001");
    EXPECT_EQ((std::vector<uint32_t>{1, 0, 1}), RegulatoryCalls()) << "the same MCC after the return";
}

} // namespace
