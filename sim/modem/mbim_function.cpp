// The modem's MBIM function: open state, per-transaction reassembly, the basic connect answers and the
// scripts of tests.
#include "sim/modem/mbim_function.h"

#include <wwan_guids.h>

#include <algorithm>

namespace sim::modem {

namespace mbim = sim::mbim;

namespace {

constexpr mbim::Uuid kBasicConnect = mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_SERVICE);
constexpr mbim::Uuid kBasicConnectExt = mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_EXT_SERVICE);
constexpr mbim::Uuid kSarService = mbim::Uuid::FromGuid(MBIM_REVAD_5G_TOOLS_SERVICE);
constexpr uint32_t kCidSarProfile = 4;
constexpr uint32_t kCidHomeProvider = 6;
constexpr uint32_t kCidRegisterState = 9;
constexpr uint32_t kCidSlotInfoStatus = 8; // basic connect extensions
constexpr size_t kRegisterStateFixed = 52;
constexpr size_t kProviderFixed = 32;

constexpr size_t kOpenSize = 16;
constexpr size_t kFirstCommandSize = mbim::kCommandInfo;
constexpr size_t kTotalFragmentsOffset = 12;
constexpr size_t kCurrentFragmentOffset = 16;

// Basic connect CIDs the function serves, as DEVICE_SERVICES lists them.
constexpr uint32_t kBasicConnectServed[] = {mbim::kCidDeviceCaps,       mbim::kCidSubscriberReadyStatus,
                                            mbim::kCidRadioState,       mbim::kCidConnect,
                                            mbim::kCidIpConfiguration,  mbim::kCidDeviceServices,
                                            mbim::kCidDeviceServiceSubscribeList};

// DEVICE_CAPS.
constexpr uint32_t kDeviceTypeEmbedded = 1;
constexpr uint32_t kCellularClassGsm = 1;
constexpr uint32_t kVoiceClassNoVoice = 1;
constexpr uint32_t kSimClassRemovable = 2;
constexpr uint32_t kDataClassUpToLte = 0x3F; // GPRS, EDGE, UMTS, HSDPA, HSUPA, LTE
constexpr uint32_t kDataClass5gNsa = 0x40;
constexpr uint32_t kDataClass5gSa = 0x80;
constexpr uint32_t kSmsCapsPduReceiveSend = 0x3;
constexpr uint32_t kControlCapsRegManual = 0x1;
constexpr char16_t kDeviceId[] = u"350000000000017";
constexpr char16_t kFirmwareInfo[] = u"SIMMODEM_FW 1.0.0";
constexpr char16_t kHardwareInfo[] = u"SIMMODEM_HW rev A";

// SUBSCRIBER_READY_STATUS: a SIM of the test network 001 01.
constexpr uint32_t kReadyStateInitialized = 1;
constexpr char16_t kImsi[] = u"001010123456789";
constexpr char16_t kIccid[] = u"89001012345678901234";
constexpr char16_t kTelephoneNumber[] = u"15555550100";

constexpr uint16_t kMbimVersion = 0x0100;
constexpr uint16_t kMbimExtendedVersion = 0x0200;

constexpr uint32_t kIpv4Mtu = 1500;
constexpr uint32_t kIpv6Mtu = 1500;
constexpr uint32_t kIpConfigAvailable = 0xF; // address, gateway, DNS, MTU
mbim::Ipv6 Ipv6(uint16_t group3, uint16_t last)
{
    mbim::Ipv6 a{};
    const uint16_t groups[] = {0x2001, 0x0db8, 0, group3};
    for (size_t i = 0; i < 4; ++i) {
        a[2 * i] = uint8_t(groups[i] >> 8);
        a[2 * i + 1] = uint8_t(groups[i]);
    }
    a[14] = uint8_t(last >> 8);
    a[15] = uint8_t(last);
    return a;
}

