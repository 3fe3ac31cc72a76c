// Host-side control of the PnP and power manager, for tests and the simulator: devices appear on the
// bus and leave it, stacks start, stop, restart and are removed, the system sleeps and resumes. Each
// operation runs on the PnP manager's own thread, as on Windows; the call returns when it is done.
//
// Device stacks are composed from the registry, as an installation leaves it:
//   ...\Control\DeviceMatch\<hardware id, '\' written as '#'>
//       Service (REG_SZ), LowerFilters and UpperFilters (REG_MULTI_SZ), ClassGuid (REG_SZ, optional)
//   ...\Services\<name>   ImagePath (REG_SZ): the driver image
// The first hardware id with a match entry wins. When the device is added the PnP manager writes its
// instance key ...\Enum\<instance id> (HardwareID and CompatibleIDs as the bus reports them; once a
// driver matched, ClassGUID, Service, LowerFilters, UpperFilters, DeviceDesc, Driver) with the
// device key "Device Parameters" below it, and the driver key ...\Control\Class\<class guid>\NNNN
// (DeviceInstanceID, as the class installer of network devices leaves it).
//
// A match entry may name the class (ClassGuid) and the device's text (DeviceDesc). For the Ports class the
// PnP manager also plays the ports class installer at each add: a port whose "Device Parameters" hold a
// "PortName" "COMn" keeps it, one without gets the first name from COM3 up that is free in the "ComDB"
// bitmap (REG_BINARY, bit n-1 for COMn) under kComNameArbiterKey; the name is marked taken there and
// "FriendlyName" "<DeviceDesc> (COMn)" goes into the instance key. Names are never given back, so an
// instance keeps its name across re-plugs.
#pragma once

