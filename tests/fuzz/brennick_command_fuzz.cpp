// The device command set with any arguments, on a machine with a few devices: the input's first byte
// picks the command (every row of the table and the entry points no row names), the second asks for a
// machine name; the rest are the arguments, split at zero bytes (the first one the machine name when asked
// for). Each command returns one of its four results, prints whole lines only and leaves no device
// information list or configuration handle behind. The machine is put back after each command.
#include "DeviceCommands.h"

#include <host/host.h>
#include <host/pnp.h>
#include <host/process.h>
#include <host/registry.h>
#include <host/setup.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "fuzz_check.h"

using fuzzcheck::Check;

namespace
{

const std::u16string kDevices[] = {
    u"PCI\\VEN_14C3&DEV_4D75&SUBSYS_4D7514C3&REV_00\\4&1A2B3C4D&0&00E0",
    u"ROOT\\WWANTEST\\0000",
    u"USB\\VID_8087&PID_095A&MI_00\\6&3A1B2C&0&0000",
};
const std::vector<std::u16string> kRootIds = {u"Root\\WwanTest", u"Root\\Other"};

constexpr size_t kMaxArguments = 8;

// The entry points no table row names, after the table's rows.
int Remove(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[])
{
    return cmdRemove(program, machine, flags, argc, argv);
}
int Install(LPCSTR program, LPCSTR machine, DWORD flags, int argc, char* argv[])
{
    return cmdInstall(program, machine, flags, argc, argv);
}
int Probe(LPCSTR, LPCSTR, DWORD, int, char*[])
{
    int result = ProbeLocationSensor();
    Check(result == 0 || result == 1);
    return result;
}
int Restart(LPCSTR, LPCSTR, DWORD, int, char*[])
{
    return RestartMachine() ? 0 : 2;
}
int Notes(LPCSTR program, LPCSTR, DWORD, int argc, char* argv[])
{
    LPCSTR word = argc > 0 ? argv[0] : nullptr;
    PrintUsage(program, word);
    PrintCommandUsage(program, word);
    PrintCommandFailure(program, word);
    return 0;
}
const DeviceCommandHandler kExtras[] = {Remove, Install, Probe, Restart, Notes};

size_t TableRows()
{
    size_t rows = 0;
    while (DeviceCommandTable[rows].word != nullptr)
        rows++;
    return rows;
}

void PlugDevices()
{
    host::PnpBusDevice modem;
    modem.instanceId = kDevices[0];
    modem.hardwareIds = {u"PCI\\VEN_14C3&DEV_4D75&SUBSYS_4D7514C3", u"PCI\\VEN_14C3&DEV_4D75"};
    modem.compatibleIds = {u"PCI\\CC_0D40"};
    std::vector<UCHAR> resources(20 + 2 * 20, 0);
    const ULONG count = 1;
    const ULONG partials = 2;
    memcpy(resources.data(), &count, sizeof(count));
    memcpy(resources.data() + 16, &partials, sizeof(partials));
    resources[20] = 3; // memory: e0000000, 64 KB
    const ULONGLONG start = 0xE0000000;
    const ULONG length = 0x10000;
    memcpy(resources.data() + 24, &start, sizeof(start));
    memcpy(resources.data() + 32, &length, sizeof(length));
    resources[40] = 2; // interrupt: line 11
    const ULONG line = 11;
    memcpy(resources.data() + 48, &line, sizeof(line));
    modem.rawResources = resources;
    host::PnpAddDevice(modem);
    host::PnpBusDevice root;
    root.instanceId = kDevices[1];
    root.hardwareIds = kRootIds;
    host::PnpAddDevice(root);
    host::PnpBusDevice usb;
    usb.instanceId = kDevices[2];
    usb.hardwareIds = {u"USB\\VID_8087&PID_095A&MI_00"};
    usb.compatibleIds = {u"USB\\Class_02"};
    host::PnpAddDevice(usb);
}

// The devices as they were plugged: enabled, the root device with its own ids. Only a device the
// command disabled is enabled again (each enable is a trip to the PnP manager's thread), and the setup
// API's call record is dropped so that it does not grow over the run.
void PutBack()
{
    for (const std::u16string& device : kDevices)
        if (host::PnpQueryState(device) == host::PnpState::Disabled)
            host::PnpEnableInstance(device);
    host::SetupReset();
    host::RegistrySetMultiString(std::u16string(host::kEnumKey) + u"\\" + kDevices[1], u"HardwareID",
                                 kRootIds);
}

// Whatever was written is empty or ends a line.
void CheckWholeLines(FILE* stream, char*& text, size_t& size)
{
    fclose(stream);
    Check(size == 0 || text[size - 1] == '\n');
    free(text);
    text = nullptr;
    size = 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    host::Start(host::Config{});
    host::SetCurrentProcess(host::ProcessCreate(u"C:\\Brennick\\Brennick.exe"));
    PlugDevices();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t rows = TableRows();
    const size_t pick = data[0] % (rows + sizeof(kExtras) / sizeof(kExtras[0]));
    const bool withMachine = (data[1] & 1) != 0;
    const DWORD flags = data[1] >> 1;

    std::vector<std::string> strings;
    for (size_t at = 2; at <= size && strings.size() < kMaxArguments + 1;) {
        const void* zero = memchr(data + at, 0, size - at);
        size_t end = zero != nullptr ? static_cast<const uint8_t*>(zero) - data : size;
        strings.emplace_back(reinterpret_cast<const char*>(data + at), end - at);
        at = end + 1;
    }
    std::string machine;
    if (withMachine && !strings.empty()) {
        machine = strings.front();
        strings.erase(strings.begin());
    }
    std::vector<char*> argv;
    for (std::string& s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    char* output = nullptr;
    size_t outputSize = 0;
    char* errors = nullptr;
    size_t errorsSize = 0;
    FILE* out = open_memstream(&output, &outputSize);
    FILE* err = open_memstream(&errors, &errorsSize);
    g_deviceCommandOutput = out;
    g_deviceCommandErrors = err;

    DeviceCommandHandler handler = pick < rows ? DeviceCommandTable[pick].handler : kExtras[pick - rows];
    int result = handler("devices", withMachine ? machine.c_str() : nullptr, flags,
                         static_cast<int>(strings.size()), argv.data());
    Check(result >= 0 && result <= 3);

    g_deviceCommandOutput = nullptr;
    g_deviceCommandErrors = nullptr;
    CheckWholeLines(out, output, outputSize);
    CheckWholeLines(err, errors, errorsSize);
    Check(host::SetupDeviceInfoListsLive() == 0);
    Check(host::SetupConfigHandlesLive() == 0);
    PutBack();
    return 0;
}
