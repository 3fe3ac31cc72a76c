// The modem firmware's MBIM function: what answers the host's MBIM messages on the modem's MBIM channel,
// written from the MBIM wire format on the shared codec. It keeps the function's open state, reassembles
// command fragments per transaction id, answers the basic connect commands a host needs to bring up a
// data session (device caps, subscriber, radio, device services, connect, IP configuration), what the
// translation library's own commands and snoops ask (home provider, the extensions' VERSION, LTE attach
// configuration and base stations, the OEM service's eSIM and multi-SIM commands), and refuses the rest
// with NO_DEVICE_SUPPORT.
//
// One responder, used two ways: called directly (a host fragment in, the fragments it answers with out)
// by tests of a library, or as the firmware's handler of the MBIM channel, where every fragment it
// produces goes out through its sink (one CCCI frame each). Tests script answers per (service, CID),
// delays and silence, raise indications and unsolicited deactivations, and read the active sessions.
#pragma once

#include <ntdef.h>

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/mbim/mbim.h"
#include "sim/pci/scheduler.h"

namespace sim::modem {

class AtInterpreter;

class MbimFunction {
public:
    using Bytes = sim::mbim::Bytes;
    using View = sim::mbim::View;
    using Sink = std::function<void(const Bytes& fragment)>;

    static constexpr uint32_t kMaxSessions = 16;
    // No answer fragment is larger: one fragment fits one frame of the MBIM channel.
    static constexpr uint32_t kMaxAnswerFragment = 3456;
    static constexpr uint32_t kMinControlTransfer = 64;

    // A scripted answer to a (service, CID). `status` none: the function's own answer (and its effects)
    // after `delay`; otherwise COMMAND_DONE with `status` and `information`, nothing else done.
    struct Script {
        std::optional<uint32_t> status;
        Bytes information;
        LONGLONG delay = 0; // host time (100 ns units); needs a scheduler, without one it is ignored
        bool silent = false; // the command is swallowed: no answer, no effect
        uint32_t times = 0;  // how many commands it takes; 0: until cleared
    };

    // An answer broken on purpose, for the tests of what a host does with one; it has no effect and
    // comes before a Script of the same (service, CID). A function error with the code `value`, or a
    // COMMAND_DONE of Status 0 and `information` cut into fragments of at most `value` bytes, cut to 40
    // bytes, or announcing 16 bytes more information than it carries.
    struct Breakage {
        enum class Kind { FunctionError, Fragments, ShortHeader, InformationBeyondBytes } kind;
        uint32_t value = 0;
        Bytes information;
        uint32_t times = 0; // how many commands it takes; 0: until cleared
    };

    // `sink` takes the fragments sent without a direct caller (delayed answers, indications raised by
    // a test); `scheduler` runs the delays. With `at`, the AT service's command 1 (a set whose
    // information is an AT text) is answered by that interpreter, and the modem's own AT events follow
    // as indications of the same service and command.
    explicit MbimFunction(Sink sink = {}, sim::pci::Scheduler* scheduler = nullptr, AtInterpreter* at = nullptr);
    // Drops the delayed answers not sent yet.
    ~MbimFunction();
    MbimFunction(const MbimFunction&) = delete;
    MbimFunction& operator=(const MbimFunction&) = delete;

    // One host fragment in; the fragments answered at once come back, in order (delayed ones go to the
    // sink later).
    std::vector<Bytes> Handle(View fragment);
    // The same, with the answers sent through the sink: the firmware's handler of the MBIM channel.
    void Receive(View fragment);

    // The modem powered on again: closed, no session, radio on, no reassembly. Scripts stay.
    void PowerOn();

    void SetScript(const sim::mbim::Uuid& service, uint32_t cid, Script script);
    void ClearScripts();
    void SetBreakage(const sim::mbim::Uuid& service, uint32_t cid, Breakage breakage);
    // CONNECT sets fail with `status` (none: they succeed again); the session does not change.
    void SetConnectFailure(std::optional<uint32_t> status);
    // CONNECT answers and indications carry SessionId | `bits` (the modem's high bits; 0: none).
    void SetConnectSessionIdHighBits(uint32_t bits);

    // An indication (TransactionId 0), fragmented like answers and sent through the sink; also returned.
    // Nothing while the function is closed.
    std::vector<Bytes> Indicate(const sim::mbim::Uuid& service, uint32_t cid, View information);
    // The AT events also go out on the modem event service (command 1), after those of the AT service.
    void SetAtEventsOnModemEventService(bool also);
    // One of the modem's own AT events that no command prompted ("\r\n+GTPCTH2M: 1,2,1\r\n"), indicated
    // as the events that follow an answer are; returned as well.
    std::vector<Bytes> IndicateAtEvent(std::string_view text);

    // The network drops session `session`: it goes inactive and a deactivating CONNECT indication is
    // sent (when open); returned as well. Nothing for a session that is not active.
    std::vector<Bytes> DropSession(uint32_t session);