// IPv4 from 192.0.2.0/24 (host 10 + session), DNS from 198.51.100.0/24; IPv6 2001:db8:0:<session>::/64
// with DNS in 2001:db8:ffff::/64.
mbim::Bytes IpConfiguration(uint32_t session, uint32_t ipType)
{
    mbim::IpConfiguration configuration;
    configuration.sessionId = session;
    if (ipType != mbim::kIpV6) {
        configuration.ipv4Available = kIpConfigAvailable;
        configuration.ipv4Addresses = {{24, {192, 0, 2, uint8_t(10 + session)}}};
        configuration.ipv4Gateway = mbim::Ipv4{192, 0, 2, 1};
        configuration.ipv4Dns = {{198, 51, 100, 1}, {198, 51, 100, 2}};
        configuration.ipv4Mtu = kIpv4Mtu;
    }
    if (ipType != mbim::kIpV4) {
        const uint16_t net = uint16_t(session);
        configuration.ipv6Available = kIpConfigAvailable;
        configuration.ipv6Addresses = {{64, Ipv6(net, 0x10)}};
        configuration.ipv6Gateway = Ipv6(net, 1);
        configuration.ipv6Dns = {Ipv6(0xffff, 1), Ipv6(0xffff, 2)};
        configuration.ipv6Mtu = kIpv6Mtu;
    }
    return mbim::BuildIpConfigurationInfo(configuration);
}

mbim::Bytes DeviceCaps()
{
    mbim::InfoBuilder b(64);
    b.U32(0, kDeviceTypeEmbedded);
    b.U32(4, kCellularClassGsm);
    b.U32(8, kVoiceClassNoVoice);
    b.U32(12, kSimClassRemovable);
    b.U32(16, kDataClassUpToLte | kDataClass5gNsa | kDataClass5gSa);
    b.U32(20, kSmsCapsPduReceiveSend);
    b.U32(24, kControlCapsRegManual);
    b.U32(28, MbimFunction::kMaxSessions);
    b.String(32, u"");
    b.String(40, kDeviceId);
    b.String(48, kFirmwareInfo);
    b.String(56, kHardwareInfo);
    return b.Take();
}

mbim::Bytes SubscriberReady()
{
    mbim::InfoBuilder b(36);
    b.U32(0, kReadyStateInitialized);
    b.String(4, kImsi);
    b.String(12, kIccid);
    b.U32(20, 0);
    b.U32(24, 1);
    b.String(28, kTelephoneNumber);
    return b.Take();
}

mbim::Bytes ServiceElement(const mbim::Uuid& service, std::span<const uint32_t> cids)
{
    mbim::Bytes e(28 + 4 * cids.size(), 0);
    std::copy(service.bytes.begin(), service.bytes.end(), e.begin());
    mbim::WriteU32(e, 24, uint32_t(cids.size()));
    for (size_t i = 0; i < cids.size(); ++i)
        mbim::WriteU32(e, 28 + 4 * i, cids[i]);
    return e;
}

mbim::Bytes DeviceServices()
{
    static constexpr uint32_t kExtServed[] = {mbim::kCidVersion};
    mbim::InfoBuilder b(24);
    b.U32(0, 2);
    b.U32(4, 0);
    b.Data(8, ServiceElement(kBasicConnect, kBasicConnectServed));
    b.Data(16, ServiceElement(kBasicConnectExt, kExtServed));
    return b.Take();
}

mbim::Bytes Version()
{
    return {uint8_t(kMbimVersion), uint8_t(kMbimVersion >> 8), uint8_t(kMbimExtendedVersion),
            uint8_t(kMbimExtendedVersion >> 8)};
}

} // namespace

MbimFunction::MbimFunction(Sink sink, sim::pci::Scheduler* scheduler) : sink_(std::move(sink)), scheduler_(scheduler) {}

MbimFunction::~MbimFunction()
{
    std::vector<sim::pci::Scheduler::Id> pending;
    {
        std::lock_guard<std::mutex> guard(lock_);
        pending.swap(delayed_);
    }
    for (sim::pci::Scheduler::Id id : pending)
        scheduler_->Cancel(id);
}

std::vector<MbimFunction::Bytes> MbimFunction::Handle(View fragment)
{
    Answer answer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        answer = HandleLocked(fragment);
    }
    std::vector<Bytes> direct;
    Deliver(std::move(answer), &direct);
    return direct;
}

void MbimFunction::Receive(View fragment)
{
    for (const Bytes& out : Handle(fragment))
        if (sink_)
            sink_(out);
}

