// The machine as Windows has it once the driver package is installed, for the simulator and the system
// tests alike: the registry seeded as the installation leaves it, the library's configuration files in
// the bridge host process's current directory, the filter's package beside the service's executable,
// the modem on the PCI bus with its driver, the bridge below it (hosting the library) and the platform's
// device-mode driver beside it; once the modem is ready, the operating system's MBIM host and its
// mobile-broadband edge above the miniport, and the service started by the service control manager,
// which installs the filter from its package. One start, one orderly stop.
//
// Once started, the OS side follows the modem device as Windows does: when the device goes (surprise
// removal, a reset's re-enumeration, a disable) the Mobile Broadband API's interface is removed and the
// filter detaches with the miniport edge; when a device is back at ready with the library open, the MBIM
// function is opened again, the edge comes back with the installed filter bound to it, and a new
// interface arrives. The interface shows the radio state the OS peer last heard of.
//
// Call from a registered thread at PASSIVE_LEVEL; the host must be started and stay up until the
// machine is gone. The host's clock decides whether the machine runs in virtual or real time.
#pragma once

#include <ntdef.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/machine/trace_watch.h"
#include "sim/modem/boot.h"

namespace sim::peers
{
class MbimHost;
class DeviceModePeer;
} // namespace sim::peers

namespace peers
{
class MbimHostClient;
class MiniportEdge;
class OsPeer;
} // namespace peers

