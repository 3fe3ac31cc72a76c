// The driver's registry configuration: driver-key values, the range-checked tables, the COM functions
// enabled by configuration, the dump switches and the status values under the service keys.
#include "device_fixture.h"

#include "host_test.h"

#include <host/pool.h>
#include <host/registry.h>
#include <host/routines.h>
#include <host/trace.h>

#include <optional>

#include "Driver.h"
#include "Registry.h"

namespace
{

using taluvotest::DeviceTest;

// How a test leaves one value: absent, or with a type and bytes.
struct Stored {
    // The registry type stored with the bytes; it is set apart from data's size, so a test can
    // store a REG_DWORD of two or eight bytes.
    ULONG type;
    // Raw bytes written as they are; for text they already include the UTF-16 terminator.
    std::vector<UCHAR> data;
};
// Gives no value, so Put writes nothing and the name stays absent from the key the case just
// cleared.
std::optional<Stored> Missing()
{
    return std::nullopt;
}
// Copies the four bytes of value in host byte order; on a little-endian host 0x12345678 is stored
// as 78 56 34 12.
std::optional<Stored> Dword(ULONG value)
{
    const UCHAR* bytes = reinterpret_cast<const UCHAR*>(&value);
    return Stored{REG_DWORD, {bytes, bytes + sizeof(value)}};
}
// Stores the UTF-16 code units and then two zero bytes as the terminator: u"1" becomes four bytes,
// and u"" becomes only the two zero bytes.
std::optional<Stored> Text(std::u16string_view text)
{
    const UCHAR* bytes = reinterpret_cast<const UCHAR*>(text.data());
    std::vector<UCHAR> data(bytes, bytes + text.size() * sizeof(char16_t));
    data.insert(data.end(), {0, 0});
    return Stored{REG_SZ, data};
}
// An eight-byte REG_QWORD, used to show that a value of the right number but the wrong width is
// refused by the readers that want four bytes.
std::optional<Stored> Qword(ULONGLONG value)
{
    const UCHAR* bytes = reinterpret_cast<const UCHAR*>(&value);
    return Stored{REG_QWORD, {bytes, bytes + sizeof(value)}};
}

// An absent value writes nothing. The ASSERT in this void helper returns only from Put: a failed
// write is recorded, but the calling test goes on.
void Put(std::u16string_view key, std::u16string_view name, const std::optional<Stored>& value)
{
    if (value) {
        ASSERT_EQ(STATUS_SUCCESS,
                  host::RegistrySetValue(key, name, value->type, value->data.data(), value->data.size()));
    }
}

class RegistryConfigTest : public DeviceTest
{
  protected:
    // DumpFlags is a process-wide value that the dump getters change, so each test starts it at
    // zero to keep bits left by an earlier test from showing up.
    void SetUp() override
    {
        DeviceTest::SetUp();
        WriteRelease(&DumpFlags, 0);
    }

    // The driver key that the host derives for this device instance; every driver-key read and
    // write in these tests goes there.
    static std::u16string DriverKey() { return host::PnpDriverKey(u"TEST\\TALUVO\\0"); }

