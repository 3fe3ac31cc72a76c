// The platform readers over a seeded registry and firmware-variable store: DisableAKAP, the modem
// instance's Device Parameters sub-keys, the BIOS and firmware identification lists, the UEFI flags.
#include "platform_info.h"
#include "trace_capture.h"

#include <host/firmware.h>
#include <host/registry.h>
#include <host/utf.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// This is the Parameters key of the driver service, where read_akap_registry looks up DisableAKAP.
const std::u16string kAkapKey = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Taluvo(X5)\\Parameters";
// The PnP manager writes through CurrentControlSet; the readers look under ControlSet001.
const std::u16string kModemKey =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\PCI\\VEN_14C3&DEV_4D75&SUBSYS_4D7514C3&REV_01";

// Builds one instance's sub-key path; for example, Params(u"inst2", u"DSSA") gives kModemKey
// followed by \inst2\Device Parameters\DSSA.
std::u16string Params(const std::u16string& instance, const std::u16string& subkey)
{
    return kModemKey + u"\\" + instance + u"\\Device Parameters\\" + subkey;
}

// Matches by substring, so a trace line only has to contain the text.
bool Traced(const std::string& text)
{
    for (const std::string& line : tracetest::Texts())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

class PlatformReaders : public tracetest::TraceTest {
protected:
    // Both stores are emptied before and after every test, so values seeded by one test are never
    // read by the next.
    void SetUp() override
    {
        TraceTest::SetUp();
        host::RegistryClear();
        host::FirmwareVariablesClear();
    }
    void TearDown() override
    {
        host::RegistryClear();
        host::FirmwareVariablesClear();
        TraceTest::TearDown();
    }
};

TEST_F(PlatformReaders, DisableAkapIsAFourByteDword)
{
    // 77 is a sentinel: a failed read must leave the output as it was.
    uint32_t value = 77;
    EXPECT_EQ(-1, read_akap_registry(&value));
    EXPECT_EQ(77u, value);

    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(kAkapKey, u"DisableAKAP", 1));
    EXPECT_EQ(0, read_akap_registry(&value));
    EXPECT_EQ(1u, value);

    // A stored 5 is still returned with success, and the reader traces it as invalid data.
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(kAkapKey, u"DisableAKAP", 5));
    EXPECT_EQ(0, read_akap_registry(&value));
    EXPECT_EQ(5u, value);
    EXPECT_TRUE(Traced("read_akap_registry : Invalid data in Registry"));

    // Another type, or another size, is a read failure.
    value = 77;
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetString(kAkapKey, u"DisableAKAP", u"1"));
    EXPECT_EQ(-1, read_akap_registry(&value));
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetQword(kAkapKey, u"DisableAKAP", 1));
    EXPECT_EQ(-1, read_akap_registry(&value));
    // The type is REG_DWORD but only two bytes are stored, so the size is checked as well as the
    // type.
    const uint8_t two[2] = {1, 0};
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetValue(kAkapKey, u"DisableAKAP", REG_DWORD, two, sizeof(two)));
    EXPECT_EQ(-1, read_akap_registry(&value));
    // None of the failed reads wrote the output.
    EXPECT_EQ(77u, value);
}

TEST_F(PlatformReaders, TheFirstInstanceWithTheSubkeyIsUsed)
{
    // inst1 has Device Parameters but no DSSA sub-key, so the search goes on to inst2. The path
    // comes back under RIL_MODEM_PCI_KEY, and the caller closes the key it was given.
    ASSERT_EQ(STATUS_SUCCESS, host::RegistryCreateKey(kModemKey + u"\\inst1\\Device Parameters"));
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(Params(u"inst2", u"DSSA"), u"SimSlotCount", 0x102));
    char path[RIL_REGISTRY_PATH_CHARS + 1] = {};
    HKEY key = nullptr;
    ASSERT_EQ(0, access_and_get_registry_path("DSSA", path, sizeof(path), &key, 0));
    EXPECT_STREQ(RIL_MODEM_PCI_KEY "inst2\\Device Parameters\\DSSA", path);
    RegCloseKey(key);
    uint32_t count = 0;
    EXPECT_EQ(0, read_dssa_registry(&count));
    // The stored 0x102 is read back as 2.
    EXPECT_EQ(2u, count);
    // No instance has an Esim sub-key, so the path lookup fails with -1.
    EXPECT_EQ(-1, access_and_get_registry_path("Esim", path, sizeof(path), &key, 0));

    // A missing sub-key reads as success with the outputs untouched.
    uint32_t type = 9, control = 9;
    EXPECT_EQ(0, read_multi_sim_multi_mode_registry(&type, &control, 0));
    // Even so, type is written as 0 here; only control keeps its sentinel.
    EXPECT_EQ(0u, type);
    EXPECT_EQ(9u, control);
}

