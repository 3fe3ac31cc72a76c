#include "machine.h"

#include <windows.h>

#include <host/files.h>
#include <host/host.h>
#include <host/image.h>
#include <host/io.h>
#include <host/loader.h>
#include <host/mbb.h>
#include <host/mbn.h>
#include <host/ndis.h>
#include <host/pnp.h>
#include <host/pool.h>
#include <host/registry.h>
#include <host/services.h>
#include <host/trace.h>
#include <host/umdf.h>
#include <host/utf.h>
#include <ndiswwan.h>

#include <cstring>
#include <mutex>
#include <utility>
#include <filesystem>
#include <fstream>

#include "mbim_host_client.h"
#include "miniport_edge.h"
#include "os_peer.h"
#include "sim/install/ostravel_install.h"
#include "sim/install/vandrel_install.h"
#include "sim/pci/pnp.h"
#include "sim/peers/com_peer.h"
#include "sim/peers/com_pty.h"
#include "sim/peers/device_mode_peer.h"
#include "sim/peers/mbim_host.h"
#include "sim/peers/raw_pty.h"
#include "system_tools.h"

namespace sim::machine
{
namespace
{

constexpr LONGLONG kMillisecond = 10'000;
constexpr LONGLONG kSecond = 1000 * kMillisecond;
// How long the OS side waits for a device a re-enumeration replaced to go.
constexpr LONGLONG kOldDeviceGrace = 5 * kSecond;
// The filter's request for its working mode (its control device's code).
constexpr ULONG kGetWorkingMode = CTL_CODE(FILE_DEVICE_PHYSICAL_NETCARD, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
// The operating system's first WWAN request, which lets the filter's mode synchronisation begin.
constexpr ULONG64 kFirstOidRequest = 0x5EED0001;

// The installation's class key for the modem (the Enum entry's "Driver" names it).
constexpr std::u16string_view kDriverKeyName = u"{4d36e972-e325-11ce-bfc1-08002be10318}\\0007";

// The 4-byte values of the modem's driver key with the defaults the installation gives them.
constexpr std::pair<std::u16string_view, ULONG> kDriverKeyDefaults[] = {
    {u"_RxPerfOn", 0},
    {u"WWANCDConfig", 0},
    {u"WWANMiniConfig", 0},
    {u"WWANAerDisableUR", 0},
    {u"WwanMbimVersionDowngrade", 0},
    {u"WWANCIDBufferTRACE", 0},
    {u"*WakeOnMagicPacket", 1},
    {u"*ModernStandyWoLMagicPacket", 0},
    {u"*DeviceSleepOnDisconnect", 1},
};
// The names device add chooses between by WWANFlexRat (1: 4G, 2: 5G).
constexpr std::u16string_view kFriendlyName4G = u"Cellular Modem (4G)";
constexpr std::u16string_view kFriendlyName5G = u"Cellular Modem (5G)";
constexpr ULONG kFlexRat5G = 2;
constexpr std::u16string_view kFlashParametersKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\WWAN Firmware Flash Service\\Parameters";
// Where the flashing tool asks the driver for the download stage.
constexpr std::u16string_view kFlashRequestKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Taluvo(X5)\\FwFlashService";

// The library's configuration as the package ships it.
constexpr char kApnConfiguration[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<Configuration><APNDB_Global Low=\"\" High=\"\" MccMnc=\"310260\">"
    "<ConnectionInfoHome IPType=\"IPV4\" Source=\"User\" AccessString=\"internet\" UserName=\"\" Password=\"\" "
    "Compression=\"True\" Auth=\"CHAP\"></ConnectionInfoHome>"
    "</APNDB_Global></Configuration>\n";
constexpr char kRegionTable[] = "<?xml version=\"1.0\"?>\n"
                                "<RegionMappingTable>\n"
                                "<Region mcc=\"302\" Country=\"CA\" Regulatory=\"ISED\"/>\n"
                                "<Region mcc=\"310\" Country=\"US\" Regulatory=\"FCC\"/>\n"
                                "<Region mcc=\"262\" Country=\"DE\" Regulatory=\"CE\"/>\n"
                                "</RegionMappingTable>\n";

// Writes `bytes` to the sandbox file behind the Windows path; false when it cannot.
bool WriteHostFile(std::u16string_view path, const std::string& bytes)
{
    host::FilesResolved file;
    if (host::FilesResolve(path, &file) != ERROR_SUCCESS)
        return false;
    std::error_code error;
    std::filesystem::create_directories(file.disk.parent_path(), error);
    std::ofstream out(file.disk, std::ios::binary | std::ios::trunc);
    out << bytes;
    return out.good();
}

bool CopyToHostFile(std::u16string_view path, const std::filesystem::path& source)
{
    std::ifstream in(source, std::ios::binary);
    if (!in)
        return false;
    return WriteHostFile(path, std::string(std::istreambuf_iterator<char>(in), {}));
}

std::u16string Wide(const std::string& text)
{
    return host::utf::ToUtf16(text);
}

bool ServiceRunning()
{
    std::vector<SERVICE_STATUS> history = host::ServiceStatusHistory(kBrennickService);
    return !history.empty() && history.back().dwCurrentState == SERVICE_RUNNING;
}

MBN_RADIO MbnRadio(WWAN_RADIO radio)
{
    return radio == WwanRadioOn ? MBN_RADIO_ON : MBN_RADIO_OFF;
}

} // namespace

// The operating system's service above the filter, keeping the radio state of the last
// NDIS_STATUS_WWAN_RADIO_STATE that reached it (both on until it hears otherwise): what the Mobile
// Broadband API shows.
class Machine::OsSide : public ::peers::OsPeer
{
  public:
    void Status(const NDIS_STATUS_INDICATION& indication) override
    {
        OsPeer::Status(indication);
        NDIS_WWAN_RADIO_STATE record;
        if (indication.StatusCode != NDIS_STATUS_WWAN_RADIO_STATE || indication.StatusBuffer == nullptr ||
            indication.StatusBufferSize < sizeof(record))
            return;
        memcpy(&record, indication.StatusBuffer, sizeof(record));
        if (record.uStatus != WWAN_STATUS_SUCCESS)
            return;
        std::lock_guard<std::mutex> guard(radioLock_);
        last_ = {MbnRadio(record.RadioState.SwRadioState), MbnRadio(record.RadioState.HwRadioState)};
        heard_.push_back(last_);
    }
    struct Radio {
        MBN_RADIO software = MBN_RADIO_ON;
        MBN_RADIO hardware = MBN_RADIO_ON;
    };
    Radio LastRadio()
    {
        std::lock_guard<std::mutex> guard(radioLock_);
        return last_;
    }
    // The states heard since the last call, in order: each one is news for the interface.
    std::vector<Radio> TakeHeard()
    {
        std::lock_guard<std::mutex> guard(radioLock_);
        return std::exchange(heard_, {});
    }

  private:
    std::mutex radioLock_;
    Radio last_;
    std::vector<Radio> heard_;
};

size_t TracedSince(std::string_view text, ULONG64 since)
{
    size_t count = 0;
    for (const host::TraceLine& line : host::TraceFind(text))
        count += line.sequence > since ? 1 : 0;
    return count;
}

ULONG64 LastTraceSequence()
{
    std::vector<host::TraceLine> lines = host::TraceSnapshot();
    ULONG64 last = 0;
    for (const host::TraceLine& line : lines)
        last = std::max(last, line.sequence);
    return last;
}

Machine::Machine(MachineConfig config) : config_(std::move(config)) {}

::peers::OsPeer* Machine::Os()
{
    return os_.get();
}

Machine::~Machine()
{
    Stop();
}

LONGLONG Machine::StepElapsed()
{
    const LONGLONG now = host::ClockNow();
    return now - std::exchange(stepSince_, now);
}

bool Machine::Step(const std::string& name, bool passed, const std::string& why)
{
    const bool interrupted = !passed && !stopping_ && Interrupted();
    const std::string failure = passed ? std::string() : interrupted ? "interrupted" : why;
    steps_.push_back({name, passed, failure, StepElapsed()});
    if (config_.onStep)
        config_.onStep(steps_.back());
    return passed;
}

bool Machine::Tell(const std::string& name, bool passed, const std::string& why)
{
    if (config_.onStep)
        config_.onStep({name, passed, passed ? std::string() : why, StepElapsed()});
    return passed;
}

const MachineStep* Machine::Failed() const
{
    for (const MachineStep& step : steps_)
        if (!step.passed)
            return &step;
    return nullptr;
}

bool Machine::WaitFor(const std::function<bool()>& done, LONGLONG limit)
{
    LARGE_INTEGER step;
    step.QuadPart = -10 * kMillisecond;
    const LONGLONG end = host::ClockNow() + limit;
    while (!done()) {
        if (host::ClockNow() >= end || Interrupted() || abandon_.load())
            return false;
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    return true;
}

void InstallPortDriver(Machine&, bool install)
{
    if (!install)
        return;
    sim::install::InstallVandrel();
    // The package leaves the GNSS child to the system's location driver; the COM peer's reader stands in
    // for it, idling the child while nothing is read, so that the modem can idle too.
    sim::peers::ComPeer reader({std::u16string(sim::peers::kGnssHardwareId)});
    reader.Set(sim::peers::kGnssHardwareId, {.readerMode = true, .idles = true});
}

// The registry, the files and the services as the package's installation leaves them.

void Machine::Install()
{
    const std::u16string services = std::u16string(host::kServicesKey) + u"\\";
    host::RegistrySetString(services + std::u16string(kTaluvoService), u"ImagePath", Wide(WWAN_MACHINE_TALUVO_IMAGE));
    host::RegistrySetString(services + std::u16string(kQuenmarkService), u"ImagePath",
                            Wide(WWAN_MACHINE_QUENMARK_IMAGE));
    sim::install::RegisterOstravel(WWAN_MACHINE_OSTRAVEL_IMAGE);
    sim::install::PlaceBridgeLibrary(WWAN_MACHINE_SORVANTA_IMAGE);

    // The modem's driver key as the installation writes it: the values the miniport reads there, each
    // present with its installed default (the dump switches only rewrite a value that exists), and its
    // COM functions.
    const std::u16string instance = std::u16string(host::kEnumKey) + u"\\" + std::u16string(kModemInstance);
    host::RegistrySetString(instance, u"Driver", kDriverKeyName);
    const std::u16string driverKey = std::u16string(host::kClassKey) + u"\\" + std::u16string(kDriverKeyName);
    for (const auto& [name, value] : kDriverKeyDefaults)
        host::RegistrySetDword(driverKey, name, value);
    host::RegistrySetString(driverKey, u"WWAN4GFriendlyName", kFriendlyName4G);
    host::RegistrySetString(driverKey, u"WWAN5GFriendlyName", kFriendlyName5G);
    for (const std::u16string& feature : config_.comFeatures)
        host::RegistrySetDword(driverKey, feature, 1);
    host::RegistrySetDword(driverKey, u"WWANCIDBufferPortConfig", config_.cidBufferPortConfig);
    for (const auto& [name, value] : config_.driverKeyValues)
        host::RegistrySetDword(driverKey, name, value);
    // The firmware flash service's parameters: the radio technology that picks the device's name.
    host::RegistrySetDword(kFlashParametersKey, u"WWANFlexRat", kFlexRat5G);
    if (config_.flashingRequested)
        host::RegistrySetDword(kFlashRequestKey, u"FlashingStatus", 1);

    // The library's files where it opens them by bare name: the bridge host process's current directory.
    const std::u16string hostDirectory =
        std::u16string(host::umdf::kHostImagePath.substr(0, host::umdf::kHostImagePath.rfind(u'\\'))) + u"\\";
    WriteHostFile(hostDirectory + u"sorvanta_global_configuration.xml", kApnConfiguration);
    WriteHostFile(hostDirectory + u"RegionMappingTable.xml", kRegionTable);

    // The service, its key, the system tools it runs and the warning program beside it.
    CreateDirectoryA("C:\\Program Files", nullptr);
    CreateDirectoryA(kBrennickDirectory, nullptr);
    host::ServiceConfig service;
    service.imagePath = kBrennickImagePath;
    service.library = WWAN_MACHINE_BRENNICK_IMAGE;
    host::ServiceRegister(kBrennickService, service);
    host::RegistryCreateKey(kServiceConfigKey);
    ::peers::tools::InstallSystemTools(std::u16string(kQuenmarkService));
    ::peers::tools::InstallWarningProgram(kWarningProgramPath);
    PlaceFilterPackage();
}

void Machine::PlaceFilterPackage()
{
    CopyToHostFile(kFilterPackagePath, WWAN_MACHINE_FILTER_PACKAGE);
}

bool Machine::Start(LONGLONG limit)
{
    if (running_)
        return Failed() == nullptr;
    running_ = true;
    stepSince_ = host::ClockNow();
    traceStart_ = LastTraceSequence();
    const LONGLONG end = host::ClockNow() + limit;
    auto left = [end] { return std::max<LONGLONG>(end - host::ClockNow(), 0); };

    if (!Step("install", !host::FilesSandbox().empty(), "no file sandbox for the host"))
        return false;
    Install();
    if (config_.comPorts)
        config_.comPorts(*this, true);

    deviceMode_ = std::make_unique<sim::peers::DeviceModePeer>(WWAN_MACHINE_DEVICE_MODE_PEER_IMAGE);
    if (!Step("device-mode driver", deviceMode_->Plug() == STATUS_SUCCESS, "its device did not start"))
        return false;

    board_ = std::make_unique<sim::modem::BootBoard>(config_.modem, config_.script);
    if (config_.onBoard)
        config_.onBoard(*board_);
    board_->boot.PowerOn();
    const std::vector<std::u16string> ids = sim::pci::HardwareIds(board_->board.function.Config());
    host::umdf::InstallLowerFilter(ids.back(), kTaluvoService, kOstravelService);
    NTSTATUS added = PlugModem();
    if (!Step("modem device started", added == STATUS_SUCCESS &&
                                          host::PnpQueryState(kModemInstance) == host::PnpState::Started,
              "the device add gave " + std::to_string(added)))
        return false;

    // Only this machine's lines count (an earlier machine of the process left its own).
    const ULONG64 since = traceStart_;
    if (!Step("modem ready", WaitFor([since] { return TracedSince("report MDM_READY", since) > 0; }, left()),
              "no MDM_READY"))
        return false;
    if (!Step("library open", WaitFor([since] { return TracedSince("library open: session", since) > 0; }, left()),
              "the bridge did not open the library"))
        return false;
    host_ = std::make_unique<sim::peers::MbimHost>(std::u16string(kModemInstance));
    if (config_.onOsSide)
        config_.onOsSide(*host_);
    client_ = std::make_unique<::peers::MbimHostClient>(*host_);
    os_ = std::make_unique<OsSide>();
    if (!AttachOsSide(left(), true))
        return false;

    if (!Step("service running",
              host::ServiceStart(kBrennickService) == ERROR_SUCCESS && WaitFor(ServiceRunning, left()),
              "the service control manager did not see it run"))
        return false;
    // The started modem shows as a mobile-broadband interface; the service installs the filter then.
    ShowInterface();
    if (!Step("filter installed from its package",
              WaitFor([this] { return host::ndis::BindState(edge_->Edge()) != host::ndis::ModuleState::None; },
                      left()),
              "the filter never bound above the miniport"))
        return false;
    if (!SynchroniseFilter(left(), true))
        return false;
    following_ = true;
    if (sim::peers::StartChannelThread(Follow, this, &follower_) != STATUS_SUCCESS)
        following_ = false;
    return true;
}

NTSTATUS Machine::PlugModem()
{
    return host::PnpAddDevice(sim::pci::PnpDevice(board_->board.function, std::u16string(kModemInstance)));
}

NTSTATUS Machine::Replug()
{
    if (board_ == nullptr || host::PnpQueryState(kModemInstance) != host::PnpState::Removed)
        return STATUS_INVALID_DEVICE_STATE;
    board_->board.modem.SetLinkDown(false);
    board_->boot.PowerOn();
    return PlugModem();
}

// The class extension's side: the MBIM host opens the function, and the mobile-broadband miniport edge
// (one more client of that host) comes up with the operating system's service above it and the filter,
// when it is installed, bound to it as NDIS binds it to every new miniport.
bool Machine::AttachOsSide(LONGLONG limit, bool record)
{
    auto step = [this, record](const std::string& name, bool passed, const std::string& why) {
        return record ? Step(name, passed, why) : Tell(name, passed, why);
    };
    // The library reads the copy of the OPEN once its session is open; commands follow it.
    const ULONG64 since = LastTraceSequence();
    // A later boot and library session are another device's (or the same one's after a reset).
    nextBoot_ = std::make_unique<TraceWatch>(std::vector<std::string>{"report MDM_READY", "library open: session"});
    NTSTATUS attached = host_->Attach();
    attachedDevice_ = host::MbbFindDevice(kModemInstance);
    if (!step("MBIM function open", attached == STATUS_SUCCESS, "the OPEN gave " + std::to_string(attached)))
        return false;
    if (!step("library took the OPEN",
              WaitFor([since] { return TracedSince("host OPEN read", since) > 0; }, limit),
              "the library never read the OPEN's copy"))
        return false;
    edge_ = std::make_unique<::peers::MiniportEdge>(client_.get(), os_.get());
    // What the OS asks first, so that the filter synchronises its mode with the modem's.
    ::peers::MiniportEdge::Rule caps;
    caps.bytes = 16;
    edge_->Script(OID_WWAN_DEVICE_CAPS, caps);
    // The OS's connect reaches the modem as the MBIM CONNECT once the filter lets it pass.
    ::peers::MiniportEdge::Rule connect;
    connect.kind = ::peers::MiniportEdge::Rule::MbimConnect;
    edge_->Script(OID_WWAN_CONNECT, connect);
    os_->Attach(edge_->Edge());
    if (config_.onOsEdge)
        config_.onOsEdge(*os_, *edge_);
    if (host::DriverFind(kQuenmarkService) != nullptr)
        host::ndis::BindAttach(edge_->Edge(), kQuenmarkService);
    attachments_++;
    return true;
}

// The operating system's first WWAN request lets the filter synchronise its mode with the modem's.
bool Machine::SynchroniseFilter(LONGLONG limit, bool record)
{
    const ULONG64 request = kFirstOidRequest + firstRequests_++;
    os_->Query(OID_WWAN_DEVICE_CAPS, 64, request);
    const bool settled =
        WaitFor([this, request] { return os_->CompletionOf(request).has_value() && FilterWorkingMode() != 0; }, limit);
    const char* name = "filter mode synchronised";
    const char* why = "the filter's working mode never settled";
    return record ? Step(name, settled, why) : Tell(name, settled, why);
}

void Machine::ShowInterface()
{
    const OsSide::Radio radio = os_->LastRadio();
    host::MbnAddInterface(kMbnInterface, radio.software, radio.hardware);
    mbnShown_ = true;
}

void Machine::HideInterface()
{
    if (mbnShown_.exchange(false))
        host::MbnRemoveInterface(kMbnInterface);
}

void Machine::Follow(PVOID context)
{
    static_cast<Machine*>(context)->FollowDevice();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// The OS side's watch over the modem device, until the stop: the device's going is seen by the MBIM
// host (its function closes under it), its return by the class extension binding a new device that
// the modem and the bridge have brought to ready since.
void Machine::FollowDevice()
{
    LARGE_INTEGER poll;
    poll.QuadPart = -20 * kMillisecond;
    bool attached = true;
    LONGLONG replacedAt = 0;
    while (following_.load()) {
        // A reset's re-enumeration adds the new device before the old one is cleaned up. The old one's
        // removal fails what the host still has outstanding on it, as the OS sees it: the host waits
        // for that, bounded, before it lets go itself (which would cancel them).
        const bool replaced = attached && host::MbbFindDevice(kModemInstance) != attachedDevice_;
        if (!replaced)
            replacedAt = 0;
        else if (replacedAt == 0)
            replacedAt = host::ClockNow();
        if (attached &&
            (!host_->IsOpen() || (replaced && host::ClockNow() - replacedAt >= kOldDeviceGrace))) {
            stepSince_ = host::ClockNow();
            attached = false;
            host_->Detach();
            HideInterface();
            os_->Attach(nullptr);
            edge_.reset();
            Tell("modem device gone: interface removed, filter detached", true, {});
        } else if (!attached && host::MbbFindDevice(kModemInstance) != nullptr && nextBoot_->Seen(0) &&
                   nextBoot_->Seen(1)) {
            stepSince_ = host::ClockNow();
            if (AttachOsSide(30 * kSecond, false)) {
                attached = true;
                if (host::DriverFind(kQuenmarkService) != nullptr)
                    SynchroniseFilter(30 * kSecond, false);
                os_->TakeHeard();
                ShowInterface();
                Tell("modem device back: interface arrived", true, {});
            } else {
                // Whatever failed, the next try starts from a detached host.
                os_->Attach(nullptr);
                edge_.reset();
                host_->Detach();
            }
        } else if (attached) {
            for (const OsSide::Radio& radio : os_->TakeHeard())
                if (config_.followRadio)
                    host::MbnSetRadioState(kMbnInterface, radio.software, radio.hardware);
        }
        KeDelayExecutionThread(KernelMode, FALSE, &poll);
    }
}

void Machine::StopFollowing()
{
    if (follower_ == nullptr)
        return;
    following_ = false;
    abandon_ = true;
    sim::peers::JoinChannelThread(&follower_);
    abandon_ = false;
}

void Machine::Stop()
{
    if (!running_)
        return;
    running_ = false;
    stopping_ = true;
    StopFollowing();
    stepSince_ = host::ClockNow();
    if (host::ServiceProcess(kBrennickService) != nullptr && !host::ServiceWaitEnded(kBrennickService, 0))
        Step("service stopped",
             host::ServiceControl(kBrennickService, SERVICE_CONTROL_STOP) == ERROR_SUCCESS &&
                 host::ServiceWaitEnded(kBrennickService, 60'000),
             "the service did not stop on its control");
    HideInterface();
    ::peers::tools::WarningProgramRelease();

    // The OS side closes the MBIM function and lets go of the edge, which detaches the filter.
    if (host_ != nullptr && host_->IsOpen())
        Step("MBIM function closed", host_->Close() == STATUS_SUCCESS, "the CLOSE failed");
    if (edge_ != nullptr) {
        os_->Attach(nullptr);
        edge_.reset();
        Step("filter detached", host::DriverFind(kQuenmarkService) == nullptr || FilterWorkingMode() == 0,
             "the filter's control device still answers");
    }
    os_.reset();
    client_.reset();
    host_.reset();

    if (host::PnpQueryState(kModemInstance) != host::PnpState::Removed && board_ != nullptr) {
        NTSTATUS removed = host::PnpRemoveDevice(kModemInstance);
        host::Quiesce();
        Step("modem device removed", removed == STATUS_SUCCESS && host::DriverFind(kTaluvoService) == nullptr,
             "the removal gave " + std::to_string(removed));
    }
    if (config_.comPorts)
        config_.comPorts(*this, false);
    // The images unload with their checks: what they still hold is a verifier report.
    if (host::DriverFind(kQuenmarkService) != nullptr)
        Step("filter image unloaded", host::DriverUnload(kQuenmarkService) == 0, "its unload checks reported");
    if (deviceMode_ != nullptr && host::PnpQueryState(deviceMode_->Instance()) != host::PnpState::Removed)
        Step("device-mode driver removed", deviceMode_->Unplug() == STATUS_SUCCESS, "its removal failed");
    deviceMode_.reset();
    if (board_ != nullptr)
        board_->board.modem.Stop();
    board_.reset();
    nextBoot_.reset();
    host::Quiesce();
}

std::vector<MachineLeak> Machine::Leaks()
{
    std::vector<MachineLeak> leaks;
    for (host::Image* image : host::ImageList())
        for (const host::PoolLeak& leak : host::PoolLeaks(image))
            leaks.push_back({host::ImageName(image),
                             leak.contiguous ? "contiguous memory" : "tag '" + host::PoolTagText(leak.tag) + "'",
                             static_cast<size_t>(leak.count), static_cast<size_t>(leak.bytes)});
    return leaks;
}

ULONG Machine::FilterWorkingMode()
{
    HANDLE device = nullptr;
    if (host::IoOpen(kFilterControlDevice, &device) != STATUS_SUCCESS)
        return 0;
    ULONG mode = 0;
    ULONG_PTR written = 0;
    NTSTATUS status = host::IoDeviceControl(device, kGetWorkingMode, nullptr, 0, &mode, sizeof(mode), &written);
    host::IoClose(device);
    return NT_SUCCESS(status) && written == sizeof(mode) ? mode : 0;
}

LONGLONG Machine::ServiceSubkeyValue(std::u16string_view name)
{
    std::optional<host::RegistryValue> value =
        host::RegistryGetValue(std::u16string(kServiceConfigKey) + u"\\" + std::u16string(name), u"");
    if (!value.has_value() || value->data.size() != sizeof(ULONG))
        return -1;
    ULONG number = 0;
    memcpy(&number, value->data.data(), sizeof(number));
    return number;
}

size_t Machine::ServiceLogged(std::string_view text)
{
    host::FilesResolved file;
    if (host::FilesResolve(Wide(kServiceLogPath), &file) != ERROR_SUCCESS)
        return 0;
    std::ifstream in(file.disk);
    size_t count = 0;
    for (std::string line; std::getline(in, line);)
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

std::string Machine::InstalledFilterVersion()
{
    std::optional<host::RegistryValue> value = host::RegistryGetValue(kServiceConfigKey, u"QuenmarkVersion");
    if (!value.has_value() || value->type != REG_SZ)
        return {};
    std::u16string text(value->data.size() / sizeof(char16_t), u'\0');
    memcpy(text.data(), value->data.data(), text.size() * sizeof(char16_t));
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    return host::utf::ToUtf8(text);
}

} // namespace sim::machine
