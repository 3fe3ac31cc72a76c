// The COM port driver's device add over any "PortName" and any ring-size value, of any type, size and
// content: the add either succeeds with the port listed in the serial-device map under the name read and
// opening by it, or fails with nothing listed; a name that is not text of one to nine characters always
// fails it. Every input's device is removed again, leaving the map empty.
//
// The child is outside the Ports class, so no class installer names it: "PortName" is what the input set.
#include "fuzz_check.h"
#include "registry_values_fuzz.h"

#include "fuzz_host_rig.h"
#include "vandrel_rig.h"

#include <host/host.h>

#include <windows.h>

namespace
{

using fuzzcheck::Check;
using vandreltest::Child;

enum Slot : size_t { PortName, TraceSize, OtherIdsSize };

struct Rig {
    Child child{u"PCI\\VID_8087&PID_0B60", false, u"WWAN\\COMCHILD\\9"};
    regfuzz::ValueSet values{{}};
};

Rig& TheRig()
{
    return fuzzcheck::HostRig<Rig>([] {
        auto* made = new Rig;
        Rig& rig = *made;
        rig.child.SetDriverValue(u"ModemTraceSize", 1);
        auto driver = host::RegistryGetValue(rig.child.EnumKey(), u"Driver");
        Check(driver.has_value());
        std::u16string driverKey = std::u16string(host::kClassKey) + u"\\" + vandreltest::Text(*driver);
        host::RegistryDeleteValue(driverKey, u"ModemTraceSize");
        rig.values = regfuzz::ValueSet({
            {rig.child.EnumKey() + u"\\Device Parameters", u"PortName"},
            {driverKey, u"ModemTraceSize"},
            {driverKey, u"DefaultLogSize"}, // another hardware id's: never read here
        });
        return made;
    });
}

// The name the driver must take: text of one to nine characters of a plain port name.
bool PlainName(const regfuzz::ValueSet& values, std::u16string* name)
{
    const auto& value = values.Value(PortName);
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ))
        return false;
    std::u16string text = vandreltest::Text(*value);
    if (text.empty() || text.size() > 9)
        return false;
    for (char16_t c : text)
        if (!((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')))
            return false;
    *name = text;
    return true;
}

// Not text, or text of more than nine characters once its trailing NULs are gone.
bool NeverAName(const regfuzz::ValueSet& values)
{
    const auto& value = values.Value(PortName);
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ))
        return true;
    return vandreltest::Text(*value).size() > 9;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Rig& rig = TheRig();
    rig.values.Apply(data, size);

    NTSTATUS added = rig.child.Add();
    auto listed = host::RegistryValueNames(vandreltest::kSerialCommKey);
    std::u16string name;
    if (PlainName(rig.values, &name))
        Check(added == STATUS_SUCCESS);
    if (NeverAName(rig.values))
        Check(!NT_SUCCESS(added));
    if (NT_SUCCESS(added)) {
        Check(listed.size() == 1);
        std::u16string taken = vandreltest::SerialCommEntry(listed[0]).value_or(u"");
        Check(taken == vandreltest::Text(*rig.values.Value(PortName)));
        if (!name.empty()) {
            std::u16string path = u"\\\\.\\" + name;
            HANDLE port = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
            Check(port != INVALID_HANDLE_VALUE);
            CloseHandle(port);
        }
    } else {
        Check(listed.empty());
    }
    if (host::PnpQueryState(rig.child.Instance()) != host::PnpState::Removed)
        Check(host::PnpRemoveDevice(rig.child.Instance()) == STATUS_SUCCESS);
    Check(host::RegistryValueNames(vandreltest::kSerialCommKey).empty());
    return 0;
}