    // What the modem tells of itself and its network: DEVICE_CAPS's DataClass, the extension release
    // VERSION answers with (its speech follows min(this, the host's)), HOME_PROVIDER's ProviderId.
    void SetDataClass(uint32_t dataClass);
    void SetExtendedVersion(uint16_t bcdVersion);
    void SetHomeProvider(std::u16string providerId);
    // {bcdMbimVersion, bcdMbimExtendedVersion} of the last VERSION command; none before one.
    std::optional<std::pair<uint16_t, uint16_t>> VersionReceived() const;
    // The information buffer of the last LTE_ATTACH_CONFIG set taken, byte for byte; empty before one.
    Bytes LteAttachConfigSet() const;
    // The whole commands it dispatched, in order (the latest 1024).
    std::vector<Bytes> Commands() const;
    // An LTE_ATTACH_CONFIG indication carrying what a query would answer.
    std::vector<Bytes> IndicateLteAttachConfig();

    bool IsOpen() const;
    uint32_t MaxControlTransfer() const;
    std::vector<uint32_t> ActiveSessions() const;
    // Hears of every session activation (true) and deactivation (false), outside the function's lock.
    void SetSessionListener(std::function<void(uint32_t session, bool active)> listener);

    // The vendor SAR profile (CID 4 of the 5G tools service) the modem holds: {SAR table index, device
    // mode}, {0, 0} at power-on. A set takes the index and, when present, the mode, and answers the pair.
    std::pair<uint32_t, uint32_t> SarProfile() const;
    // The network changes: a REGISTER_STATE indication of the extension-2 layout (52-byte fixed part)
    // with `registerState` and `providerId`; returned as well (nothing while closed).
    std::vector<Bytes> SetNetwork(uint32_t registerState, const std::u16string& providerId);
    // A SIM slot changes state: a SLOT_INFO_STATUS indication {slot, state}; returned as well.
    std::vector<Bytes> SetSlotState(uint32_t slot, uint32_t state);

private:
    struct Session {
        bool active = false;
        uint32_t ipType = 0;
        sim::mbim::Uuid contextType{};
    };
    struct Partial {
        sim::mbim::Reassembler reassembler;
        uint32_t total = 0;
        uint32_t next = 0;
    };
    struct Answer {
        std::vector<Bytes> fragments;
        LONGLONG delay = 0;
        std::vector<std::pair<uint32_t, bool>> sessionChanges;
        // Sent after the fragments, each this long after them (the modem's own AT events).
        std::vector<std::pair<LONGLONG, std::vector<Bytes>>> later;
    };

    Answer HandleLocked(View fragment);
    Answer CommandLocked(View fragment);
    void DispatchLocked(const sim::mbim::Message& command, Answer& answer);
    void BuiltInLocked(const sim::mbim::Message& command, Answer& answer);
    // Basic connect.
    void ConnectLocked(const sim::mbim::Message& command, Answer& answer);
    void IpConfigurationLocked(const sim::mbim::Message& command, Answer& answer);
    void RadioStateLocked(const sim::mbim::Message& command, Answer& answer);
    // The answers the library's own commands and snoops need; false when `command` is none of them.
    bool LibraryFacingLocked(const sim::mbim::Message& command, Answer& answer);
    Bytes LteAttachConfigInfoLocked() const;
    // True when a breakage answered `command`.
    bool BrokenLocked(const sim::mbim::Message& command, Answer& answer);
    // The AT service.
    void AtCommandLocked(const sim::mbim::Message& command, Answer& answer);
    void SarProfileLocked(const sim::mbim::Message& command, Answer& answer);

    void DoneLocked(const sim::mbim::Message& command, uint32_t status, View information, Answer& answer) const;
    // An AT event on the AT service, and on the modem event service when asked.
    void AtEventLocked(View information, Answer& answer) const;
    void IndicationLocked(const sim::mbim::Uuid& service, uint32_t cid, View information, Answer& answer) const;
    void CloseSessionsLocked(Answer& answer);
    size_t FragmentSizeLocked() const;
    void Deliver(Answer answer, std::vector<Bytes>* direct);

    const Sink sink_;
    sim::pci::Scheduler* const scheduler_;

    mutable std::mutex lock_;
    bool open_ = false;
    uint32_t maxControlTransfer_ = 0;
    bool radioOn_ = true;
    std::array<Session, kMaxSessions> sessions_{};
    std::map<uint32_t, Partial> partials_; // per TransactionId
    std::map<std::pair<std::array<uint8_t, 16>, uint32_t>, Script> scripts_; // by service bytes and CID
    std::map<std::pair<std::array<uint8_t, 16>, uint32_t>, Breakage> breakages_;
    std::optional<uint32_t> connectFailure_;
    uint32_t sessionIdHighBits_ = 0;
    std::function<void(uint32_t, bool)> sessionListener_;
    std::vector<sim::pci::Scheduler::Id> delayed_;
    uint32_t dataClass_;
    uint16_t extendedVersion_;
    uint16_t negotiatedVersion_; // the extension release the function speaks
    std::u16string homeProvider_;
    std::optional<std::pair<uint16_t, uint16_t>> versionReceived_;
    Bytes lteAttachConfigSet_;
    std::vector<Bytes> commands_;
    AtInterpreter* const at_;
    bool atEventsOnModemEventService_ = false;
    uint32_t sarIndex_ = 0;
    uint32_t sarMode_ = 0;
};

} // namespace sim::modem
