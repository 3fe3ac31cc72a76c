// The modem booted through the driver's own device add (the system tests' rig: the simulated modem on
// its PCI bus, the bridge double below the driver) for the threaded benchmarks, which run on the wall
// clock. A process boots it once and removes it before the host shuts down.
#pragma once

#include "system_rig.h"

#include <functional>
#include <memory>

namespace benchhost
{

class BootedModem : public systemtest::SystemRig
{
  public:
    // Writes the modem's stack installation with `install` (the rig's own, the bridge double below the
    // driver, when empty).
    using InstallFn = std::function<NTSTATUS(std::u16string_view hardwareId)>;
    // Starts the driver on the modem, or stops the process.
    explicit BootedModem(InstallFn install = {});
    // Removes the device; the teardown's checks (the pool empty) must hold.
    ~BootedModem() override;
    void TestBody() override {}

    // Until `done` holds, checked every 10 ms, for at most 30 s: the rig's own waits move virtual time,
    // here time passes by itself.
    static bool WaitReal(const std::function<bool()>& done);

  protected:
    NTSTATUS Install(std::u16string_view hardwareId) override;

  private:
    InstallFn install_;
};

// The process's one booted modem of kind `Modem` (a BootedModem), made by the first benchmark that asks
// for it and kept until Kept<Modem>() is reset, before the host shuts down.
template <class Modem> std::unique_ptr<Modem>& Kept()
{
    static std::unique_ptr<Modem> modem;
    return modem;
}
template <class Modem> Modem& Booted()
{
    std::unique_ptr<Modem>& modem = Kept<Modem>();
    if (modem == nullptr)
        modem = std::make_unique<Modem>();
    return *modem;
}

// The busy-waits (KeStallExecutionProcessor) asked for so far, in microseconds: the benchmarks over the
// booted modem wrap the stall to count them.
ULONG64 StalledUs();

} // namespace benchhost
