// The service's reads of the filter's registry record over any value of any type, size and content:
// QuenmarkVersion against the packaged filter's version (missing: stored, install; the same text: nothing;
// other text: stored, reinstall; not text or too long to read: nothing, left as it is) and
// QuenmarkUninstall (only a 4-byte REG_DWORD 1 asks for the removal).
#include "FilterInstall.h"
#include "StateWork.h"

#include <host/host.h>
#include <host/process.h>
#include <host/registry.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "registry_values_fuzz.h"

using fuzzcheck::Check;

namespace
{

const std::u16string kKey = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\WwanUpdateConfig\\Brennick";
constexpr char kVersion[] = "2.1.3.0";

enum Slot : size_t { Version, Uninstall };

struct Rig {
    regfuzz::ValueSet values{{{kKey, u"QuenmarkVersion"}, {kKey, u"QuenmarkUninstall"}}};
    HKEY key = nullptr;
};

Rig* Build()
{
    host::Start(host::Config{});
    host::SetCurrentProcess(host::ProcessCreate(u"C:\\Fuzz\\Brennick.exe"));
    Check(host::RegistryCreateKey(kKey) == STATUS_SUCCESS);
    auto* rig = new Rig;
    Check(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kFilterKey, 0, KEY_QUERY_VALUE, &rig->key) == ERROR_SUCCESS);
    return rig;
}

// The stored text as the service compares it, when every character is plain ASCII (so its narrow form is
// the same length) and it fits the service's buffer; otherwise nothing is expected of the comparison.
bool PlainText(const host::RegistryValue& value, std::string* text)
{
    if (value.type != REG_SZ || value.data.size() / 2 >= kFilterVersionMax)
        return false;
    text->clear();
    for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
        char16_t c = char16_t(value.data[i] | value.data[i + 1] << 8);
        if (c >= 0x80)
            return false;
        text->push_back(char(c));
    }
    *text = text->c_str(); // up to the first NUL
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Rig* rig = Build();
    rig->values.Apply(data, size);

    g_uninstallHandled = 0;
    Check(UninstallRequested(rig->key) == (rig->values.Dword(Uninstall) == 1u));

    int result = ParseRegValueAndReturnResult(kVersion);
    const auto& stored = rig->values.Value(Version);
    auto after = host::RegistryGetValue(kKey, u"QuenmarkVersion");
    Check(after.has_value());
    std::string text;
    if (!stored) {
        Check(result == 1);
    } else if (stored->type != REG_SZ) {
        Check(result == 0);
    } else if (PlainText(*stored, &text)) {
        Check(result == (text == kVersion ? 0 : 2));
    } else {
        Check(result == 0 || result == 2);
    }
    if (result != 0) {
        // Stored as the packaged version.
        std::string written;
        Check(PlainText(*after, &written) && written == kVersion);
    } else {
        Check(after->type == stored->type && after->data == stored->data);
    }
    // What the service stored is not the input's: the next input starts from no value.
    host::RegistryDeleteValue(kKey, u"QuenmarkVersion");
    return 0;
}