void MbimFunction::PowerOn()
{
    std::lock_guard<std::mutex> guard(lock_);
    open_ = false;
    maxControlTransfer_ = 0;
    radioOn_ = true;
    sessions_ = {};
    partials_.clear();
    sarIndex_ = 0;
    sarMode_ = 0;
}

MbimFunction::Answer MbimFunction::HandleLocked(View fragment)
{
    Answer answer;
    const uint32_t tid = mbim::ReadU32(fragment, 8);
    auto error = [&answer, tid](uint32_t code) {
        answer.fragments.push_back(mbim::BuildFunctionError(tid, code));
        return answer;
    };
    if (fragment.size() < mbim::kHeaderSize || mbim::ReadU32(fragment, 4) != fragment.size())
        return error(mbim::kErrorLengthMismatch);
    switch (mbim::ReadU32(fragment, 0)) {
    case mbim::kOpen: {
        if (fragment.size() != kOpenSize)
            return error(mbim::kErrorLengthMismatch);
        const uint32_t maxTransfer = mbim::ReadU32(fragment, mbim::kOpenMaxControlTransfer);
        if (maxTransfer < kMinControlTransfer) {
            answer.fragments.push_back(mbim::BuildOpenDone(tid, mbim::kStatusInvalidParameters));
            return answer;
        }
        CloseSessionsLocked(answer); // an OPEN while open starts over
        partials_.clear();
        open_ = true;
        maxControlTransfer_ = maxTransfer;
        answer.fragments.push_back(mbim::BuildOpenDone(tid, mbim::kStatusSuccess));
        return answer;
    }
    case mbim::kClose:
        CloseSessionsLocked(answer);
        partials_.clear();
        open_ = false;
        answer.fragments.push_back(mbim::BuildCloseDone(tid, mbim::kStatusSuccess));
        return answer;
    case mbim::kHostError:
        partials_.erase(tid);
        return answer;
    case mbim::kCommand:
        if (!open_)
            return error(mbim::kErrorNotOpened);
        return CommandLocked(fragment);
    default:
        return error(mbim::kErrorUnknown);
    }
}

MbimFunction::Answer MbimFunction::CommandLocked(View fragment)
{
    Answer answer;
    const uint32_t tid = mbim::ReadU32(fragment, 8);
    auto error = [&](uint32_t code) {
        partials_.erase(tid);
        answer.fragments.push_back(mbim::BuildFunctionError(tid, code));
        return answer;
    };
    if (fragment.size() > maxControlTransfer_)
        return error(mbim::kErrorMaxTransfer);
    if (fragment.size() < mbim::kFragmentHeaderSize)
        return error(mbim::kErrorLengthMismatch);
    const uint32_t total = mbim::ReadU32(fragment, kTotalFragmentsOffset);
    const uint32_t current = mbim::ReadU32(fragment, kCurrentFragmentOffset);
    auto it = partials_.find(tid);
    const uint32_t next = it != partials_.end() ? it->second.next : 0;
    const bool sameMessage = it == partials_.end() || it->second.total == total;
    if (total == 0 || current >= total || current != next || !sameMessage)
        return error(mbim::kErrorFragmentOutOfSequence);
    if (current == 0 && fragment.size() < kFirstCommandSize)
        return error(mbim::kErrorLengthMismatch);

    Partial& partial = partials_[tid];
    partial.total = total;
    partial.next++;
    mbim::Reassembler::Result joined = partial.reassembler.Feed(fragment);
    if (!joined.error.empty())
        return error(mbim::kErrorLengthMismatch);
    if (!joined.message)
        return answer;
    partials_.erase(tid);
    std::optional<mbim::Message> command = mbim::Parse(*joined.message);
    if (!command)
        return error(mbim::kErrorLengthMismatch);
    DispatchLocked(*command, answer);
    return answer;
}

void MbimFunction::DispatchLocked(const mbim::Message& command, Answer& answer)
{
    auto it = scripts_.find({command.service.bytes, command.cid});
    if (it == scripts_.end()) {
        BuiltInLocked(command, answer);
        return;
    }
    const Script script = it->second;
    if (script.times != 0 && --it->second.times == 0)
        scripts_.erase(it);
    if (script.silent)
        return;
    answer.delay = script.delay;
    if (script.status)
        DoneLocked(command, *script.status, script.information, answer);
    else
        BuiltInLocked(command, answer);
}

