// The bridge contract (bridge_contract.h) against the bridge double.
#include "bridge_contract.h"

#include "sim/peers/bridge_double.h"

namespace
{

using namespace bridgecontract;

// Adapts the bridge double to the contract by delegating each operation to its own BridgeDouble;
// Started keeps the base no-op.
class DoubleBridge : public BridgeUnderTest
{
  public:
    NTSTATUS Install(std::u16string_view hardwareId, std::u16string_view topService) override
    {
        // Installs the double's service as the filter below topService for hardwareId.
        return host::PnpInstallDriver(hardwareId, topService, {BRIDGE_DOUBLE_SERVICE});
    }
    std::optional<Bytes> ReadHostCommand() override { return bridge_.ReadHostCommand(); }
    std::optional<Bytes> ReadModemMessage() override { return bridge_.ReadModemMessage(); }
    bool WriteHostAnswer(const Bytes& message) override { return bridge_.WriteHostAnswer(message); }
    std::optional<ULONG> WriteVendorRequest(const Bytes& message) override
    {
        return bridge_.WriteVendorRequest(message);
    }
    std::vector<UCHAR> EventKinds() const override { return bridge_.EventKinds(); }
    void CloseLibrary() override { bridge_.CloseLibrary(); }
    void OpenLibrary() override { bridge_.OpenLibrary(); }
    // Answering true lets ScriptedStatusesEndTheWriteOrThePull run instead of skipping.
    bool Scriptable() const override { return true; }
    void FailCidRequests(NTSTATUS status) override { bridge_.FailCidRequests(status); }
    void CompletePull(NTSTATUS status) override { bridge_.CompletePull(status); }

  private:
    // Built with each DoubleBridge, and SetUp calls the factory per test, so every test starts
    // with a fresh double.
    sim::peers::BridgeDouble bridge_;
};

// Runs both suites with this one bridge, so every test name ends in AsScripted.
BRIDGE_CONTRACT_INSTANTIATE(Double, ::testing::Values(Bridge{
                                        "AsScripted", [] { return std::make_unique<DoubleBridge>(); }}));

} // namespace
