// The filter's one registry read, the radio wish (the default value of the service's cellular key), over
// any value of any type, size and content, beside another value in the same key that is never the wish:
// a missing wish is no wish; a 4-byte REG_DWORD 0 or 1 sets the radio target and anything else in range
// is ignored; any other value fails the read and raises the radio-registry event again.
//
// The modem's MBIM session is closed, so the switch step that follows a wish fails at once: what is
// checked is what the read decided, not the modem's answer.
#include <cstdint>

#include "quenmark_fuzz_rig.h"
#include "registry_values_fuzz.h"

#include <filter_registry.h>

namespace
{

using fuzzcheck::Check;
using quenmarkfuzz::Rig;

enum Slot : size_t { Wish, Other };

struct Setup {
    Rig* rig;
    regfuzz::ValueSet values;
};

Setup* Build()
{
    Rig* rig = quenmarkfuzz::Start();
    rig->mbim.sessionOpen = false;
    const std::u16string key = FILTER_REGISTRY_KEY_PATH u"\\" FILTER_SUBKEY_CELLULAR;
    Check(host::RegistryCreateKey(key) == STATUS_SUCCESS);
    return new Setup{rig, regfuzz::ValueSet({{key, u""}, {key, u"Other"}})};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup* setup = Build();
    PFILTER_MODULE_CONTEXT module = setup->rig->module;
    setup->values.Apply(data, size);
    module->RadioTarget = 0;
    module->SwitchBits = 0;

    BOOLEAN applied = ModeSwitchApplyRadioRegistryState(module);
    const auto& wish = setup->values.Value(Wish);
    auto dword = setup->values.Dword(Wish);
    bool failed = wish.has_value() && !dword.has_value();
    Check(applied == !failed);
    Check(((module->SwitchBits & SWITCH_EVT_RADIO_REGISTRY) != 0) == failed);
    ULONG target = dword == 0u ? 1 : dword == 1u ? 2 : 0;
    Check(module->RadioTarget == target);
    quenmarkfuzz::EndInput(*setup->rig);
    return 0;
}