void MbimFunction::BuiltInLocked(const mbim::Message& command, Answer& answer)
{
    const bool query = command.commandType == mbim::kQuery;
    const bool set = command.commandType == mbim::kSet;
    auto done = [&](uint32_t status, View information = {}) { DoneLocked(command, status, information, answer); };
    if (command.service == kBasicConnectExt && command.cid == mbim::kCidVersion && (query || set)) {
        done(mbim::kStatusSuccess, Version());
        return;
    }
    if (command.service == kSarService && command.cid == kCidSarProfile && (query || set)) {
        SarProfileLocked(command, answer);
        return;
    }
    if (command.service != kBasicConnect) {
        done(mbim::kStatusNoDeviceSupport);
        return;
    }
    switch (command.cid) {
    case mbim::kCidRadioState:
        RadioStateLocked(command, answer);
        return;
    case mbim::kCidConnect:
        ConnectLocked(command, answer);
        return;
    case mbim::kCidDeviceServiceSubscribeList:
        // The host's subscriptions are taken as they come: every indication goes out anyway.
        if (set)
            done(mbim::kStatusSuccess, command.information);
        else
            done(mbim::kStatusNoDeviceSupport);
        return;
    default:
        break;
    }
    if (!query) { // the rest are queries only
        done(mbim::kStatusNoDeviceSupport);
        return;
    }
    switch (command.cid) {
    case mbim::kCidDeviceCaps: done(mbim::kStatusSuccess, DeviceCaps()); return;
    case mbim::kCidSubscriberReadyStatus: done(mbim::kStatusSuccess, SubscriberReady()); return;
    case mbim::kCidDeviceServices: done(mbim::kStatusSuccess, DeviceServices()); return;
    case mbim::kCidIpConfiguration: IpConfigurationLocked(command, answer); return;
    case kCidHomeProvider:
        if (homeProvider_.empty()) {
            done(mbim::kStatusNoDeviceSupport);
        } else {
            mbim::InfoBuilder b(kProviderFixed);
            b.String(0, homeProvider_);
            b.U32(8, 1); // home
            b.String(12, u"Home");
            done(mbim::kStatusSuccess, b.Take());
        }
        return;
    default: done(mbim::kStatusNoDeviceSupport); return;
    }
}

void MbimFunction::SarProfileLocked(const mbim::Message& command, Answer& answer)
{
    const View info = command.information;
    if (command.commandType == mbim::kSet) {
        if (info.size() < 4) {
            DoneLocked(command, mbim::kStatusInvalidParameters, {}, answer);
            return;
        }
        sarIndex_ = mbim::ReadU32(info, 0);
        if (info.size() >= 8)
            sarMode_ = mbim::ReadU32(info, 4);
    }
    mbim::Bytes pair(8, 0);
    mbim::WriteU32(pair, 0, sarIndex_);
    mbim::WriteU32(pair, 4, sarMode_);
    DoneLocked(command, mbim::kStatusSuccess, pair, answer);
}

std::pair<uint32_t, uint32_t> MbimFunction::SarProfile() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return {sarIndex_, sarMode_};
}

void MbimFunction::SetHomeProvider(std::u16string providerId)
{
    std::lock_guard<std::mutex> guard(lock_);
    homeProvider_ = std::move(providerId);
}

std::vector<MbimFunction::Bytes> MbimFunction::SetNetwork(uint32_t registerState, const std::u16string& providerId)
{
    mbim::InfoBuilder b(kRegisterStateFixed);
    b.U32(4, registerState);
    b.U32(8, 1); // automatic
    b.String(20, providerId);
    b.String(28, u"Network");
    return Indicate(kBasicConnect, kCidRegisterState, b.Take());
}

std::vector<MbimFunction::Bytes> MbimFunction::SetSlotState(uint32_t slot, uint32_t state)
{
    mbim::Bytes info(8, 0);
    mbim::WriteU32(info, 0, slot);
    mbim::WriteU32(info, 4, state);
    return Indicate(kBasicConnectExt, kCidSlotInfoStatus, info);
}

