// The modem driver's registry reads over any value it reads, of any type, size and content: the driver
// key's switches and feature values, the adapter's keywords, the service keys' status values and the flash
// service's parameter. A 4-byte REG_DWORD is taken (range-checked where the driver checks it; the keywords
// also as text); anything else reads as the default, and no reader fails the device or leaves a buffer
// behind.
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
    WakeOnMagicPacket,
    ModernStandbyWake,
    SleepOnDisconnect,
    FirstFeature,
};

struct Rig {
    PMBB_DEVICE_CONTEXT modem;
    PNETADAPTER_INSTANCE_CONTEXT adapter;
    regfuzz::ValueSet values;
};

PNETADAPTER_INSTANCE_CONTEXT CreateAdapter(WDFDEVICE device)
{
    NETADAPTER_INIT* init = NetAdapterInitAllocate(device);
    Check(init != nullptr);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, NETADAPTER_INSTANCE_CONTEXT);
    NETADAPTER adapter = nullptr;
    NTSTATUS status = NetAdapterCreate(init, &attributes, &adapter);
    NetAdapterInitFree(init);
    Check(status == STATUS_SUCCESS);
    PNETADAPTER_INSTANCE_CONTEXT context = GetNetAdapterInstanceContext(adapter);
    context->Adapter = adapter;
    return context;
}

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
        {driverKey, u"*WakeOnMagicPacket"},
        {driverKey, u"*ModernStandyWoLMagicPacket"},
        {driverKey, u"*DeviceSleepOnDisconnect"},
    };
    for (const Feature& feature : kFeatures)
        slots.push_back({driverKey, feature.name});
    return new Rig{modem, CreateAdapter(modem->Device), regfuzz::ValueSet(std::move(slots))};
}

bool IsOne(const regfuzz::ValueSet& values, size_t slot)
{
    return values.Dword(slot) == 1u;
}

// A 0/1 keyword: a REG_DWORD or the text of one digit is taken, anything missing takes the default, and
// whatever else is stored the field stays a 0 or a 1.
void CheckKeyword(const regfuzz::ValueSet& values, size_t slot, ULONG field, ULONG fallback)
{
    Check(field <= 1);
    const auto& value = values.Value(slot);
    if (!value) {
        Check(field == fallback);
        return;
    }
    if (auto dword = values.Dword(slot)) {
        Check(field == (*dword <= 1 ? *dword : fallback));
        return;
    }
    const std::vector<UCHAR>& data = value->data;
    if (value->type == REG_SZ && data.size() == 4 && (data[0] == '0' || data[0] == '1') && data[1] == 0 &&
        data[2] == 0 && data[3] == 0)
        Check(field == ULONG(data[0] - '0'));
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

    PNETADAPTER_INSTANCE_CONTEXT adapter = rig->adapter;
    adapter->WakeOnMagicPacket = adapter->ModernStandyWoLMagicPacket = adapter->DeviceSleepOnDisconnect = 9;
    Check(Mbb_ReadConfiguration(adapter) == STATUS_SUCCESS);
    CheckKeyword(values, WakeOnMagicPacket, adapter->WakeOnMagicPacket, 1);
    CheckKeyword(values, ModernStandbyWake, adapter->ModernStandyWoLMagicPacket, 0);
    CheckKeyword(values, SleepOnDisconnect, adapter->DeviceSleepOnDisconnect, 1);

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
