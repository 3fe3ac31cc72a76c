/*
 * Holds the shared fixture for the system tests. SetUp resets the trace tallies, subscribes Record
 * to the host trace once per rig, creates the bridge double and registers the driver either as a
 * built-in entry or by image path. Start builds and powers on a boot board, installs the driver
 * for its PCI function and adds the device to PnP. Stop reverses this: it removes the device,
 * stops the modem, drops the board and fails the test for each pool leak of the main image. The
 * other members reach the board, the current WDF device and its contexts, or poll a predicate in
 * host time.
 */
#include "system_rig.h"

#include <windows.h>

#include <cfgmgr32.h>
#include <wwan_guids.h>

#include "CurrentDevice.h"
#include "Driver.h"
#include "Registry.h"
#include "host_test.h"
#include "sim/pci/pnp.h"

#include <host/host.h>
#include <host/image.h>
#include <host/loader.h>
#include <host/pnp.h>
#include <host/trace.h>
#include <host/pool.h>
#include <host/registry.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <regex>

namespace systemtest
{

namespace
{

constexpr std::u16string_view kService = u"Taluvo";

// What the checks read of the trace, taken as the lines come (the recorder's ring may drop lines a test
// counts): the reports as the driver received them (it traces each one, acted on or ignored) and how many
// lines hold each of the texts tests count. Nothing else of a line is kept, so a long run does not grow
// the heap.
constexpr std::string_view kCounted[] = {"platform reset", "function reset", "function-level reset refused"};

std::mutex g_traceLock;
std::vector<std::string> g_reports;
size_t g_counts[std::size(kCounted)]{};

void Record(const host::TraceLine& line)
{
    // Captures the report text before its ending, so "report link up in state 3" is stored as
    // "link up".
    static const std::regex report("^report (.*) (in state [0-9]+|ignored in reset)$");
    std::smatch match;
    // The cheap prefix test keeps the regex off most lines.
    const bool isReport = line.text.starts_with("report ") && std::regex_match(line.text, match, report);
    // Every entry of kCounted is checked, so a line holding two of the texts counts toward both.
    bool counted[std::size(kCounted)];
    bool any = isReport;
    for (size_t i = 0; i < std::size(kCounted); i++)
        any |= counted[i] = line.text.find(kCounted[i]) != std::string::npos;
    if (!any)
        return;
    // The lock is taken only for lines that are kept, and it also guards the readers Reports,
    // ClearReports and Traced.
    std::lock_guard<std::mutex> hold(g_traceLock);
    for (size_t i = 0; i < std::size(kCounted); i++)
        g_counts[i] += counted[i] ? 1 : 0;
    if (isReport)
        g_reports.push_back(match[1]);
}

} // namespace

SystemRig::~SystemRig()
{
    EndTraceWatch();
}

void SystemRig::SetUp()
{
    {
        std::lock_guard<std::mutex> hold(g_traceLock);
        // Each test counts from zero, while the one subscription lives until EndTraceWatch runs in
        // the destructor.
        std::fill(std::begin(g_counts), std::end(g_counts), 0);
        g_reports.clear();
    }
    if (traceWatch_ == 0)
        traceWatch_ = host::TraceSubscribe(Record);
    bridge_ = std::make_unique<sim::peers::BridgeDouble>();
    // With no image path the driver comes from the linked DriverEntry; otherwise the service's
    // ImagePath names the image for the loader.
    if (taluvoImage_.empty())
        host::DriverRegisterBuiltin(kService, DriverEntry);
    else
        EXPECT_EQ(STATUS_SUCCESS, host::RegistrySetString(std::u16string(host::kServicesKey) + u"\\" +
                                                              std::u16string(kService),
                                                          u"ImagePath", taluvoImage_));
}

void SystemRig::TearDown()
{
    Stop();
    // dumpKey_ is set only by ConfigureFullDump, so the full-dump setting is deleted and never
    // reaches a later test.
    if (!dumpKey_.empty())
        host::RegistryDeleteValue(dumpKey_, u"WWANCDConfig");
}

NTSTATUS SystemRig::Start(const sim::modem::BootScript& script, const sim::modem::ModemConfig& config)
{
    board_ = std::make_unique<sim::modem::BootBoard>(config, script);
    board_->boot.PowerOn();
    const std::vector<std::u16string> ids = sim::pci::HardwareIds(board_->board.function.Config());
    // A failed install is recorded, but Add still runs, and its status is what Start returns.
    EXPECT_EQ(STATUS_SUCCESS, Install(ids.back()));
    return Add();
}

NTSTATUS SystemRig::Install(std::u16string_view hardwareId)
{
    return host::PnpInstallDriver(hardwareId, kService, {BRIDGE_DOUBLE_SERVICE});
}

NTSTATUS SystemRig::Add()
{
    return host::PnpAddDevice(sim::pci::PnpDevice(board_->board.function, std::u16string(kModemInstance)));
}

void SystemRig::Remove()
{
    // An already removed device is skipped, so Remove and Replug may follow an earlier removal.
    if (host::PnpQueryState(kModemInstance) != host::PnpState::Removed) {
        EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(kModemInstance));
    }
    host::Quiesce();
}

