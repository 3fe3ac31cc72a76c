// The bridge contract (tests/peers/bridge_contract.h) against the bridge driver in its host process, with
// the recording library playing the library's side through the bridge's callbacks.
#include "bridge_contract.h"
#include "ostravel_rig.h"

namespace
{

using namespace bridgecontract;

class OstravelBridge : public BridgeUnderTest
{
  public:
    NTSTATUS Install(std::u16string_view hardwareId, std::u16string_view topService) override
    {
        return ostraveltest::Rig::Install(hardwareId, topService);
    }
    void Started() override { ASSERT_TRUE(rig_.Opened()); }
    std::optional<Bytes> ReadHostCommand() override { return rig_.Read(false); }
    std::optional<Bytes> ReadModemMessage() override { return rig_.Read(true); }
    bool WriteHostAnswer(const Bytes& message) override { return rig_.WriteHost(message); }
    std::optional<ULONG> WriteVendorRequest(const Bytes& message) override { return rig_.WriteModem(message); }
    std::vector<UCHAR> EventKinds() const override { return rig_.Library().Kinds(); }
    // The library's session opens when its first open returns: until then it is told nothing.
    void CloseLibrary() override { rig_.Library().holdOpen = true; }
    void OpenLibrary() override
    {
        {
            std::lock_guard<std::mutex> guard(rig_.Library().lock);
            rig_.Library().holdOpen = false;
        }
        ASSERT_TRUE(rig_.Opened());
    }

  private:
    mutable ostraveltest::Rig rig_;
};

BRIDGE_CONTRACT_INSTANTIATE(Ostravel, ::testing::Values(Bridge{"InItsHostProcess", [] {
                                                                   return std::make_unique<OstravelBridge>();
                                                               }}));

} // namespace
