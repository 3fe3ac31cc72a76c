// The SAR pair in the registry: the modem's PCI device keys found and sorted by FriendlyName, the pair
// read whole and written only when it changed, and a SAR key that refuses writes left as it is.
#include "mbimcore_db.h"
#include "ril_ctxt.h"
#include "ril_sar.h"
#include "trace_capture.h"

#include <host/registry.h>

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

// Exercises the SAR registry code against an in-memory host registry. Each test builds PCI device
// keys with a FriendlyName and, optionally, Device Parameters\SAR values. It then calls the table
// builder, the pair reader or the pair writer, and checks the resulting table, the trace lines and
// the value writes. The fixture clears the registry and the global path table before and after
// each test. A registry observer records the name of every value set, so a test can tell whether a
// call wrote and in what order.
const std::u16string kPci = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\PCI\\";

// Counts the trace texts that hold the needle; each text adds at most one however often the needle
// occurs in it.
size_t CountContaining(const std::string& needle)
{
    size_t count = 0;
    for (const std::string& text : tracetest::Texts())
        count += text.find(needle) != std::string::npos;
    return count;
}

class SarRegistry : public tracetest::TraceTest {
protected:
    void SetUp() override
    {
        TraceTest::SetUp();
        host::RegistryClear();
        // Zeroing the table drops the paths an earlier test found, so each test starts from an
        // empty table.
        memset(&g_MbimCoreDb.sar_reg_paths, 0, sizeof(g_MbimCoreDb.sar_reg_paths));
        // Added after the clear, the observer sees only this test's changes; it keeps only
        // ValueSet changes, by value name, so key creation never shows in writes_.
        observer_ = host::RegistryAddObserver([this](std::u16string_view, host::RegistryChange change, std::u16string_view name) {
            if (change == host::RegistryChange::ValueSet)
                writes_.emplace_back(name);
        });
    }
    void TearDown() override
    {
        host::RegistryRemoveObserver(observer_);
        memset(&g_MbimCoreDb.sar_reg_paths, 0, sizeof(g_MbimCoreDb.sar_reg_paths));
        host::RegistryClear();
        TraceTest::TearDown();
    }

    // A modem device key with one instance; `sar` gives it a SAR key holding {mode, index}.
    static std::u16string AddDevice(const std::u16string& subsys, const std::u16string& friendly, bool sar = true,
                                    uint32_t mode = 0, uint32_t index = 0)
    {
        // Only SUBSYS varies between devices, so each subsys gives a distinct instance key; the
        // SAR key path is returned even when sar is false and nothing exists under it.
        std::u16string instance = kPci + u"VEN_14C3&DEV_4D75&SUBSYS_" + subsys + u"&REV_01\\4&1f0a7c2e&0&00E8";
        EXPECT_EQ(STATUS_SUCCESS, host::RegistrySetString(instance, u"FriendlyName", friendly));
        std::u16string key = instance + u"\\Device Parameters\\SAR";
        if (sar) {
            EXPECT_EQ(STATUS_SUCCESS, host::RegistrySetDword(key, u"DeviceMode", mode));
            EXPECT_EQ(STATUS_SUCCESS, host::RegistrySetDword(key, u"Index", index));
        }
        return key;
    }
    static std::vector<std::string> Table()
    {
        std::vector<std::string> names;
        const l1parents& table = g_MbimCoreDb.sar_reg_paths;
        for (uint32_t k = 0; k < table.count; ++k)
            names.emplace_back(table.entries[k].friendly_name);
        return names;
    }
    static uint32_t Dword(const std::u16string& key, const char16_t* name)
    {
        // Yields 0 for a missing value or one whose data is not exactly four bytes, so a check
        // against 0 cannot tell these cases apart.
        std::optional<host::RegistryValue> value = host::RegistryGetValue(key, name);
        uint32_t word = 0;
        if (value && value->data.size() == 4)
            memcpy(&word, value->data.data(), 4);
        return word;
    }

    std::vector<std::u16string> writes_;
    int observer_ = 0;
};

TEST_F(SarRegistry, DeviceKeysWithASarKeyAreSortedByFriendlyName)
{
    AddDevice(u"00011111", u"Beta");
    AddDevice(u"00022222", u"Zeta");
    AddDevice(u"00033333", u"alfa");
    // Gamma has no SAR key and the other device has only a FriendlyName; neither reaches the
    // table.
    AddDevice(u"00044444", u"Gamma", false);
    host::RegistrySetString(kPci + u"VEN_8086&DEV_1234&SUBSYS_00000000&REV_01\\1", u"FriendlyName", u"Other");
    EXPECT_EQ(0, l1parents::get_reg_paths(&g_MbimCoreDb.sar_reg_paths));
    // "alfa" comes first although 'B' sorts before 'a' in ASCII, so the ordering ignores case.
    EXPECT_EQ((std::vector<std::string>{"alfa", "Beta", "Zeta"}), Table());
    // The stored path starts at SYSTEM, names ControlSet001 where the key was made under
    // CurrentControlSet, and ends in a backslash.
    EXPECT_EQ(std::string("SYSTEM\\ControlSet001\\Enum\\PCI\\VEN_14C3&DEV_4D75&SUBSYS_00033333&REV_01\\4&1f0a7c2e&0&00E8\\Device Parameters\\SAR\\"),
              g_MbimCoreDb.sar_reg_paths.entries[0].path);
}