    static void Set(std::u16string_view name, const std::optional<Stored>& value)
    {
        Put(DriverKey(), name, value);
    }
};

// ReadDriverKeyULong returns the stored number only for a REG_DWORD; a string, a qword or a
// missing value all read as 0.
TEST_F(RegistryConfigTest, DriverKeyValuesReadAsFourByteDwordsElseZero)
{
    struct Case {
        const char* what;
        std::optional<Stored> stored;
        ULONG expected;
    };
    const Case cases[] = {
        {"missing", Missing(), 0},
        {"dword", Dword(0x12345678), 0x12345678},
        {"string", Text(u"1"), 0},
        {"qword", Qword(1), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the whole tree between cases keeps the last case's value from surviving into
        // the "missing" case.
        ASSERT_EQ(STATUS_SUCCESS, host::RegistryDeleteTree(DriverKey()));
        Set(u"WwanValue", c.stored);
        EXPECT_EQ(c.expected, ReadDriverKeyULong(Device(), u"WwanValue"));
    }
}

// Only 0 and 1 are taken from _RxPerfOn; 2, a string or a missing value leave it at 0.
TEST_F(RegistryConfigTest, RxPerfOnIsRangeChecked)
{
    struct Case {
        std::optional<Stored> stored;
        ULONG expected;
    };
    const Case cases[] = {{Missing(), 0}, {Dword(1), 1}, {Dword(2), 0}, {Text(u"1"), 0}};
    for (const Case& c : cases) {
        ASSERT_EQ(STATUS_SUCCESS, host::RegistryDeleteTree(DriverKey()));
        Set(u"_RxPerfOn", c.stored);
        // Preset outside the range, so each expectation shows that the read wrote the field, even
        // when it fell back to 0.
        RxPerfOn = 7;
        DriverConfigProperties_Read(Context());
        EXPECT_EQ(c.expected, RxPerfOn);
    }
}

// The adapter keywords, stored as text by the installation, through the adapter's configuration.
class AdapterConfigTest : public RegistryConfigTest
{
  protected:
    // Builds a real adapter with its instance context, which is what Mbb_ReadConfiguration reads
    // the keywords into.
    void SetUp() override
    {
        RegistryConfigTest::SetUp();
        NETADAPTER_INIT* init = NetAdapterInitAllocate(Device());
        ASSERT_NE(nullptr, init);
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, NETADAPTER_INSTANCE_CONTEXT);
        NETADAPTER adapter = nullptr;
        NTSTATUS status = NetAdapterCreate(init, &attributes, &adapter);
        // The init is freed before the status is checked, so a failed create still releases it.
        NetAdapterInitFree(init);
        ASSERT_EQ(STATUS_SUCCESS, status);
        context_ = GetNetAdapterInstanceContext(adapter);
        context_->Adapter = adapter;
    }

    PNETADAPTER_INSTANCE_CONTEXT context_ = nullptr;
};

// The defaults are 1, 0, 1. Text out of range ("5", "2") or not a number ("on", "yes", "") falls
// back to them, and DWORD values are accepted as well as text.
TEST_F(AdapterConfigTest, KeywordsAreRangeCheckedWithTheirDefaults)
{
    struct Case {
        const char* what;
        std::optional<Stored> wake, modern, sleep;
        ULONG expected[3];
    };
    const Case cases[] = {
        {"missing", Missing(), Missing(), Missing(), {1, 0, 1}},
        {"in range", Text(u"0"), Text(u"1"), Text(u"0"), {0, 1, 0}},
        {"out of range", Text(u"5"), Text(u"5"), Text(u"2"), {1, 0, 1}},
        {"not a number", Text(u"on"), Text(u"yes"), Text(u""), {1, 0, 1}},
        {"dwords", Dword(0), Dword(1), Dword(0), {0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(STATUS_SUCCESS, host::RegistryDeleteTree(DriverKey()));
        // The key is recreated after the delete: without it the configuration cannot be opened and
        // the fields are left alone, as the next test shows.
        ASSERT_EQ(STATUS_SUCCESS, host::RegistryCreateKey(DriverKey()));
        Set(u"*WakeOnMagicPacket", c.wake);
        Set(u"*ModernStandyWoLMagicPacket", c.modern);
        Set(u"*DeviceSleepOnDisconnect", c.sleep);
        // Preset to 9, which no case expects, so each field is shown to have been written.
        context_->WakeOnMagicPacket = context_->ModernStandyWoLMagicPacket =
            context_->DeviceSleepOnDisconnect = 9;
        EXPECT_EQ(STATUS_SUCCESS, Mbb_ReadConfiguration(context_));
        EXPECT_EQ(c.expected[0], context_->WakeOnMagicPacket);
        EXPECT_EQ(c.expected[1], context_->ModernStandyWoLMagicPacket);
        EXPECT_EQ(c.expected[2], context_->DeviceSleepOnDisconnect);
    }
}

// With no driver key the status of the failed open is returned, and the fields keep the zeroes of
// the fresh context.
TEST_F(AdapterConfigTest, AConfigurationThatCannotBeOpenedLeavesTheFieldsAndIsTheResult)
{
    ASSERT_EQ(STATUS_SUCCESS, host::RegistryDeleteTree(DriverKey()));
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, Mbb_ReadConfiguration(context_));
    EXPECT_EQ(0u, context_->WakeOnMagicPacket);
    EXPECT_EQ(0u, context_->ModernStandyWoLMagicPacket);
    EXPECT_EQ(0u, context_->DeviceSleepOnDisconnect);
}

// The rule both tables share: default on a failed read or out of range, stored in the row's width.
TEST(ConfigPropertiesTest, RowsStoreTheirWidthAndFallBackToTheDefault)
{
    // Odd starts at 0x55, so a width that stores nothing shows up as an unchanged value.
    struct Target {
        UCHAR Byte;
        USHORT Word;
        ULONG Long;
        ULONG Odd;
        ULONG Missing;
    } target = {0, 0, 0, 0x55, 0};
    // The columns after the offset are the width, the default, the minimum and the maximum: for
    // Long, 5 is outside 3..4, so the default 9 is stored.
    const CONFIG_PROPERTY table[] = {
        {RTL_CONSTANT_STRING(u"Byte"), offsetof(Target, Byte), 1, 9, 0, 0x1FF},
        {RTL_CONSTANT_STRING(u"Word"), offsetof(Target, Word), 2, 9, 0, 0xFFFFF},
        {RTL_CONSTANT_STRING(u"Long"), offsetof(Target, Long), 4, 9, 3, 4},
        {RTL_CONSTANT_STRING(u"Odd"), offsetof(Target, Odd), 3, 9, 0, 10},
        {RTL_CONSTANT_STRING(u"Missing"), offsetof(Target, Missing), 4, 1, 0, 1},
    };
    // A stub reader. The name's Length is in bytes, hence the division by WCHAR. "Missing" fails,
    // so its default 1 is used. "Odd" gets 1, inside 0..10, yet its width of 3 stores nothing.
    auto read = [](PVOID, PCUNICODE_STRING name, PULONG value) -> NTSTATUS {
        std::u16string text(name->Buffer, name->Length / sizeof(WCHAR));
        if (text == u"Missing")
            return STATUS_OBJECT_NAME_NOT_FOUND;
        *value = text == u"Byte" ? 0x1AB : text == u"Word" ? 0x12345 : text == u"Long" ? 5 : 1;
        return STATUS_SUCCESS;
    };
    ConfigPropertiesRead(table, ARRAYSIZE(table), &target, read, nullptr);
    EXPECT_EQ(0xAB, target.Byte);   // truncated to its width
    EXPECT_EQ(0x2345, target.Word); // likewise
    EXPECT_EQ(9u, target.Long);     // 5 is outside 3..4
    EXPECT_EQ(0x55u, target.Odd);   // a width of 3 stores nothing
    EXPECT_EQ(1u, target.Missing);  // failed read
}

// A function is enabled when its bit is set in WWANCIDBufferPortConfig, or else when its own value
// is exactly 1. Flash and full RAM dump are enabled with no mask and no values, while a mask of
// 0x1FF with no value leaves META MD off.
TEST_F(RegistryConfigTest, FeatureConfigurationEnablesByMaskOrByItsOwnValue)
{
    struct Case {
        const char* what;
        ULONG mask;
        std::vector<std::pair<std::u16string, ULONG>> values;
        WWAN_COM_INDEX function;
        BOOLEAN enabled;
    };
    const Case cases[] = {
        {"mask enables GNSS", 0x080, {{u"WWANFeatureGNSS", 0}}, WwanComGnss, TRUE},
        {"AT = 1", 0, {{u"WWANFeatureAT", 1}}, WwanComAt, TRUE},
        {"AT = 2", 0, {{u"WWANFeatureAT", 2}}, WwanComAt, FALSE},
        {"NMEA by mask", 0x400, {}, WwanComNmea, TRUE},
        {"META MD missing", 0x1FF, {}, WwanComMetaMd, FALSE},
        {"flash always", 0, {}, WwanComFlash, TRUE},
        {"full RAM dump always", 0, {}, WwanComFullRamDump, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(STATUS_SUCCESS, host::RegistryDeleteTree(DriverKey()));
        *Context() = MBB_DEVICE_CONTEXT{};
        Set(u"WWANCIDBufferPortConfig", Dword(c.mask));
        for (const auto& [name, value] : c.values)
            Set(name, Dword(value));
        ReadFeatureConfiguration(Device());
        EXPECT_EQ(c.enabled, Context()->Functions[c.function].Enabled);
    }
}

// When the mask bit covers a function, its own value is not even read: GNSS leaves no trace line
// while AT, which has no bit set, does.
TEST_F(RegistryConfigTest, FeatureValueUnderASetMaskBitIsNotRead)
{
    Set(u"WWANCIDBufferPortConfig", Dword(0x080));
    Set(u"WWANFeatureGNSS", Dword(0));
    // Clears the trace, so the search covers only this call's lines.
    host::TraceClear();
    ReadFeatureConfiguration(Device());
    EXPECT_TRUE(host::TraceFind("WWANFeatureGNSS").empty());
    EXPECT_FALSE(host::TraceFind("WWANFeatureAT").empty());
}

// The downgrade is taken as stored, while the trace switch is on only for 1; a later 2 turns it
// off again.
TEST_F(RegistryConfigTest, FeatureConfigurationReadsTheDowngradeAndTheTraceSwitch)
{
    Set(u"WwanMbimVersionDowngrade", Dword(3));
    Set(u"WWANCIDBufferTRACE", Dword(1));
    ReadFeatureConfiguration(Device());
    EXPECT_EQ(3u, Context()->WwanMbimVersionDowngrade);
    EXPECT_TRUE(Context()->MbimTraceEnabled);
    Set(u"WWANCIDBufferTRACE", Dword(2));
    ReadFeatureConfiguration(Device());
    EXPECT_FALSE(Context()->MbimTraceEnabled);
}

// Each getter returns whether its value is 1 and sets or clears only its own bit. The unrelated
// 0x10 survives every call, and a missing key clears the bit.
TEST_F(RegistryConfigTest, DumpGettersBringTheirBitInLine)
{
    struct Case {
        const char* name;
        BOOLEAN (*getter)(WDFDEVICE);
        LONG bit;
    };
    const Case cases[] = {{"WWANCDConfig", GetFullRAMDumpConfig, MBB_DUMP_FLAG_FULL_RAM},
                          {"WWANMiniConfig", GetMiniDumpConfig, MBB_DUMP_FLAG_MINI}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string name(c.name, c.name + strlen(c.name));
        WriteRelease(&DumpFlags, 0x10);
        Set(name, Dword(1));
        EXPECT_TRUE(c.getter(Device()));
        EXPECT_EQ(0x10 | c.bit, ReadAcquire(&DumpFlags));
        EXPECT_TRUE(IsAnyDumpConfigEnabled());
        Set(name, Dword(2));
        EXPECT_FALSE(c.getter(Device()));
        EXPECT_EQ(0x10, ReadAcquire(&DumpFlags));
        // The bit is set again before the tree is deleted, so the missing-key case has to clear a
        // bit that is really set.
        Set(name, Dword(1));
        c.getter(Device());
        ASSERT_EQ(STATUS_SUCCESS, host::RegistryDeleteTree(DriverKey()));
        EXPECT_FALSE(c.getter(Device()));
        EXPECT_EQ(0x10, ReadAcquire(&DumpFlags));
    }
    WriteRelease(&DumpFlags, 0);
    EXPECT_FALSE(IsAnyDumpConfigEnabled());
}

// Devices and the IOCTL path bring their own bits in line at once; one never undoes the other's
// (a plain read-modify-write also shows under TSan).
TEST_F(RegistryConfigTest, DumpGettersOnSeveralThreadsKeepEachOthersBits)
{
    // Full RAM dump is on and mini dump is off. MINI starts set, so the mini thread has to clear
    // it while the other thread keeps setting FULL_RAM.
    Set(u"WWANCDConfig", Dword(1));
    Set(u"WWANMiniConfig", Dword(2));
    WriteRelease(&DumpFlags, MBB_DUMP_FLAG_MINI);
    HANDLE full = hosttest::StartThread([] {
        for (int i = 0; i < 200; i++)
            GetFullRAMDumpConfig(Device());
    });
    HANDLE mini = hosttest::StartThread([] {
        for (int i = 0; i < 200; i++)
            GetMiniDumpConfig(Device());
    });
    hosttest::JoinThread(full);
    hosttest::JoinThread(mini);
    EXPECT_EQ(MBB_DUMP_FLAG_FULL_RAM, ReadAcquire(&DumpFlags));
    // Removes the values so that they cannot reach later tests.
    ASSERT_EQ(STATUS_SUCCESS, host::RegistryDeleteTree(DriverKey()));
}

// Only 1 disables UR; 5 reads as not set.
TEST_F(RegistryConfigTest, AerDisableUrOnlyForOne)
{
    Set(u"WWANAerDisableUR", Dword(1));
    EXPECT_TRUE(GetWWANAerDisableUR(Device()));
    Set(u"WWANAerDisableUR", Dword(5));
    EXPECT_FALSE(GetWWANAerDisableUR(Device()));
}

// WriteDriverKeyULong fails for a value that does not exist and does not create it, but it
// overwrites one that does exist.
TEST_F(RegistryConfigTest, WriterUpdatesAnExistingValueAndNeverCreatesOne)
{
    EXPECT_FALSE(NT_SUCCESS(WriteDriverKeyULong(Device(), u"WWANCDConfig", 1)));
    EXPECT_FALSE(host::RegistryGetValue(DriverKey(), u"WWANCDConfig").has_value());

    Set(u"WWANCDConfig", Dword(0));
    EXPECT_EQ(STATUS_SUCCESS, WriteDriverKeyULong(Device(), u"WWANCDConfig", 1));
    EXPECT_EQ(1u, hosttest::RegistryDword(DriverKey(), u"WWANCDConfig"));
}

// ---- status values under the service keys

class StatusValueTest : public ::testing::Test
{
  protected:
    // The Ex routine's presence is host-wide, and the tests below turn it off, so it is put back
    // for every following test.
    void TearDown() override { host::SystemRoutineSetPresent("RtlQueryRegistryValuesEx", true); }
};

// Each reader counts only a REG_DWORD of exactly four bytes holding 1.
TEST_F(StatusValueTest, FlashingRequestedOnlyForDwordOne)
{
    struct Case {
        const char* what;
        std::optional<Stored> stored;
        BOOLEAN expected;
    };
    const Case cases[] = {
        {"dword 1", Dword(1), TRUE},
        {"dword 2", Dword(2), FALSE},
        {"string 1", Text(u"1"), FALSE},
        {"missing key", Missing(), FALSE},
        // Short and long REG_DWORDs are not statuses, whatever their first bytes.
        {"dword of 2 bytes 01 00", Stored{REG_DWORD, {1, 0}}, FALSE},
        {"dword of 8 bytes 1", Stored{REG_DWORD, {1, 0, 0, 0, 0, 0, 0, 0}}, FALSE},
    };
    // Runs every case both through RtlQueryRegistryValuesEx and through the path taken when that
    // routine is absent.
    for (bool ex : {true, false}) {
        host::SystemRoutineSetPresent("RtlQueryRegistryValuesEx", ex);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (ex ? " (Ex)" : ""));
            // The results are ignored, since the keys may not exist yet.
            host::RegistryDeleteTree(MBB_FLASH_SERVICE_KEY);
            host::RegistryDeleteTree(MBB_DUMP_SERVICE_KEY);
            Put(MBB_FLASH_SERVICE_KEY, u"FlashingStatus", c.stored);
            Put(MBB_DUMP_SERVICE_KEY, u"RAMDumpStatus", c.stored);
            EXPECT_EQ(c.expected, IsFlashingRequested());
            EXPECT_EQ(c.expected, IsRAMDumpRequested());
        }
    }
}

TEST_F(StatusValueTest, WritersStoreDwordsInTheInstalledKeys)
{
    // With no service keys the write fails and no key is created.
    EXPECT_FALSE(NT_SUCCESS(SetRAMDumpStatus(1))); // the installation makes the keys, the driver does not
    for (std::u16string_view key : {MBB_FLASH_SERVICE_KEY, MBB_DUMP_SERVICE_KEY, MBB_TOOL_SERVICE_KEY})
        ASSERT_EQ(STATUS_SUCCESS, host::RegistryCreateKey(key));
    ClearFlashingStatus();
    EXPECT_EQ(0u, hosttest::RegistryDword(MBB_FLASH_SERVICE_KEY, u"FlashingStatus"));
    EXPECT_EQ(STATUS_SUCCESS, SetRAMDumpStatus(1));
    EXPECT_EQ(1u, hosttest::RegistryDword(MBB_DUMP_SERVICE_KEY, u"RAMDumpStatus"));
    EXPECT_EQ(STATUS_SUCCESS, SetMiniDumpStatus(1));
    EXPECT_EQ(1u, hosttest::RegistryDword(MBB_TOOL_SERVICE_KEY, u"MiniDumpStatus"));
    // True because 1 was just stored as RAMDumpStatus.
    EXPECT_TRUE(IsRAMDumpRequested());
}

TEST_F(StatusValueTest, FlashServiceParameterIsAFourByteValue)
{
    // Only a four-byte REG_DWORD is accepted; a qword or a missing name fails.
    ULONG value = 0;
    EXPECT_FALSE(NT_SUCCESS(ReadFlashServiceParameter(u"WWANFlexRat", &value)));
    Put(MBB_FLASH_PARAMETERS_KEY, u"WWANFlexRat", Dword(2));
    EXPECT_EQ(STATUS_SUCCESS, ReadFlashServiceParameter(u"WWANFlexRat", &value));
    EXPECT_EQ(2u, value);
    Put(MBB_FLASH_PARAMETERS_KEY, u"WWANFlexRat", Qword(1));
    EXPECT_FALSE(NT_SUCCESS(ReadFlashServiceParameter(u"WWANFlexRat", &value)));
    EXPECT_FALSE(NT_SUCCESS(ReadFlashServiceParameter(u"NoSuchValue", &value)));

    // Every allocation under the registry tag fails until it is cleared, which shows that the read
    // allocates under that tag.
    host::PoolFailTag(MBB_REGISTRY_TAG, host::kFailAlways);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, ReadFlashServiceParameter(u"WWANFlexRat", &value));
    host::PoolFailTagClear(MBB_REGISTRY_TAG);
}

// ---- the multi-device guard

TEST(DeviceCountTest, ConcurrentDevicesNeverLoseACountAndNeverGoBelowZero)
{
    DRIVER_CONTEXT_MBB context = {};
    // A release with no devices counted returns 0 and leaves the count at zero.
    EXPECT_EQ(0u, MbbDeviceCountRelease(&context));
    // Runs body on four threads at once and joins them all.
    auto onThreads = [](const std::function<void()>& body) {
        std::vector<HANDLE> threads;
        for (int t = 0; t < 4; t++)
            threads.push_back(hosttest::StartThread(body));
        for (HANDLE thread : threads)
            hosttest::JoinThread(thread);
    };
    onThreads([&context] {
        for (int i = 0; i < 1000; i++)
            MbbDeviceCountAdd(&context);
    });
    // Four threads times 1000 adds.
    EXPECT_EQ(4000, ReadAcquire(&context.DeviceCount));
    // 4400 releases are 400 more than the 4000 counted; the extra ones must stop at zero rather
    // than go below it.
    onThreads([&context] {
        for (int i = 0; i < 1100; i++)
            MbbDeviceCountRelease(&context);
    });
    EXPECT_EQ(0, ReadAcquire(&context.DeviceCount));
}

} // namespace
