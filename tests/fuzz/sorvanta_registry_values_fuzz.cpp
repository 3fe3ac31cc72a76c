// The library's registry reads over any value it reads, of any type, size and content: the DisableAKAP
// switch, the multi-SIM, eSIM and dual-SIM settings, the BIOS version and the BIOS and firmware
// identifications, and the persisted SAR pair with the modem instance's FriendlyName. A reader takes a
// 4-byte REG_DWORD (the SAR pair: any four bytes, text in its narrow form) or fails leaving its outputs as the
// caller's code relies on; text never runs past the caller's buffer.
#include "mbimcore_db.h"
#include "platform_info.h"
#include "ril_sar.h"

#include <host/registry.h>
#include <host/utf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "registry_values_fuzz.h"

using fuzzcheck::Check;

namespace
{

const std::u16string kMachine = u"\\Registry\\Machine\\";
const std::u16string kInstance =
    kMachine + u"SYSTEM\\ControlSet001\\Enum\\PCI\\VEN_14C3&DEV_4D75&SUBSYS_4D7514C3&REV_01\\4&1a2b3c&0&00E0";
const std::u16string kParameters = kInstance + u"\\Device Parameters\\";

enum Slot : size_t {
    DisableAkap,
    MultiSimControl,
    MultiSimType,
    ESimAction,
    ESimConfig,
    SimSlotCount,
    BiosVersion,
    FriendlyName,
    SarMode,
    SarIndex,
    FirstBiosInfo,   // BIOSInfo1..10
    FirstFirmwareInfo = FirstBiosInfo + 10,
    SlotCount = FirstFirmwareInfo + 10,
};

regfuzz::ValueSet* Build()
{
    std::vector<regfuzz::ValueSlot> slots = {
        {kMachine + u"SYSTEM\\CurrentControlSet\\Services\\Taluvo(X5)\\Parameters", u"DisableAKAP"},
        {kParameters + u"MultiSim", u"MultiSimControl"},
        {kParameters + u"MultiSim", u"MultiSimtype"},
        {kParameters + u"Esim", u"ESimAction"},
        {kParameters + u"Esim", u"ESimConfig"},
        {kParameters + u"DSSA", u"SimSlotCount"},
        {kMachine + u"HARDWARE\\DESCRIPTION\\System", u"SystemBiosVersion"},
        {kInstance, u"FriendlyName"},
        {kParameters + u"SAR", u"DeviceMode"},
        {kParameters + u"SAR", u"Index"},
    };
    for (const char16_t* prefix : {u"BIOSInfo", u"FirmwareInfo"})
        for (int n = 1; n <= 10; n++)
            slots.push_back({kParameters + prefix, prefix + std::u16string(n == 10 ? u"10" : std::u16string(1, u'0' + n))});
    Check(slots.size() == SlotCount);
    // The keys are there from the start: the inputs choose only the values.
    for (const regfuzz::ValueSlot& slot : slots)
        Check(host::RegistryCreateKey(slot.key) == STATUS_SUCCESS);
    return new regfuzz::ValueSet(std::move(slots));
}

bool IsText(const regfuzz::ValueSet& values, size_t slot)
{
    const auto& value = values.Value(slot);
    return value && (value->type == REG_SZ || value->type == REG_EXPAND_SZ || value->type == REG_MULTI_SZ);
}

bool IsSz(const regfuzz::ValueSet& values, size_t slot)
{
    const auto& value = values.Value(slot);
    return value && value->type == REG_SZ;
}

// The eSIM and multi-SIM readers share one shape: a first switch, and a second value read only when the
// first (or the platform match) leaves it to the registry.
struct PairModel {
    int result;
    uint32_t first;
    uint32_t second;
};

PairModel ModelPair(const regfuzz::ValueSet& values, size_t first, size_t second, bool match, bool secondOnMatch,
                    uint32_t untouched)
{
    auto a = values.Dword(first);
    if (!a)
        return {-1, untouched, 0};
    PairModel model{0, match ? 0 : (*a & 0xFF), 0};
    if ((secondOnMatch && match) || model.first == 0) {
        auto b = values.Dword(second);
        if (b)
            model.second = *b & 0xFF;
        else
            model.result = -1;
    }
    return model;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static regfuzz::ValueSet* values = Build();
    if (size == 0)
        return 0;
    bool match = (data[0] & 1) != 0;
    values->Apply(data + 1, size - 1);
    constexpr uint32_t kUntouched = 0xA5A5A5A5;

    uint32_t akap = kUntouched;
    auto disable = values->Dword(DisableAkap);
    Check(read_akap_registry(&akap) == (disable ? 0 : -1));
    Check(akap == disable.value_or(kUntouched));

    uint32_t action = kUntouched, config = kUntouched;
    PairModel esim = ModelPair(*values, ESimAction, ESimConfig, match, true, kUntouched);
    Check(read_esim_registry(&action, &config, match) == esim.result);
    Check(action == esim.first && config == esim.second);

    uint32_t type = kUntouched, control = kUntouched;
    PairModel multi = ModelPair(*values, MultiSimControl, MultiSimType, match, false, kUntouched);
    Check(read_multi_sim_multi_mode_registry(&type, &control, match) == multi.result);
    Check(control == multi.first && type == multi.second);

    uint32_t slots = kUntouched;
    auto count = values->Dword(SimSlotCount);
    Check(read_dssa_registry(&slots) == (count ? 0 : -1));
    Check(slots == (count ? *count & 0xFF : kUntouched));

    // The caller's buffer, exactly: ASan sees a write past it.
    std::vector<char> bios(RIL_BIOS_INFO_BYTES + 1, 0);
    get_cur_bios_info(bios.data());
    Check(bios.back() == 0);
    const auto& version = values->Value(BiosVersion);
    if (!version)
        Check(bios[0] == 0);
    bool biosMatch = bios_info_match_check(bios.data(), bios.size());
    bool anyText = false;
    for (size_t n = 0; n < 10; n++)
        anyText = anyText || values->Value(FirstBiosInfo + n).has_value();
    if (!anyText)
        Check(!biosMatch);
    char firmware[64] = "FW";
    firmware_info_match_check(firmware, sizeof(firmware));

    // The SAR pair: the device keys are walked again for every input.
    g_MbimCoreDb.sar_reg_paths.count = 0;
    uint32_t mode = kUntouched, index = kUntouched;
    int sar = get_sar_vals_using_paths(&mode, &index);
    if (!IsSz(*values, FriendlyName))
        Check(sar == -1);
    if (sar == 0) {
        Check(IsSz(*values, FriendlyName));
        // Text is read in its narrow form: only the other types' bytes are known here.
        if (!IsText(*values, SarMode))
            Check(values->FourBytes(SarMode) == mode);
        if (!IsText(*values, SarIndex))
            Check(values->FourBytes(SarIndex) == index);
    } else if (IsSz(*values, FriendlyName) && !IsText(*values, SarMode) && !IsText(*values, SarIndex) &&
               values->FourBytes(SarMode) && values->FourBytes(SarIndex)) {
        // A name too long for the table's field is the only other way to miss the pair. The reader takes
        // it in the registry's narrow form, which for a character outside ASCII is longer than in UTF-16.
        const auto& name = values->Value(FriendlyName)->data;
        std::u16string_view wide(reinterpret_cast<const char16_t*>(name.data()), name.size() / 2);
        Check(host::utf::ToUtf8(wide).size() > SAR_REG_TEXT - 2);
    }
    return 0;
}