NTSTATUS SystemRig::Replug()
{
    Remove();
    return Add();
}

void SystemRig::Stop()
{
    // Without a board this does nothing, so TearDown may follow a Stop the test made itself. The
    // device is removed before the modem stops, and leaks are counted only after the board is
    // gone.
    if (board_ == nullptr)
        return;
    Remove();
    board_->board.modem.Stop();
    board_.reset();
    for (const host::PoolLeak& leak : host::PoolLeaks(host::ImageMain()))
        ADD_FAILURE() << "pool left: '" << host::PoolTagText(leak.tag) << "', " << leak.count << " blocks";
}

sim::modem::BootFirmware& SystemRig::Boot()
{
    return board_->boot;
}

sim::modem::Firmware& SystemRig::Firmware()
{
    return board_->firmware;
}

sim::modem::Modem& SystemRig::Modem()
{
    return board_->board.modem;
}

sim::peers::BridgeDouble& SystemRig::Bridge()
{
    return *bridge_;
}

WDFDEVICE SystemRig::Device()
{
    return IpcGetCurrentDevice(nullptr);
}

PMBB_DEVICE_CONTEXT SystemRig::Mbb()
{
    WDFDEVICE device = Device();
    // Null whenever no device is current, as are Pdev's results.
    return device != nullptr ? GetMbbDeviceContext(device) : nullptr;
}

IPC_PCI_DEVICE* SystemRig::Pdev()
{
    WDFDEVICE device = Device();
    PIPC_CONTEXT ipc = device != nullptr ? GetIpcContext(device) : nullptr;
    return ipc != nullptr ? ipc->PciDevice : nullptr;
}

std::u16string SystemRig::DriverKey()
{
    return host::PnpDriverKey(kModemInstance);
}

std::vector<std::string> SystemRig::Reports()
{
    std::lock_guard<std::mutex> hold(g_traceLock);
    return g_reports;
}

void SystemRig::ClearReports()
{
    std::lock_guard<std::mutex> hold(g_traceLock);
    g_reports.clear();
}

size_t SystemRig::Traced(std::string_view text)
{
    // Only texts in kCounted are tallied; any other text fails the test and reads as 0.
    const auto counted = std::find(std::begin(kCounted), std::end(kCounted), text);
    if (counted == std::end(kCounted)) {
        ADD_FAILURE() << "the rig does not count the lines holding '" << text << "': add it to kCounted";
        return 0;
    }
    std::lock_guard<std::mutex> hold(g_traceLock);
    return g_counts[counted - std::begin(kCounted)];
}

void SystemRig::EndTraceWatch()
{
    if (traceWatch_ != 0)
        host::TraceUnsubscribe(traceWatch_);
    traceWatch_ = 0;
}