void MbimFunction::RadioStateLocked(const mbim::Message& command, Answer& answer)
{
    auto state = [this] {
        mbim::Bytes info(8);
        mbim::WriteU32(info, 0, 1); // hardware radio on
        mbim::WriteU32(info, 4, radioOn_ ? 1 : 0);
        return info;
    };
    if (command.commandType == mbim::kQuery) {
        DoneLocked(command, mbim::kStatusSuccess, state(), answer);
        return;
    }
    const uint32_t requested = mbim::ReadU32(command.information, 0);
    if (command.commandType != mbim::kSet || command.information.size() < 4 || requested > 1) {
        DoneLocked(command, mbim::kStatusInvalidParameters, {}, answer);
        return;
    }
    const bool changed = radioOn_ != (requested == 1);
    radioOn_ = requested == 1;
    DoneLocked(command, mbim::kStatusSuccess, state(), answer);
    if (changed)
        IndicationLocked(kBasicConnect, mbim::kCidRadioState, state(), answer);
}

void MbimFunction::ConnectLocked(const mbim::Message& command, Answer& answer)
{
    auto info = [this](uint32_t session, bool active, uint32_t ipType, const mbim::Uuid& context) {
        return mbim::BuildConnectInfo(mbim::ConnectInfo{
            session, active ? mbim::kActivationStateActivated : mbim::kActivationStateDeactivated, 0, ipType, context, 0});
    };
    auto invalid = [&] { DoneLocked(command, mbim::kStatusInvalidParameters, {}, answer); };
    if (command.commandType == mbim::kQuery) {
        const uint32_t s = mbim::ReadU32(command.information, 0);
        if (command.information.size() < 4 || s >= kMaxSessions)
            return invalid();
        const Session& session = sessions_[s];
        DoneLocked(command, mbim::kStatusSuccess, info(s, session.active, session.ipType, session.contextType), answer);
        return;
    }
    std::optional<mbim::ConnectSet> request;
    if (command.commandType == mbim::kSet)
        request = mbim::ParseConnectSetInfo(command.information);
    if (!request || request->sessionId >= kMaxSessions)
        return invalid();
    const uint32_t s = request->sessionId;
    Session& session = sessions_[s];
    auto answerWith = [&](uint32_t status) {
        DoneLocked(command, status, info(s, session.active, request->ipType, request->contextType), answer);
    };
    if (connectFailure_)
        return answerWith(*connectFailure_);
    if (request->activationCommand == mbim::kActivationActivate) {
        if (!radioOn_)
            return answerWith(mbim::kStatusRadioPowerOff);
        if (session.active) // activated again: stays as it is
            return answerWith(mbim::kStatusSuccess);
        session = Session{true, request->ipType, request->contextType};
    } else if (request->activationCommand == mbim::kActivationDeactivate) {
        if (!session.active)
            return answerWith(mbim::kStatusContextNotActivated);
        session.active = false;
    } else {
        return invalid();
    }
    const mbim::Bytes state = info(s, session.active, session.ipType, session.contextType);
    DoneLocked(command, mbim::kStatusSuccess, state, answer);
    IndicationLocked(kBasicConnect, mbim::kCidConnect, state, answer);
    answer.sessionChanges.emplace_back(s, session.active);
}

void MbimFunction::IpConfigurationLocked(const mbim::Message& command, Answer& answer)
{
    const uint32_t s = mbim::ReadU32(command.information, 0);
    if (command.information.size() < 4 || s >= kMaxSessions)
        DoneLocked(command, mbim::kStatusInvalidParameters, {}, answer);
    else if (!sessions_[s].active)
        DoneLocked(command, mbim::kStatusContextNotActivated, {}, answer);
    else
        DoneLocked(command, mbim::kStatusSuccess, IpConfiguration(s, sessions_[s].ipType), answer);
}