TEST_F(SarRegistry, TheTableHoldsAtMostSixtyThreeEntries)
{
    for (int n = 0; n < 64; ++n) {
        char16_t subsys[9];
        // Each n gives eight hex digits, most significant first, e.g. n = 26 gives 0000001A, so
        // all 64 instance keys differ while the friendly names repeat every 26.
        for (int k = 0; k < 8; ++k)
            subsys[k] = u"0123456789ABCDEF"[(n >> (4 * (7 - k))) & 0xF];
        subsys[8] = 0;
        AddDevice(subsys, u"Modem" + std::u16string(1, static_cast<char16_t>(u'A' + n % 26)));
    }
    EXPECT_EQ(0, l1parents::get_reg_paths(&g_MbimCoreDb.sar_reg_paths));
    // Sixty-three devices are kept and the 64th is refused with a single trace line.
    EXPECT_EQ(63u, g_MbimCoreDb.sar_reg_paths.count);
    EXPECT_EQ(1u, CountContaining("l1parents::Add : Maximum entries limit reached!"));
}

TEST_F(SarRegistry, ThePairIsReadWholeAndWrittenOnlyWhenItChanged)
{
    std::u16string sar = AddDevice(u"00011111", u"Modem", true, 2, 0x105);
    // Preset to 9 so the checks show that both outputs were overwritten.
    uint32_t mode = 9, index = 9;
    EXPECT_EQ(0, get_sar_vals_using_paths(&mode, &index));
    EXPECT_EQ(2u, mode);
    // 0x105 has a nonzero second byte, so a read of only the low byte would give 5.
    EXPECT_EQ(0x105u, index) << "all four bytes";

    writes_.clear();
    // The pair already stored writes nothing.
    EXPECT_EQ(0, update_sar_registry(2, 0x105));
    EXPECT_TRUE(writes_.empty());
    // Only the mode differs, yet both values are written, DeviceMode before Index.
    EXPECT_EQ(0, update_sar_registry(3, 0x105));
    EXPECT_EQ((std::vector<std::u16string>{u"DeviceMode", u"Index"}), writes_);
    EXPECT_EQ(3u, Dword(sar, u"DeviceMode"));
}

TEST_F(SarRegistry, AKeyThatRefusesWritingIsLeftAsItIs)
{
    std::u16string sar = AddDevice(u"00011111", u"Modem", true, 2, 5);
    ASSERT_EQ(STATUS_SUCCESS, host::RegistryDenyWrites(sar));
    writes_.clear();
    // With writes denied the call returns -1, sets no value and traces the permission step once;
    // the stored mode stays 2.
    EXPECT_EQ(-1, update_sar_registry(1, 7));
    EXPECT_TRUE(writes_.empty());
    EXPECT_EQ(1u, CountContaining("set_allow_regaccess : permissions of MACHINE\\SYSTEM\\ControlSet001"));
    EXPECT_EQ(2u, Dword(sar, u"DeviceMode"));
}

// The pair comes from the request context's private record: a context without one writes nothing.
TEST_F(SarRegistry, ARequestContextsPrivatePairIsWrittenAndOneWithoutIsTraced)
{
    std::u16string sar = AddDevice(u"00011111", u"Modem", true, 2, 5);
    // Two contexts in use, as the SAR set leaves them; only the first carries the pair.
    const int with = 5, without = 6;
    // Resetting first keeps contexts from other tests out of the way.
    mdmril_ctxt_table_reset();
    rilreq_state_info[with].entry_in_use = rilreq_state_info[without].entry_in_use = 1;
    void* area = nullptr;
    // Context 5 gets a private area of two 32-bit words, filled below with mode 3 and index 0x107;
    // context 6 gets none.
    ASSERT_EQ(0, mdmril_create_multi_mod_priv(with, 0, 2 * sizeof(uint32_t), &area));
    const uint32_t pair[2] = {3, 0x107};
    memcpy(area, pair, sizeof(pair));
    writes_.clear();

    mbim_sar_update_dmodeindex_registry(without);
    EXPECT_TRUE(writes_.empty());
    EXPECT_EQ(1u, CountContaining("mbim_sar_update_dmodeindex_registry : priv data null!"));

    mbim_sar_update_dmodeindex_registry(with);
    EXPECT_EQ((std::vector<std::u16string>{u"DeviceMode", u"Index"}), writes_);
    EXPECT_EQ(3u, Dword(sar, u"DeviceMode"));
    EXPECT_EQ(0x107u, Dword(sar, u"Index"));
    // Freeing both and resetting the table leaves no context in use for later tests.
    ril_free_context_and_return(with);
    ril_free_context_and_return(without);
    mdmril_ctxt_table_reset();
}

TEST_F(SarRegistry, WithoutADeviceKeyNothingIsWritten)
{
    // With no device key in the empty registry, the call fails with -1 at the path lookup.
    EXPECT_EQ(-1, update_sar_registry(1, 7));
    EXPECT_EQ(1u, CountContaining("l1parents::get_reg_paths : Err!  No key match"));
    EXPECT_TRUE(writes_.empty());
}

} // namespace
