// The modem host interface as the system runs it: the simulated modem, booting by its firmware script,
// plugged into the simulated PCI bus; the miniport's own driver (its DriverEntry and device add, linked
// into the test as the Taluvo service) on it, with the bridge double as its lower filter, as the
// bridge sits on the modem's stack. The driver acts on the state machine's reports itself; the rig lists
// them as the driver traces them. Each test ends with the device removed (which unloads the driver) and
// the pool empty.
#pragma once

#include <gtest/gtest.h>

#include <wdf.h>

#include "IpcContext.h"
#include "IpcPcie.h"
#include "MbbDevice.h"
#include "sim/machine/trace_watch.h"
#include "sim/modem/boot.h"
#include "sim/peers/bridge_double.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace systemtest
{

inline constexpr std::u16string_view kModemInstance = u"PCI\\VEN_14C3&DEV_4D75\\4&1f0a7c2e&0&00E8";

// The trace lines a test waits for, seen whatever the ring drops.
using TraceWatch = sim::machine::TraceWatch;

class SystemRig : public ::testing::Test
{
  public:
    ~SystemRig() override;

  protected:
    void SetUp() override;
    void TearDown() override;

  public:
    // Plugs a modem that boots by `script`, powers it on and adds the device; the start's status.
    NTSTATUS Start(const sim::modem::BootScript& script = {}, const sim::modem::ModemConfig& config = {});
    // Removes the device and adds it again on the same modem, as a reset of the function does.
    NTSTATUS Replug();
    // Removes the device and stops the modem; the pool must be empty then.
    void Stop();

    sim::modem::BootFirmware& Boot();
    sim::modem::Firmware& Firmware();
    sim::modem::Modem& Modem();
    sim::peers::BridgeDouble& Bridge();

    // The modem device the driver serves now (none before its start or after its removal), its
    // context, and its PCI device record.
    static WDFDEVICE Device();
    static PMBB_DEVICE_CONTEXT Mbb();
    static IPC_PCI_DEVICE* Pdev();
    // The device's driver (software) key, where its configuration values live.
    static std::u16string DriverKey();

    // The reports the driver received so far (acted on or ignored), in order, and forgetting them.
    static std::vector<std::string> Reports();
    static void ClearReports();
    // The lines of the trace since the test began that hold `text`, one of the texts the rig counts
    // (kCounted in the rig; any other fails the test).
    static size_t Traced(std::string_view text);
    // Host time passes until `text` was reported `count` times (at most `limit` of it).
    static bool WaitReport(const std::string& text, LONGLONG limit, size_t count = 1);
    static bool WaitFor(const std::function<bool()>& done, LONGLONG limit);
    // Whether the device is ready for the OS side's MBIM host: the modem ready and the bridge link's
    // pull held; host time passes until it is (at most `limit` of it).
    bool ReadyForHost();
    bool WaitReadyForHost(LONGLONG limit);
    // A full RAM dump configured as the dump IOCTL configures it (the driver key's value and the
    // driver's flags); the value goes at the end of the test, as the driver key outlives the device.
    void ConfigureFullDump();
    // The framework's idle time-out passes; the device leaves D0.
    void Idle();
    static DEVICE_POWER_STATE Power();
    // The paths of the modem's device interface as user mode lists them, and a handle on one (for
    // reading and writing; INVALID_HANDLE_VALUE when it does not open); OpenModemInterface opens the
    // only one there is (INVALID_HANDLE_VALUE when there is not exactly one).
    static std::vector<std::string> InterfacePaths();
    static HANDLE OpenInterface(const std::string& path);
    static HANDLE OpenModemInterface();
    // Sends `code` on `handle` with buffers of the given lengths; the Win32 error (ERROR_SUCCESS when it
    // succeeded). None of the device's codes returns bytes.
    static ULONG Send(HANDLE handle, ULONG code, ULONG inputLength = 56, ULONG outputLength = 100);

  protected:
    // Stops taking the reports and counts from the trace: with nobody reading lines as they come, the
    // recorder formats none (the benchmarks' timed runs, once the modem is up).
    void EndTraceWatch();

    // Writes the installation of the modem's stack: the driver with the bridge double below it, unless a
    // suite places another bridge.
    virtual NTSTATUS Install(std::u16string_view hardwareId);

    // The driver's own image on disk, loaded as the PnP manager loads it, instead of its code linked
    // into the test; set before SetUp. The driver's context is then out of the test's reach (Device()
    // and the accessors on it find nothing).
    std::u16string taluvoImage_;

  private:
    NTSTATUS Add();
    void Remove();

    int traceWatch_ = 0;
    std::u16string dumpKey_;
    std::unique_ptr<sim::peers::BridgeDouble> bridge_;
    std::unique_ptr<sim::modem::BootBoard> board_;
};

} // namespace systemtest