void MbimFunction::DoneLocked(const mbim::Message& command, uint32_t status, View information, Answer& answer) const
{
    mbim::Bytes whole = mbim::BuildCommandDone(command.transactionId, command.service, command.cid, status, information);
    for (Bytes& fragment : mbim::Fragment(whole, FragmentSizeLocked()))
        answer.fragments.push_back(std::move(fragment));
}

void MbimFunction::IndicationLocked(const mbim::Uuid& service, uint32_t cid, View information, Answer& answer) const
{
    for (Bytes& fragment : mbim::Fragment(mbim::BuildIndicateStatus(service, cid, information), FragmentSizeLocked()))
        answer.fragments.push_back(std::move(fragment));
}

// Sessions end with the function, without indications.
void MbimFunction::CloseSessionsLocked(Answer& answer)
{
    for (uint32_t s = 0; s < kMaxSessions; ++s)
        if (sessions_[s].active) {
            sessions_[s].active = false;
            answer.sessionChanges.emplace_back(s, false);
        }
}

size_t MbimFunction::FragmentSizeLocked() const
{
    return std::min<size_t>(open_ ? maxControlTransfer_ : kMaxAnswerFragment, kMaxAnswerFragment);
}

void MbimFunction::Deliver(Answer answer, std::vector<Bytes>* direct)
{
    std::function<void(uint32_t, bool)> listener;
    {
        std::lock_guard<std::mutex> guard(lock_);
        listener = sessionListener_;
    }
    if (listener)
        for (const auto& [session, active] : answer.sessionChanges)
            listener(session, active);
    if (answer.delay > 0 && scheduler_ != nullptr) {
        std::lock_guard<std::mutex> guard(lock_);
        delayed_.push_back(scheduler_->After(answer.delay, [this, fragments = std::move(answer.fragments)] {
            for (const Bytes& fragment : fragments)
                if (sink_)
                    sink_(fragment);
        }));
        return;
    }
    for (Bytes& fragment : answer.fragments) {
        if (direct != nullptr)
            direct->push_back(std::move(fragment));
        else if (sink_)
            sink_(fragment);
    }
}

void MbimFunction::SetScript(const mbim::Uuid& service, uint32_t cid, Script script)
{
    std::lock_guard<std::mutex> guard(lock_);
    scripts_[{service.bytes, cid}] = std::move(script);
}

void MbimFunction::ClearScripts()
{
    std::lock_guard<std::mutex> guard(lock_);
    scripts_.clear();
}

void MbimFunction::SetConnectFailure(std::optional<uint32_t> status)
{
    std::lock_guard<std::mutex> guard(lock_);
    connectFailure_ = status;
}

std::vector<MbimFunction::Bytes> MbimFunction::Indicate(const mbim::Uuid& service, uint32_t cid, View information)
{
    Answer answer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (open_)
            IndicationLocked(service, cid, information, answer);
    }
    std::vector<Bytes> sent = answer.fragments;
    Deliver(std::move(answer), nullptr);
    return sent;
}

std::vector<MbimFunction::Bytes> MbimFunction::DropSession(uint32_t session)
{
    Answer answer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (session >= kMaxSessions || !sessions_[session].active)
            return {};
        Session& s = sessions_[session];
        s.active = false;
        answer.sessionChanges.emplace_back(session, false);
        if (open_)
            IndicationLocked(kBasicConnect, mbim::kCidConnect,
                             mbim::BuildConnectInfo(mbim::ConnectInfo{session, mbim::kActivationStateDeactivated, 0,
                                                                      s.ipType, s.contextType, 0}),
                             answer);
    }
    std::vector<Bytes> sent = answer.fragments;
    Deliver(std::move(answer), nullptr);
    return sent;
}

bool MbimFunction::IsOpen() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return open_;
}

uint32_t MbimFunction::MaxControlTransfer() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return maxControlTransfer_;
}

std::vector<uint32_t> MbimFunction::ActiveSessions() const
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<uint32_t> active;
    for (uint32_t s = 0; s < kMaxSessions; ++s)
        if (sessions_[s].active)
            active.push_back(s);
    return active;
}

void MbimFunction::SetSessionListener(std::function<void(uint32_t, bool)> listener)
{
    std::lock_guard<std::mutex> guard(lock_);
    sessionListener_ = std::move(listener);
}

} // namespace sim::modem
