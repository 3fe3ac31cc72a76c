// The modem driver's registry reads over any value it reads, of any type, size and content: the driver
// key's switches and feature values, the service keys' status values and the flash service's parameter.
// A 4-byte REG_DWORD is taken (range-checked where the driver checks it); anything else reads as the
// default, and no reader fails the device or leaves a buffer behind.
#include <cstdint>

#include "Driver.h"
#include "Registry.h"
#include "registry_values_fuzz.h"
#include "taluvo_fuzz_device.h"

using taluvofuzz::Check;

namespace
{

struct Feature {
    const char16_t* name;
    ULONG bit;
    WWAN_COM_INDEX function;
};

// The COM functions, their own values and their bits of the port configuration.
const Feature kFeatures[] = {
    {u"WWANFeatureGNSS", 0x080, WwanComGnss},     {u"WWANFeatureTESTGNSS", 0x100, WwanComTestGnss},
    {u"WWANFeatureAT", 0x001, WwanComAt},         {u"WWANFeatureADB", 0x008, WwanComAdb},
    {u"WWANFeatureNPT", 0x010, WwanComNpt},       {u"WWANFeatureMDLOG", 0x002, WwanComMdLog},
    {u"WWANFeatureSAPLOG", 0x004, WwanComSapLog}, {u"WWANFeatureMETAMD", 0x200, WwanComMetaMd},
    {u"WWANFeatureMETASAP", 0x020, WwanComMetaSap}, {u"WWANFeatureNMEA", 0x400, WwanComNmea},
};

enum Slot : size_t {
    RxPerf,
    FullRamDump,
    MiniDump,
    AerDisableUR,
    VersionDowngrade,
    PortConfig,
    MbimTrace,
    FlashingStatus,
    RamDumpStatus,
    FlexRat,
    FirstFeature,
};

struct Rig {
    PMBB_DEVICE_CONTEXT modem;
    regfuzz::ValueSet values;
};

Rig* Build()
{
    taluvofuzz::DropChattyTraces();
    PMBB_DEVICE_CONTEXT modem = taluvofuzz::StartModemDevice();
    std::u16string driverKey = host::PnpDriverKey(u"TEST\\TALUVO\\0");
    std::vector<regfuzz::ValueSlot> slots = {
        {driverKey, u"_RxPerfOn"},
        {driverKey, u"WWANCDConfig"},
        {driverKey, u"WWANMiniConfig"},
        {driverKey, u"WWANAerDisableUR"},
        {driverKey, u"WwanMbimVersionDowngrade"},
        {driverKey, u"WWANCIDBufferPortConfig"},
        {driverKey, u"WWANCIDBufferTRACE"},
        {MBB_FLASH_SERVICE_KEY, u"FlashingStatus"},
        {MBB_DUMP_SERVICE_KEY, u"RAMDumpStatus"},
        {MBB_FLASH_PARAMETERS_KEY, u"WWANFlexRat"},
    };
    for (const Feature& feature : kFeatures)
        slots.push_back({driverKey, feature.name});
    return new Rig{modem, regfuzz::ValueSet(std::move(slots))};
}

bool IsOne(const regfuzz::ValueSet& values, size_t slot)
{
    return values.Dword(slot) == 1u;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Rig* rig = Build();
    regfuzz::ValueSet& values = rig->values;
    PMBB_DEVICE_CONTEXT modem = rig->modem;
    values.Apply(data, size);

    RxPerfOn = 0xA5A5;
    DriverConfigProperties_Read(modem);
    ULONG rxPerf = values.Dword(RxPerf).value_or(0);
    Check(RxPerfOn == (rxPerf <= 1 ? rxPerf : 0));

    Check(GetFullRAMDumpConfig(modem->Device) == IsOne(values, FullRamDump));
    Check(((DumpFlags & MBB_DUMP_FLAG_FULL_RAM) != 0) == IsOne(values, FullRamDump));
    Check(GetMiniDumpConfig(modem->Device) == IsOne(values, MiniDump));
    Check(((DumpFlags & MBB_DUMP_FLAG_MINI) != 0) == IsOne(values, MiniDump));
    Check(GetWWANAerDisableUR(modem->Device) == IsOne(values, AerDisableUR));

    ReadFeatureConfiguration(modem->Device);
    Check(modem->WwanMbimVersionDowngrade == values.Dword(VersionDowngrade).value_or(0));
    Check(modem->MbimTraceEnabled == IsOne(values, MbimTrace));
    Check(modem->Functions[WwanComFlash].Enabled && modem->Functions[WwanComFullRamDump].Enabled);
    ULONG mask = values.Dword(PortConfig).value_or(0);
    for (size_t i = 0; i < ARRAYSIZE(kFeatures); i++)
        Check(modem->Functions[kFeatures[i].function].Enabled ==
              ((mask & kFeatures[i].bit) != 0 || IsOne(values, FirstFeature + i)));

    Check(IsFlashingRequested() == IsOne(values, FlashingStatus));
    Check(IsRAMDumpRequested() == IsOne(values, RamDumpStatus));

    // The parameter is taken by its size alone, as the flash service writes it.
    ULONG flex = 0xA5A5;
    NTSTATUS status = ReadFlashServiceParameter(u"WWANFlexRat", &flex);
    auto expected = values.FourBytes(FlexRat);
    Check(NT_SUCCESS(status) == expected.has_value());
    Check(flex == expected.value_or(0xA5A5));
    return 0;
}