bool SystemRig::WaitReport(const std::string& text, LONGLONG limit, size_t count)
{
    return WaitFor(
        [&] {
            std::vector<std::string> reports = Reports();
            // Only exact matches of the captured text count, and the wait ends once there are at
            // least `count` of them.
            return static_cast<size_t>(std::count(reports.begin(), reports.end(), text)) >= count;
        },
        limit);
}

void SystemRig::ConfigureFullDump()
{
    dumpKey_ = DriverKey();
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(dumpKey_, u"WWANCDConfig", 1));
    ASSERT_TRUE(GetFullRAMDumpConfig(Device()));
}

void SystemRig::Idle()
{
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCannotWakeFromS0);
    // Five seconds of idle before the device may power down.
    idle.IdleTimeout = 5000;
    ASSERT_EQ(STATUS_SUCCESS, WdfDeviceAssignS0IdleSettings(Device(), &idle));
    // Traffic still under way (the host's bring-up, the library's own exchanges) keeps the device in D0
    // for a while: the time-out is tried again until it takes.
    ASSERT_TRUE(WaitFor([] { return host::PnpIdleNow(kModemInstance) == STATUS_SUCCESS; },
                        10 * sim::modem::Milliseconds(1000)));
    // An accepted idle request is not yet D3, so the power state is awaited on its own.
    ASSERT_TRUE(WaitFor([] { return Power() == PowerDeviceD3; }, 10 * sim::modem::Milliseconds(1000)));
}

DEVICE_POWER_STATE SystemRig::Power()
{
    return host::PnpQueryPowerState(kModemInstance);
}

std::vector<std::string> SystemRig::InterfacePaths()
{
    GUID guid = GUID_DEVINTERFACE_WWAN_MODEM;
    ULONG size = 0;
    EXPECT_EQ(CR_SUCCESS, CM_Get_Device_Interface_List_SizeA(&size, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT));
    std::vector<char> list(size);
    EXPECT_EQ(CR_SUCCESS,
              CM_Get_Device_Interface_ListA(&guid, nullptr, list.data(), size, CM_GET_DEVICE_INTERFACE_LIST_PRESENT));
    std::vector<std::string> paths;
    // The list holds strings ended by NUL and closed by an empty string; the walk stops there or
    // at the buffer's end.
    for (const char* p = list.data(); p < list.data() + list.size() && *p != 0; p += strlen(p) + 1)
        paths.emplace_back(p);
    return paths;
}

HANDLE SystemRig::OpenInterface(const std::string& path)
{
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

HANDLE SystemRig::OpenModemInterface()
{
    const std::vector<std::string> paths = InterfacePaths();
    EXPECT_EQ(1u, paths.size());
    return paths.size() == 1 ? OpenInterface(paths[0]) : INVALID_HANDLE_VALUE;
}

ULONG SystemRig::Send(HANDLE handle, ULONG code, ULONG inputLength, ULONG outputLength)
{
    // The input is filled with 'n'. `returned` starts at 99, so the check that it is 0 shows the
    // call wrote it.
    std::vector<char> input(inputLength, 'n'), output(outputLength);
    DWORD returned = 99;
    BOOL ok = DeviceIoControl(handle, code, input.data(), inputLength, output.data(), outputLength, &returned, nullptr);
    EXPECT_EQ(0u, returned);
    return ok ? DWORD(ERROR_SUCCESS) : GetLastError();
}

bool SystemRig::ReadyForHost()
{
    // Ready means the IPC state is ready, the CID thread exists and the bridge double is held
    // exactly once.
    return Device() != nullptr && GetIpcContext(Device())->State == IpcModemStateReady && Mbb()->CidThread != nullptr &&
           Bridge().Held() == 1;
}

bool SystemRig::WaitReadyForHost(LONGLONG limit)
{
    return WaitFor([this] { return ReadyForHost(); }, limit);
}

bool SystemRig::WaitFor(const std::function<bool()>& done, LONGLONG limit)
{
    // Polls in steps of 1 ms of host time until `limit`.
    return hosttest::WaitUntil(done, limit, sim::modem::Milliseconds(1));
}

} // namespace systemtest