namespace sim::machine
{

inline constexpr std::u16string_view kModemInstance = u"PCI\\VEN_14C3&DEV_4D75\\4&1f0a7c2e&0&00E8";
inline constexpr std::u16string_view kTaluvoService = u"Taluvo";
inline constexpr std::u16string_view kOstravelService = u"Ostravel";
inline constexpr std::u16string_view kQuenmarkService = u"Quenmark";
inline constexpr std::u16string_view kBrennickService = u"Brennick";
inline constexpr char kBrennickDirectory[] = "C:\\Program Files\\Brennick";
inline constexpr char16_t kBrennickImagePath[] = u"C:\\Program Files\\Brennick\\Brennick.exe";
inline constexpr char16_t kWarningProgramPath[] = u"C:\\Program Files\\Brennick\\Larkspen.exe";
inline constexpr char16_t kFilterPackagePath[] = u"C:\\Program Files\\Brennick\\QuenmarkFlz.flz";
inline constexpr char16_t kFilterControlDevice[] = u"\\\\.\\KvWwanFilter";
// The service's key in the kernel's view of the registry.
inline constexpr char16_t kServiceConfigKey[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\WwanUpdateConfig\\Brennick";
// The mobile-broadband interface the emulated Mobile Broadband API shows for the started modem.
inline constexpr char16_t kMbnInterface[] = u"{6A0C8E3B-14C3-4D75-8000-000000004D75}";
// The service's log, beside its executable.
inline constexpr char kServiceLogPath[] = "C:\\Program Files\\Brennick\\Brennick.log";

class Machine;

// How often `text` was traced after the line numbered `since`; the number of the last line traced so
// far (what a machine or a scenario counts from, so that lines of an earlier machine do not count).
size_t TracedSince(std::string_view text, ULONG64 since);
ULONG64 LastTraceSequence();

// Where a step of the start or the stop stands; the first failing step ends the start (the stop goes
// on whatever fails).
struct MachineStep {
    std::string name;
    bool passed = false;
    std::string why;      // when it failed
    LONGLONG elapsed = 0; // how long the step itself took (100 ns units), from the end of the one before
};

// The package's COM port driver on the COM children, and on the GNSS child the COM peer's reader in
// place of the system's location driver (the default of `MachineConfig::comPorts`).
void InstallPortDriver(Machine& machine, bool install);

struct MachineConfig {
    sim::modem::ModemConfig modem;
    sim::modem::BootScript script;
    // The COM functions the installation enables in the driver key (value names WWANFeature*).
    std::vector<std::u16string> comFeatures = {u"WWANFeatureAT", u"WWANFeatureGNSS"};
    ULONG cidBufferPortConfig = 0;
    // 4-byte values of the driver key over the installed defaults (what a tool configured earlier, such
    // as the RAM dump switch WWANCDConfig).
    std::vector<std::pair<std::u16string, ULONG>> driverKeyValues;
    // A flashing request waiting in the registry, as the flashing tool leaves it: on a boot-ROM boot the
    // device's start then reports ROM_READY and plugs the download child instead of going on.
    bool flashingRequested = false;
    // Installs the port driver on the COM children before the modem is plugged (by default the
    // package's own, on every child but the GNSS one, which gets a reader; empty: the children stay
    // without a driver).
    // Called again with `false` once the modem device is gone.
    std::function<void(Machine&, bool install)> comPorts = InstallPortDriver;
    // Told of each step of the start and the stop as it ends, and of the OS side following the modem
    // device (those are not kept in Steps()); the simulator's view. Called on the machine's threads.
    std::function<void(const MachineStep&)> onStep;
    // Told of the modem's board once built, before it powers on, and of the OS side's MBIM host before
    // it opens the function: where the simulator's view taps what crosses.
    std::function<void(sim::modem::BootBoard&)> onBoard;
    std::function<void(sim::peers::MbimHost&)> onOsSide;
    // Told of the operating system's mobile-broadband service and the miniport edge below the filter
    // once both exist, before the service's first request.
    std::function<void(::peers::OsPeer&, ::peers::MiniportEdge&)> onOsEdge;
    // Whether the Mobile Broadband API's interface follows the radio state the OS hears (the service then
    // turns each change into a radio wish for the filter); off, it keeps the state it was shown with.
    bool followRadio = true;
    // Asked while the start waits: true ends the start at the step under way (a Ctrl-C).
    std::function<bool()> interrupted;
};

// Pool an image still held after the stop, by tag.
struct MachineLeak {
    std::string image;
    std::string tag; // "contiguous memory" or the pool tag's text
    size_t count = 0;
    size_t bytes = 0;
};

class Machine
{
  public:
    explicit Machine(MachineConfig config = {});
    // Stops the machine if it still runs.
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Seeds the installation, plugs the modem and brings the package up: the modem ready, the bridge's
    // library open, the OS side attached, the service running with the filter installed from its
    // package and the filter's mode synchronised. Host time passes up to `limit` (100 ns units) for all
    // of it. False at the first step that failed (see Steps()).
    bool Start(LONGLONG limit);
    // The orderly stop, each part a step: the service stopped through the service control manager, the
    // OS side closes the MBIM function and lets go of the edge (the filter detaches), the modem device
    // removed (which unloads the images of its stack), the filter image unloaded, the device-mode driver
    // unplugged, the modem stopped. Idempotent.
    void Stop();

    const std::vector<MachineStep>& Steps() const { return steps_; }
    // The first failed step (null when none failed).
    const MachineStep* Failed() const;

    // Every loaded image's pool still held, by image and tag; call after the host's shutdown (or after
    // Stop for the package's images).
    static std::vector<MachineLeak> Leaks();

    sim::modem::BootBoard* Board() { return board_.get(); } // null before the plug and after the stop
    sim::peers::MbimHost* Host() { return host_.get(); }
    sim::peers::DeviceModePeer* DeviceMode() { return deviceMode_.get(); }
    ::peers::OsPeer* Os();
    // Null while the modem device is gone.
    ::peers::MiniportEdge* Edge() { return edge_.get(); }
    bool Running() const { return running_; }
    // How often the OS side attached to a started modem device (1 after the start), and whether the
    // Mobile Broadband API shows the device's interface now.
    ULONG OsAttachments() const { return attachments_.load(); }
    bool InterfaceShown() const { return mbnShown_.load(); }
    // The modem plugged into the bus again after it left it (surprise removal): the link back up,
    // powered anew, the device added; the add's status.
    NTSTATUS Replug();
    // Whether the machine's owner asked to stop (a Ctrl-C): long steps give up then.
    bool Interrupted() const { return config_.interrupted && config_.interrupted(); }

    // What the filter's control device says: its working mode (0 when it does not open or answer).
    static ULONG FilterWorkingMode();
    // The value of the service's filter key's subkey `name` (its default value), or -1 when missing.
    static LONGLONG ServiceSubkeyValue(std::u16string_view name);
    // The filter version the service recorded when it installed the filter (empty before).
    static std::string InstalledFilterVersion();
    // How many lines of the service's log hold `text`.
    static size_t ServiceLogged(std::string_view text);

  private:
    class OsSide;
    bool Step(const std::string& name, bool passed, const std::string& why);
    // Told but not kept: what happens on the follower's thread.
    bool Tell(const std::string& name, bool passed, const std::string& why);
    // The step's time so far, counted from here on for the next one.
    LONGLONG StepElapsed();
    bool WaitFor(const std::function<bool()>& done, LONGLONG limit);
    void Install();
    void PlaceFilterPackage();
    NTSTATUS PlugModem();
    // Opens the MBIM function and puts the edge above the miniport; `record` keeps the steps.
    bool AttachOsSide(LONGLONG limit, bool record);
    bool SynchroniseFilter(LONGLONG limit, bool record);
    void ShowInterface();
    void HideInterface();
    static void Follow(PVOID context);
    void FollowDevice();
    void StopFollowing();

    MachineConfig config_;
    std::vector<MachineStep> steps_;
    std::unique_ptr<sim::modem::BootBoard> board_;
    std::unique_ptr<sim::peers::DeviceModePeer> deviceMode_;
    std::unique_ptr<sim::peers::MbimHost> host_;
    std::unique_ptr<::peers::MbimHostClient> client_;
    std::unique_ptr<OsSide> os_;
    std::unique_ptr<::peers::MiniportEdge> edge_;
    ULONG64 traceStart_ = 0;    // the last trace line before the start
    ULONG64 firstRequests_ = 0; // the OS peer's first WWAN requests so far, one per attach
    bool running_ = false;
    bool stopping_ = false;
    // Where the step under way began: set as the start, the stop and each of the follower's moves begin,
    // so that time the machine spent idle between them counts for no step. The start's and the stop's
    // thread own it, the follower in between.
    LONGLONG stepSince_ = 0;
    std::atomic<bool> mbnShown_{false};
    std::atomic<ULONG> attachments_{0};
    PVOID follower_ = nullptr;
    std::atomic<bool> following_{false};
    std::atomic<bool> abandon_{false}; // the follower's waits give up: the stop is under way
    void* attachedDevice_ = nullptr;       // the bound device the OS side last attached to
    std::unique_ptr<TraceWatch> nextBoot_; // the boot and library session after the last attach
};

} // namespace sim::machine
