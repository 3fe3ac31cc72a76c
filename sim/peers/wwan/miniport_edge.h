// The mobile-broadband miniport below the filter: the class extension's NDIS side. Two OIDs are
// translated to MBIM through the OS-side MBIM host, whoever sends them (the filter's own requests and the
// OS requests it forwards): OID_WWAN_DEVICE_SERVICE_COMMAND and the OID_WWAN_RADIO_STATE set, with their
// answers and the device's indications coming back as status indications. Every other OID goes to a
// scripted responder; without a rule it is not supported. One rule sends the real command: an
// OID_WWAN_CONNECT set scripted MbimConnect goes to the device as the basic connect CONNECT set (the
// ConnectionId is the session, 0 to 7) and its COMMAND_DONE comes back as NDIS_STATUS_WWAN_CONTEXT_STATE.
#pragma once

#include "mbim_link.h"

#include <host/executive.h>
#include <host/ndis.h>
#include <ndiswwan.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace peers
{

// One table from MBIM status codes to WWAN status values.
WWAN_STATUS WwanStatusOfMbim(ULONG mbimStatus);

class MiniportEdge : public host::ndis::Miniport, public MbimClient
{
  public:
    struct Rule {
        enum Kind {
            Complete,           // at once with `status` and `bytes` as the count
            IndicationRequired, // at once with NDIS_STATUS_INDICATION_REQUIRED, then `indication` with the RequestId
            Pend,               // held until CompletePending
            Never,              // held until cancelled
            MbimConnect,        // the CONNECT set through the MBIM host (OID_WWAN_CONNECT sets only)
        } kind = Complete;
        NDIS_STATUS status = NDIS_STATUS_SUCCESS;
        ULONG bytes = 0;
        NDIS_STATUS indicationCode = 0;
        std::vector<UCHAR> indication;
        std::vector<UCHAR> answer; // written into the request's buffer (as far as it goes)
    };
    struct Received {
        NDIS_OID oid;
        NDIS_REQUEST_TYPE type;
        ULONG64 requestId;
        std::vector<UCHAR> buffer;
    };

    // The edge (medium NdisMediumWirelessWan unless `info` says otherwise) over `host`.
    MiniportEdge(MbimHost* host, host::ndis::Protocol* protocol, host::ndis::EdgeInfo info = {});
    ~MiniportEdge() override;
    host::ndis::Edge* Edge() const { return edge_; }

    void Script(NDIS_OID oid, Rule rule);
    // Completes a held request (any thread).
    bool CompletePending(ULONG64 requestId, NDIS_STATUS status, ULONG bytes = 0, const std::vector<UCHAR>& answer = {});
    // An unsolicited (or scripted) indication up the stack.
    void Indicate(NDIS_STATUS code, const std::vector<UCHAR>& buffer, ULONG64 requestId = 0,
                  NDIS_HANDLE destination = nullptr);

    std::vector<Received> Requests();
    // The requests seen since the last call, which forgets them (a long run keeps none).
    std::vector<Received> TakeRequests();
    // Hears of each request as it reaches the edge (a view's tap), outside the edge's lock; nullptr
    // stops it.
    void SetObserver(std::function<void(const Received&)> observer);
    std::vector<ULONG64> Cancels();
    // The cancels seen since the last call, which forgets them.
    std::vector<ULONG64> TakeCancels();
    // Forgets the translated commands the host has not answered, for a host that never answers (a long
    // run keeps none); an answer that still comes is dropped as another client's.
    void ForgetUnanswered();
    size_t PendingCount();

    NDIS_STATUS OidRequest(PNDIS_OID_REQUEST request) override;
    void CancelOidRequest(PVOID requestId) override;
    void CommandDone(ULONG transactionId, const MbimServiceId& service, ULONG cid, ULONG status,
                     const std::vector<UCHAR>& data) override;
    void IndicateStatus(const MbimServiceId& service, ULONG cid, const std::vector<UCHAR>& data) override;

  private:
    enum class Translated { DeviceService, RadioState, Connect };
    struct Outstanding {
        Translated kind;
        ULONG64 requestId;
        NDIS_HANDLE requestHandle;
        ULONG connectionId = 0; // a CONNECT's
    };
    struct Deferred {
        host::WorkItem item{};
        MiniportEdge* edge = nullptr;
        NDIS_STATUS code = 0;
        std::vector<UCHAR> buffer;
        ULONG64 requestId = 0;
        NDIS_HANDLE destination = nullptr;
    };

    NDIS_STATUS TranslateDeviceService(PNDIS_OID_REQUEST request);
    NDIS_STATUS TranslateRadioState(PNDIS_OID_REQUEST request);
    NDIS_STATUS TranslateConnect(PNDIS_OID_REQUEST request);
    // Sends `command` under a fresh id of the host's and keeps the request for its answer; `read` is the
    // request's BytesRead once sent.
    NDIS_STATUS SendTranslated(PNDIS_OID_REQUEST request, Translated kind, MbimCommand command, ULONG read,
                               ULONG connectionId = 0);
    NDIS_STATUS Scripted(PNDIS_OID_REQUEST request);
    static void DeliverDeferred(host::WorkItem* item);
    static void Answer(PNDIS_OID_REQUEST request, ULONG bytes, const std::vector<UCHAR>& answer);

    MbimHost* host_;
    host::ndis::Edge* edge_ = nullptr;
    std::mutex lock_;
    std::shared_ptr<const std::function<void(const Received&)>> observer_;
    std::map<NDIS_OID, Rule> rules_;
    std::map<ULONG, Outstanding> outstanding_; // by transaction id
    std::map<ULONG64, PNDIS_OID_REQUEST> pending_;
    std::vector<Received> received_;
    std::vector<ULONG64> cancels_;
};

} // namespace peers