TEST_F(PlatformReaders, SettingsFollowThePlatformMatch)
{
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(Params(u"inst", u"MultiSim"), u"MultiSimControl", 1));
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(Params(u"inst", u"MultiSim"), u"MultiSimtype", 3));
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(Params(u"inst", u"Esim"), u"ESimAction", 1));
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(Params(u"inst", u"Esim"), u"ESimConfig", 2));
    struct Case {
        uint8_t match;
        uint32_t control, type, action, config;
    } cases[] = {
        {0, 1, 0, 1, 0}, // a control or action of 1 ends the reading
        {1, 0, 3, 0, 2}, // a matching platform reads the type and config
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.match);
        // 9 marks any output the reader did not write; in every case all four outputs are expected
        // to be written.
        uint32_t type = 9, control = 9, action = 9, config = 9;
        EXPECT_EQ(0, read_multi_sim_multi_mode_registry(&type, &control, c.match));
        EXPECT_EQ(c.control, control);
        EXPECT_EQ(c.type, type);
        EXPECT_EQ(0, read_esim_registry(&action, &config, c.match));
        EXPECT_EQ(c.action, action);
        EXPECT_EQ(c.config, config);
    }
}

TEST_F(PlatformReaders, BiosAndFirmwareIdentifications)
{
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetMultiString(u"\\Registry\\Machine\\HARDWARE\\DESCRIPTION\\System",
                                                           u"SystemBiosVersion", {u"ACME - 1", u"V2.10"}));
    char bios[RIL_BIOS_INFO_BYTES + 1] = {};
    // The strings of the multi-string are joined with no separator into a single text.
    get_cur_bios_info(bios);
    EXPECT_STREQ("ACME - 1V2.10", bios);

    // Without a BIOSInfo sub-key there is nothing to match, so the check is false.
    EXPECT_FALSE(bios_info_match_check(bios, sizeof(bios))) << "no sub-key";
    ASSERT_EQ(STATUS_SUCCESS, host::RegistryCreateKey(Params(u"inst", u"BIOSInfo")));
    EXPECT_FALSE(bios_info_match_check("", 101)) << "missing values match nothing";
    // BIOSInfo1 to BIOSInfo10 are written except BIOSInfo3, and none of them equals the BIOS text.
    for (int n = 1; n <= 10; ++n) {
        if (n != 3) {
            ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetString(Params(u"inst", u"BIOSInfo"),
                                                              u"BIOSInfo" + host::utf::ToUtf16(std::to_string(n)),
                                                              u"other" + host::utf::ToUtf16(std::to_string(n))));
        }
    }
    EXPECT_FALSE(bios_info_match_check(bios, sizeof(bios)));
    // Filling the gap at BIOSInfo3 with the BIOS text makes the check match.
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetString(Params(u"inst", u"BIOSInfo"), u"BIOSInfo3", u"ACME - 1V2.10"));
    EXPECT_TRUE(bios_info_match_check(bios, sizeof(bios)));
    // A null text or a zero size never matches.
    EXPECT_FALSE(bios_info_match_check(nullptr, 101));
    EXPECT_FALSE(bios_info_match_check(bios, 0));

    // A lone FirmwareInfo10 is found, and it matches only the identical firmware text.
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetString(Params(u"inst", u"FirmwareInfo"), u"FirmwareInfo10", u"FW_1.2"));
    EXPECT_TRUE(firmware_info_match_check("FW_1.2", 31));
    EXPECT_FALSE(firmware_info_match_check("FW_1.3", 31));
}

TEST_F(PlatformReaders, FirmwareFlagsByExactName)
{
    const char guid[] = "{0C1D2E3F-4A5B-6C7D-8E9F-A0B1C2D3E4F5}";
    // The flag variable is stored under the GUID as one byte with the value 1.
    host::FirmwareVariableSet("EsimFlag", guid, {1});
    struct Case {
        const char* name;
        uint32_t length;
        int result;
    } cases[] = {
        {"EsimFlag", 9, 0},
        {"EsimFlag", 8, -1},
        {"MultisimFlag", 13, -1}, // a known name the store lacks
        {"Other", 6, -1},
        {"EsimFlag", 0, -2},
    };
    // The length includes the NUL: "EsimFlag" has 8 characters and is found only with 9. A length
    // of 8 or a name the store lacks gives -1, and a length of 0 gives -2.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t value = 0xEE;
        EXPECT_EQ(c.result, get_flag_value_from_bios(c.name, c.length, guid, sizeof(guid), &value));
        // 0xEE stays in value whenever the lookup fails.
        EXPECT_EQ(c.result == 0 ? 1 : 0xEE, value);
    }
    EXPECT_TRUE(Traced("get_flag_value_from_bios : Error in accessing the flag 203"));
}

} // namespace