#include <wdm.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host
{

inline constexpr std::u16string_view kDeviceMatchKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceMatch";
inline constexpr std::u16string_view kEnumKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum";
inline constexpr std::u16string_view kClassKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class";

inline constexpr std::u16string_view kPortsClass = u"{4D36E978-E325-11CE-BFC1-08002BE10318}";
inline constexpr std::u16string_view kComNameArbiterKey =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\COM Name Arbiter";

// The match entry's key of a hardware id (where an installation writes what the stack is made of).
std::u16string PnpMatchKey(std::u16string_view hardwareId);
// Writes a match entry (what installing a driver package for the hardware id does).
NTSTATUS PnpInstallDriver(std::u16string_view hardwareId, std::u16string_view service,
                          const std::vector<std::u16string>& lowerFilters = {},
                          const std::vector<std::u16string>& upperFilters = {});

struct PnpBusDevice {
    std::u16string instanceId; // e.g. u"PCI\\VEN_1234&DEV_5678\\3&11583659&0&00"
    std::vector<std::u16string> hardwareIds;
    // The bus learns of the device's power: D0 before the drivers enter it, D3 after they left it;
    // `system` is the system state the change belongs to (PowerSystemWorking for idle and removal),
    // so a model can lose its state in a sleep as hardware does.
    std::function<void(DEVICE_POWER_STATE device, SYSTEM_POWER_STATE system)> powerChanged;
    // CM_RESOURCE_LIST images handed to the drivers at start: as the bus sees them, and translated.
    std::vector<UCHAR> rawResources{};
    std::vector<UCHAR> translatedResources{};
    // Answers a driver's interface query (the bus's IRP_MN_QUERY_INTERFACE); unset: not supported.
    std::function<NTSTATUS(const GUID& guid, USHORT size, USHORT version, PINTERFACE interface)> queryInterface{};
    // Answers device-control requests that reach the bottom of the stack (the bus's own device), on the
    // sender's thread; `buffer` holds the input and receives the output, as a buffered request's system
    // buffer does. Unset: STATUS_INVALID_DEVICE_REQUEST.
    std::function<NTSTATUS(ULONG code, void* buffer, size_t inputLength, size_t outputLength,
                           ULONG_PTR* information)>
        deviceControl{};
    // Answers writes that reach the bottom of the stack, on the sender's thread. STATUS_PENDING holds the
    // write until its sender cancels it (it then completes with STATUS_CANCELLED). Unset:
    // STATUS_INVALID_DEVICE_REQUEST.
    std::function<NTSTATUS(const void* data, size_t length, ULONG_PTR* information)> write{};
    // What SetupAPI reports as the device's compatible ids (SPDRP_COMPATIBLEIDS); no driver matches them.
    std::vector<std::u16string> compatibleIds{};
    // Whether the bus can signal wake from S0 idle; without it the framework refuses S0-idle settings
    // that ask for wake with STATUS_POWER_STATE_INVALID.
    bool wakeFromS0 = true;
};

enum class PnpState { NotStarted, Started, Stopped, Failed, Disabled, Removed };

// The device appears on the bus: its stack is built, its drivers loaded and started. Returns the start
// status: STATUS_OBJECT_NAME_COLLISION for an instance already present, STATUS_NOT_FOUND when no driver
// matches (the device then stays on the bus without drivers), or the status the stack failed with.
NTSTATUS PnpAddDevice(const PnpBusDevice& device);
// The bus asks for the device to be enumerated again (re-enumerate-self, a reset): queued to a PnP
// manager thread, never run inline, where the device is surprise-removed and added again with the same
// description. STATUS_NO_SUCH_DEVICE when the instance is not on the bus.
NTSTATUS PnpRequestReenumeration(std::u16string_view instanceId);
// Query-stop then stop (rebalance); the query may be vetoed by a driver (its status is returned).
NTSTATUS PnpStopDevice(std::u16string_view instanceId);
// Starts a stopped or failed stack again.
NTSTATUS PnpStartDevice(std::u16string_view instanceId);
// Query-remove then remove; the device leaves the bus.
NTSTATUS PnpRemoveDevice(std::u16string_view instanceId);
// The device vanished from the bus: surprise removal, then removal.
NTSTATUS PnpSurpriseRemoveDevice(std::u16string_view instanceId);
// Removes, or adds and starts again, the function stacks of every device with the hardware id; the
// devices stay on the bus.
NTSTATUS PnpDisable(std::u16string_view hardwareId);
NTSTATUS PnpEnable(std::u16string_view hardwareId);
PnpState PnpQueryState(std::u16string_view instanceId);
// Per-instance forms of PnpDisable and PnpEnable (SetupAPI's property change); STATUS_NO_SUCH_DEVICE
// when the instance is not on the bus. Enabling a device without a matching driver leaves it not
// started.
NTSTATUS PnpDisableInstance(std::u16string_view instanceId);
NTSTATUS PnpEnableInstance(std::u16string_view instanceId);
// The devices on the bus (whatever their state), in the order they arrived.
struct PnpDeviceView {
    std::u16string instanceId;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string classGuid; // from the instance key; empty when no driver was ever matched
    PnpState state;
    std::u16string parentInstanceId; // a bus driver's child: its parent's instance; empty otherwise
};
std::vector<PnpDeviceView> PnpDevices();
// A re-enumeration from the root: every device on the bus that is not started (and not disabled) is
// matched again, and added and started when a driver matches now.
NTSTATUS PnpRescan();
// The resources the bus assigned to the device (a CM_RESOURCE_LIST image; empty when none or when the
// instance is not on the bus).
std::vector<UCHAR> PnpBusResources(std::u16string_view instanceId);
// The driver key of a device on the bus (empty when there is none): where its configuration lives.
std::u16string PnpDriverKey(std::u16string_view instanceId);
DEVICE_POWER_STATE PnpQueryPowerState(std::u16string_view instanceId);

// The S0-idle settings the function driver last handed to the framework, and how often it did.
struct PnpIdleSettings {
    bool enabled = false;
    ULONG timeoutMs = 0;
    bool canWake = false;
    ULONG assignments = 0;
};
PnpIdleSettings PnpQueryIdleSettings(std::u16string_view instanceId);
// The Sx wake settings the framework holds for the device from its function driver's last assignment,
// and how often it assigned them (all zero until it did). The device state is as the driver gave it
// (PowerDeviceMaximum: the deepest state the device can wake from).
struct PnpSxWakeSettings {
    DEVICE_POWER_STATE dxState = PowerDeviceUnspecified;
    bool userControl = false;        // the user may turn wake on or off
    bool enabled = false;            // armed for wake when the system sleeps
    bool armIfChildrenArmed = false; // armed only when a child is
    bool indicateChildWake = false;  // a wake of the device is passed on to its armed children
    ULONG assignments = 0;
};
PnpSxWakeSettings PnpQuerySxWakeSettings(std::u16string_view instanceId);
// The power capabilities the function driver last reported: the device state for each system state
// (PowerDeviceUnspecified until reported), and the deepest wake states.
struct PnpPowerCapabilities {
    std::array<DEVICE_POWER_STATE, PowerSystemMaximum> deviceState{};
    DEVICE_POWER_STATE deviceWake = PowerDeviceUnspecified;
    SYSTEM_POWER_STATE systemWake = PowerSystemUnspecified;
};
PnpPowerCapabilities PnpQueryPowerCapabilities(std::u16string_view instanceId);
// The PnP capabilities the device's drivers set: each flag as the last driver that set it left it
// (nullopt: none did, the bus's answer stands), and the address and UI number (0xFFFFFFFF: none set).
struct PnpCapabilities {
    std::optional<bool> ejectSupported;
    std::optional<bool> removable;
    std::optional<bool> surpriseRemovalOk;
    ULONG address = 0xFFFFFFFF;
    ULONG uiNumber = 0xFFFFFFFF;
};
PnpCapabilities PnpQueryPnpCapabilities(std::u16string_view instanceId);
// How often a driver told the PnP manager that the device's state changed (IoInvalidateDeviceState).
ULONG PnpDeviceStateInvalidations(std::u16string_view instanceId);

// Lets the idle time-out of a device pass at once (as if its timer fired); nothing happens while the
// device holds power references or has no idle policy.
NTSTATUS PnpIdleNow(std::u16string_view instanceId);
// System sleep (PowerSystemSleeping1..3 or PowerSystemHibernate) and resume, for every started stack.
NTSTATUS PnpSystemSleep(SYSTEM_POWER_STATE state);
NTSTATUS PnpSystemResume();
// The system shuts down (PowerActionShutdown, PowerActionShutdownReset or PowerActionShutdownOff): every
// started stack leaves D0 for good with that action under way and releases its hardware; the devices stay
// on the bus, stopped.
NTSTATUS PnpSystemShutdown(POWER_ACTION action);
// The device signals wake while idle in Dx: the armed function driver sees the wake, and the stack
// returns to D0.
NTSTATUS PnpSignalWake(std::u16string_view instanceId);
// Changes a power setting; every callback registered for it is called with the new value, on the
// calling thread, before this returns.
void PnpSetPowerSetting(const GUID& setting, const void* value, ULONG length);

} // namespace host
