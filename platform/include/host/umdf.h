// The user-mode driver framework's host. A user-mode driver in a device stack runs in a driver host
// process of its own, one per stack: an emulated process (its own id, image path and current directory)
// whose threads run the driver's framework callbacks. The kernel stack holds a stand-in device where
// the driver sits; the stand-in hands every request that reaches it to the host process, where the
// framework presents it to the driver as a WDFREQUEST on one of the host's threads, and carries the
// completion back to the sender's request (status, information, output bytes). A cancel of the sender's
// request cancels the request in the host (the driver's cancel routine runs there). The driver's PnP and
// power callbacks run on host threads, in the stack's order. The host process is a user-mode driver
// host (Process::userModeDriverHost): its threads, and the threads they start, run at PASSIVE_LEVEL only,
// and a raise there is the verifier's Check::UserModeIrqlRaised. Handing a completion back to the
// sender's request is the stand-in's kernel-side work, out of that context. A request whose sender only
// waits for it (a synchronous send without a time-out, reaching the stand-in on the sender's thread at
// PASSIVE_LEVEL) runs on that thread, which is a thread of the host process for the call; the host's own
// threads come from a pool shared by every host process and go back to it when their host ends.
//
// An installation, as the host setup of tests and the simulator writes it (InstallLowerFilter):
//   ...\Control\DeviceMatch\<hardware id>   LowerFilters: kStandInService; UserModeLowerFilter (REG_SZ):
//                                            the user-mode driver's service
// or, for a user-mode function driver (InstallFunctionDriver): Service: kStandInService;
// UserModeFunction (REG_SZ): the user-mode driver's service.
//   ...\Services\<service>                  ImagePath: the driver image (a shared object on disk)
// The driver image exports DriverEntry and may export an import table (UserDriverImports below): before
// DriverEntry the host loads each library it names from kDriverDirectory into the host process (attached
// as at process start) and binds each export by name. A library that is missing fails the load with
// STATUS_DLL_NOT_FOUND (0xC0000135), an export that is missing with STATUS_ENTRYPOINT_NOT_FOUND
// (0xC0000139): the stand-in's device add fails and the stack does not start. Removal unloads the driver
// (its unload, then the image's checks) and then frees the libraries (DLL_PROCESS_DETACH).
//
// When the host process ends (HostProcessEnd: a test ends it, a fault campaign crashes it), every request
// it holds completes with STATUS_HOST_PROCESS_GONE_HELD and every later request to the stand-in fails
// with STATUS_HOST_PROCESS_GONE; the driver gets no further callbacks, and the device's removal frees
// what the framework still holds for it.
//
// One driver image is loaded once per host (the loader's driver objects are per service), so two stacks
// with the same user-mode driver share its driver object.
#pragma once

#include <ntdef.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#define STATUS_HOST_PROCESS_GONE_HELD ((NTSTATUS)0xC0000037L)
#define STATUS_HOST_PROCESS_GONE ((NTSTATUS)0xC0000450L)
#ifndef STATUS_DLL_NOT_FOUND
#define STATUS_DLL_NOT_FOUND ((NTSTATUS)0xC0000135L)
#endif
#ifndef STATUS_ENTRYPOINT_NOT_FOUND
#define STATUS_ENTRYPOINT_NOT_FOUND ((NTSTATUS)0xC0000139L)
#endif

// The import table a user-mode driver image exports under this name.
#define USER_DRIVER_IMPORTS_SYMBOL "UserDriverImportTable"

struct UserDriverImportedLibrary {
    const char16_t* library;  // file name, found in the host's driver directory
    const char* const* names; // exports bound by name
    void** slots;             // receive the exports' addresses, in the order of `names`
    size_t count;
};

struct UserDriverImports {
    const UserDriverImportedLibrary* libraries;
    size_t count;
};

namespace host
{
struct Process;

namespace umdf
{

inline constexpr std::u16string_view kStandInService = u"UserDriverStandIn";
inline constexpr std::u16string_view kHostImagePath = u"C:\\Windows\\System32\\UserDriverHost.exe";
inline constexpr std::u16string_view kDriverDirectory = u"C:\\Windows\\System32\\drivers\\UMDF";
inline constexpr std::u16string_view kUserModeLowerFilterValue = u"UserModeLowerFilter";
inline constexpr std::u16string_view kUserModeFunctionValue = u"UserModeFunction";

// Writes the match entry of an installation: `functionService` with the stand-in below it, hosting the
// user-mode driver `userService`.
NTSTATUS InstallLowerFilter(std::u16string_view hardwareId, std::u16string_view functionService,
                            std::u16string_view userService);

// Writes the match entry of an installation where the user-mode driver `userService` is the function
// driver of the device: the stand-in is the stack's function device, right above the bus's device (a
// kernel-mode PDO of another driver), which is then the driver's default I/O target. Requests from
// kernel-mode senders reach the driver with their requestor mode kept.
NTSTATUS InstallFunctionDriver(std::u16string_view hardwareId, std::u16string_view userService);

// The host process of a device stack, by instance id; nullptr when none runs.
std::shared_ptr<Process> HostProcessOf(std::u16string_view instanceId);
// Runs `work` on one of the host's threads and waits for it; false when no host runs for the stack.
bool RunInHost(std::u16string_view instanceId, const std::function<void()>& work);
// The host process ends; STATUS_NOT_FOUND when none runs for the stack.
NTSTATUS HostProcessEnd(std::u16string_view instanceId);

// What the stand-ins relay, for a view: each request as it is handed to its host process (with its
// input) and as its completion comes back (with its status and output). Called on the sending and the
// completing threads; nullptr stops it, and once the call returns no call of the earlier observer is
// under way.
struct RelayedRequest {
    UCHAR major = 0;
    ULONG code = 0; // the control code of a device control
    bool completed = false;
    NTSTATUS status = 0; // when completed
    std::span<const UCHAR> input;
    std::span<const UCHAR> output; // when completed
};
void SetRelayObserver(std::function<void(const RelayedRequest&)> observer);

} // namespace umdf
} // namespace host
