// The modem's MBIM function: open state, per-transaction reassembly, the basic connect answers, the
// answers the library's own commands and snoops need, and the scripts of tests.
#include "sim/modem/mbim_function.h"

#include "sim/modem/at_interpreter.h"

#include <wwan_guids.h>

#include <algorithm>

namespace sim::modem {

namespace mbim = sim::mbim;

namespace {

constexpr mbim::Uuid kBasicConnect = mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_SERVICE);
constexpr mbim::Uuid kBasicConnectExt = mbim::Uuid::FromGuid(MBIM_BASIC_CONNECT_EXT_SERVICE);
constexpr mbim::Uuid kOemCustom = mbim::Uuid::FromGuid(MBIM_REVAD_OEM_CUST_SERVICE);
constexpr mbim::Uuid kAtService = mbim::Uuid::FromGuid(AT_SERVICE_UUID);
constexpr mbim::Uuid kModemEventService = mbim::Uuid::FromGuid(MODEM_EVENT_SERVICE_UUID);
constexpr uint32_t kCidAtCommand = 1;
constexpr mbim::Uuid kSarService = mbim::Uuid::FromGuid(MBIM_REVAD_5G_TOOLS_SERVICE);
constexpr uint32_t kCidSarProfile = 4;
constexpr uint32_t kCidRegisterState = 9;
constexpr uint32_t kCidSlotInfoStatus = 8; // basic connect extensions
constexpr size_t kRegisterStateFixed = 52;

// An OPEN message must be exactly this long; any other size gets a length-mismatch error.
constexpr size_t kOpenSize = 16;
constexpr size_t kFirstCommandSize = mbim::kCommandInfo;
// Fragment header fields: the total fragment count is at byte 12 and this fragment's index at 16.
constexpr size_t kTotalFragmentsOffset = 12;
// The log of commands taken keeps the latest ones only: the firmware's function runs for as long as the
// simulator does.
constexpr size_t kCommandsKept = 1024;
constexpr size_t kCurrentFragmentOffset = 16;

constexpr uint32_t kCidHomeProvider = 6;
constexpr uint32_t kCidLteAttachConfig = 3;
constexpr uint32_t kCidBaseStationsInfo = 11;
constexpr uint32_t kOemCidEsim = 1;
constexpr uint32_t kOemCidMultiSim = 2;

// Basic connect CIDs the function serves, as DEVICE_SERVICES lists them.
constexpr uint32_t kBasicConnectServed[] = {mbim::kCidDeviceCaps,       mbim::kCidSubscriberReadyStatus,
                                            mbim::kCidRadioState,       kCidHomeProvider,
                                            mbim::kCidConnect,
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
constexpr uint16_t kNoExtension = 0;
// From this extension release on SUBSCRIBER_READY_STATUS carries Flags at 4, moving the pairs by 4.
constexpr uint16_t kSubscriberFlagsVersion = 0x0300;

// HOME_PROVIDER: the SIM's network.
constexpr char16_t kHomeProviderId[] = u"00101";
constexpr char16_t kHomeProviderName[] = u"SIMMODEM NET";
constexpr uint32_t kProviderStateHome = 1;
constexpr uint32_t kUnknownSignal = 99;

// LTE_ATTACH_CONFIG: the set's Operation comes before the info record; BASE_STATIONS_INFO.
constexpr size_t kLteOperationSize = 4;
constexpr uint32_t kDataClassLte = 0x20;

constexpr uint32_t kIpv4Mtu = 1500;
constexpr uint32_t kIpv6Mtu = 1500;
constexpr uint32_t kIpConfigAvailable = 0xF; // address, gateway, DNS, MTU
// Builds 2001:db8:0:<group3>::<last> with each group big-endian: Ipv6(3, 0x10) is
// 2001:db8:0:3::10.
mbim::Ipv6 Ipv6(uint16_t group3, uint16_t last)
{
    mbim::Ipv6 a{};
    // The first three groups fix the 2001:db8:0 prefix and group3 fills the fourth, giving one /64
    // per value.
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
        // The DNS servers are shared by all sessions: 2001:db8:ffff::1 and ::2.
        configuration.ipv6Dns = {Ipv6(0xffff, 1), Ipv6(0xffff, 2)};
        configuration.ipv6Mtu = kIpv6Mtu;
    }
    return mbim::BuildIpConfigurationInfo(configuration);
}

mbim::Bytes DeviceCaps(uint32_t dataClass)
{
    // A 64-byte fixed part: eight 32-bit fields, then four string offset/size pairs at 32-56, the
    // first of which, the custom class, is empty.
    mbim::InfoBuilder b(64);
    b.U32(0, kDeviceTypeEmbedded);
    b.U32(4, kCellularClassGsm);
    b.U32(8, kVoiceClassNoVoice);
    b.U32(12, kSimClassRemovable);
    b.U32(16, dataClass);
    b.U32(20, kSmsCapsPduReceiveSend);
    b.U32(24, kControlCapsRegManual);
    // The session count reported is the same limit that ConnectLocked and IpConfigurationLocked
    // enforce.
    b.U32(28, MbimFunction::kMaxSessions);
    b.String(32, u"");
    b.String(40, kDeviceId);
    b.String(48, kFirmwareInfo);
    b.String(56, kHardwareInfo);
    return b.Take();
}

mbim::Bytes SubscriberReady(bool withFlags)
{
    // With Flags, the later fields move by 4: the IMSI pair sits at 8 instead of 4, the telephone
    // number's at 32 instead of 28, and the fixed part is 40 bytes instead of 36.
    const size_t at = withFlags ? 4 : 0;
    mbim::InfoBuilder b(36 + at);
    b.U32(0, kReadyStateInitialized);
    if (withFlags)
        b.U32(4, 0); // no flags
    b.String(4 + at, kImsi);
    b.String(12 + at, kIccid);
    b.U32(20 + at, 0);
    b.U32(24 + at, 1);
    b.String(28 + at, kTelephoneNumber);
    return b.Take();
}

mbim::Bytes ServiceElement(const mbim::Uuid& service, std::span<const uint32_t> cids)
{
    // 28 bytes plus 4 per CID: the 16-byte UUID, bytes 16-23 left zero, the CID count at 24 and
    // the CIDs from 28.
    mbim::Bytes e(28 + 4 * cids.size(), 0);
    std::copy(service.bytes.begin(), service.bytes.end(), e.begin());
    mbim::WriteU32(e, 24, uint32_t(cids.size()));
    for (size_t i = 0; i < cids.size(); ++i)
        mbim::WriteU32(e, 28 + 4 * i, cids[i]);
    return e;
}

mbim::Bytes DeviceServices()
{
    // The extension CIDs the function answers, listed in the second element.
    static constexpr uint32_t kExtServed[] = {kCidLteAttachConfig, kCidBaseStationsInfo, mbim::kCidVersion};
    mbim::InfoBuilder b(24);
    // Two service elements whose pairs sit at 8 and 16; the field at 4 stays 0.
    b.U32(0, 2);
    b.U32(4, 0);
    b.Data(8, ServiceElement(kBasicConnect, kBasicConnectServed));
    b.Data(16, ServiceElement(kBasicConnectExt, kExtServed));
    return b.Take();
}

// SIGNAL_STATE: a steady, fair signal (RSSI code 20, about -73 dBm; error rate unknown), reported at the
// host's default interval with no thresholds.
mbim::Bytes SignalState()
{
    constexpr uint32_t kRssiCode = 20;
    constexpr uint32_t kErrorRateUnknown = 99;
    constexpr uint32_t kNoThreshold = 0xFFFFFFFF;
    // Five 32-bit fields: the RSSI code, the error rate, two zero fields and the threshold field.
    mbim::Bytes info(20);
    mbim::WriteU32(info, 0, kRssiCode);
    mbim::WriteU32(info, 4, kErrorRateUnknown);
    mbim::WriteU32(info, 8, 0);
    mbim::WriteU32(info, 12, 0);
    mbim::WriteU32(info, 16, kNoThreshold);
    return info;
}

mbim::Bytes Version(uint16_t extended)
{
    // Four bytes, little-endian: the MBIM version 0x0100, then the extended release given.
    return {uint8_t(kMbimVersion), uint8_t(kMbimVersion >> 8), uint8_t(extended), uint8_t(extended >> 8)};
}

mbim::Bytes HomeProvider(std::u16string_view id)
{
    // A 32-byte fixed part: the provider id pair, the state, the name pair, the cellular class and
    // two unknown-signal fields.
    mbim::InfoBuilder b(32);
    b.String(0, id);
    b.U32(8, kProviderStateHome);
    b.String(12, kHomeProviderName);
    b.U32(20, kCellularClassGsm);
    b.U32(24, kUnknownSignal);
    b.U32(28, kUnknownSignal);
    return b.Take();
}

// One LTE serving cell of the SIM's network; no neighbours.
mbim::Bytes BaseStations()
{
    mbim::InfoBuilder cell(36);
    cell.String(0, kHomeProviderId);
    cell.U32(8, 0x01234567); // cell id
    cell.U32(12, 1300);      // EARFCN
    cell.U32(16, 42);        // physical cell id
    cell.U32(20, 0x0101);    // tracking area
    cell.U32(24, 0xFFFFFFA6); // RSRP -90
    cell.U32(28, 0xFFFFFFF6); // RSRQ -10
    cell.U32(32, 0);          // timing advance
    mbim::InfoBuilder b(80);
    b.U32(0, kDataClassLte);
    b.U32(4, 0);
    b.Data(32, cell.Take()); // the LTE serving cell; the other systems' pairs stay {0, 0}
    return b.Take();
}

// An LTE attach set's record (Operation, ElementCount, pairs, contexts) is whole when every pair lies
// behind the pairs and inside the information.
bool LteAttachSetIsWhole(mbim::View info)
{
    // The 4-byte Operation and the ElementCount must both be present.
    if (info.size() < kLteOperationSize + 4)
        return false;
    const uint64_t count = mbim::ReadU32(info, kLteOperationSize);
    // Computed in 64 bits so that a huge count or offset + size cannot wrap. A count of 2 gives
    // pairsEnd 4 + 4 + 16 = 24, so a non-empty pair starting at 20 would overlap the pairs and
    // fails.
    const uint64_t pairsEnd = kLteOperationSize + 4 + 8 * count;
    if (pairsEnd > info.size())
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = kLteOperationSize + 4 + 8 * i;
        const uint64_t offset = mbim::ReadU32(info, at), size = mbim::ReadU32(info, at + 4);
        // Empty pairs may point anywhere.
        if (size != 0 && (offset < pairsEnd || offset + size > info.size()))
            return false;
    }
    return true;
}

} // namespace

// Starts out advertising every data class up to 5G SA and extended release 0x0200; nothing is
// negotiated until the host sends VERSION.
MbimFunction::MbimFunction(Sink sink, sim::pci::Scheduler* scheduler, AtInterpreter* at)
    : sink_(std::move(sink)), scheduler_(scheduler), dataClass_(kDataClassUpToLte | kDataClass5gNsa | kDataClass5gSa),
      extendedVersion_(kMbimExtendedVersion), negotiatedVersion_(kNoExtension), homeProvider_(kHomeProviderId), at_(at)
{
}

MbimFunction::~MbimFunction()
{
    // The scheduled ids are swapped out under the lock, then each one is cancelled with lock_
    // released.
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
    // State changes happen under lock_, and the session listener and sink run after it is
    // released. Immediate fragments are returned to the caller instead of going through the sink.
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
    // Same as Handle, but immediate fragments go to the sink; nothing goes out when no sink is
    // set.
    for (const Bytes& out : Handle(fragment))
        if (sink_)
            sink_(out);
}

void MbimFunction::PowerOn()
{
    std::lock_guard<std::mutex> guard(lock_);
    // Power loss closes the function and forgets sessions, partial messages, the negotiated
    // release and the SAR pair; scripts, breakages, the command log, the test settings and pending
    // scheduled deliveries are kept.
    open_ = false;
    maxControlTransfer_ = 0;
    // The radio comes back on with power.
    radioOn_ = true;
    sessions_ = {};
    partials_.clear();
    negotiatedVersion_ = kNoExtension;
    sarIndex_ = 0;
    sarMode_ = 0;
}

MbimFunction::Answer MbimFunction::HandleLocked(View fragment)
{
    Answer answer;
    // The transaction id is read from byte 8 so that any error answer can carry it.
    const uint32_t tid = mbim::ReadU32(fragment, 8);
    auto error = [&answer, tid](uint32_t code) {
        answer.fragments.push_back(mbim::BuildFunctionError(tid, code));
        return answer;
    };
    // The length field at byte 4 must equal the number of bytes received.
    if (fragment.size() < mbim::kHeaderSize || mbim::ReadU32(fragment, 4) != fragment.size())
        return error(mbim::kErrorLengthMismatch);
    switch (mbim::ReadU32(fragment, 0)) {
    case mbim::kOpen: {
        if (fragment.size() != kOpenSize)
            return error(mbim::kErrorLengthMismatch);
        const uint32_t maxTransfer = mbim::ReadU32(fragment, mbim::kOpenMaxControlTransfer);
        // A maximum transfer that is too small is refused with OPEN_DONE, and the open state stays
        // as it was.
        if (maxTransfer < kMinControlTransfer) {
            answer.fragments.push_back(mbim::BuildOpenDone(tid, mbim::kStatusInvalidParameters));
            return answer;
        }
        CloseSessionsLocked(answer); // an OPEN while open starts over
        partials_.clear();
        negotiatedVersion_ = kNoExtension; // the host tells its release again after each OPEN
        open_ = true;
        maxControlTransfer_ = maxTransfer;
        answer.fragments.push_back(mbim::BuildOpenDone(tid, mbim::kStatusSuccess));
        return answer;
    }
    case mbim::kClose:
        // CLOSE ends sessions and partial messages and answers success even when the function is
        // already closed.
        CloseSessionsLocked(answer);
        partials_.clear();
        open_ = false;
        answer.fragments.push_back(mbim::BuildCloseDone(tid, mbim::kStatusSuccess));
        return answer;
    case mbim::kHostError:
        // The host abandons a transaction: its partial reassembly is dropped and nothing is
        // answered.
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
    // Any error drops the transaction's partial message, so its next fragment must start again at
    // index 0.
    auto error = [&](uint32_t code) {
        partials_.erase(tid);
        answer.fragments.push_back(mbim::BuildFunctionError(tid, code));
        return answer;
    };
    // No fragment may exceed the transfer size agreed at OPEN.
    if (fragment.size() > maxControlTransfer_)
        return error(mbim::kErrorMaxTransfer);
    if (fragment.size() < mbim::kFragmentHeaderSize)
        return error(mbim::kErrorLengthMismatch);
    const uint32_t total = mbim::ReadU32(fragment, kTotalFragmentsOffset);
    const uint32_t current = mbim::ReadU32(fragment, kCurrentFragmentOffset);
    auto it = partials_.find(tid);
    // With no partial message, the expected index is 0 and any total is taken.
    const uint32_t next = it != partials_.end() ? it->second.next : 0;
    const bool sameMessage = it == partials_.end() || it->second.total == total;
    // Each later fragment must carry the next index and the same total. With a total of 3,
    // fragments 0 then 2 fail with out-of-sequence and the partial message is dropped.
    if (total == 0 || current >= total || current != next || !sameMessage)
        return error(mbim::kErrorFragmentOutOfSequence);
    // Only the first fragment must hold the full command header.
    if (current == 0 && fragment.size() < kFirstCommandSize)
        return error(mbim::kErrorLengthMismatch);

    // Creates the entry for a new transaction.
    Partial& partial = partials_[tid];
    partial.total = total;
    partial.next++;
    // The reassembler joins the fragments; a length error from it ends the transaction.
    mbim::Reassembler::Result joined = partial.reassembler.Feed(fragment);
    if (!joined.error.empty())
        return error(mbim::kErrorLengthMismatch);
    // More fragments are to come, so nothing is answered yet.
    if (!joined.message)
        return answer;
    // The transaction is finished either way, so its partial message goes before parsing.
    partials_.erase(tid);
    std::optional<mbim::Message> command = mbim::Parse(*joined.message);
    if (!command)
        return error(mbim::kErrorLengthMismatch);
    if (commands_.size() == kCommandsKept)
        commands_.erase(commands_.begin());
    // The whole reassembled message is logged, not each fragment.
    commands_.push_back(*joined.message);
    DispatchLocked(*command, answer);
    return answer;
}

void MbimFunction::DispatchLocked(const mbim::Message& command, Answer& answer)
{
    // A breakage takes precedence over a script, and a script over the built-in answers.
    if (BrokenLocked(command, answer))
        return;
    auto it = scripts_.find({command.service.bytes, command.cid});
    if (it == scripts_.end()) {
        BuiltInLocked(command, answer);
        return;
    }
    // Copied before the count is decremented, since erasing the entry would invalidate it. A times
    // of 0 keeps the script for good; a times of n applies it to the next n commands.
    const Script script = it->second;
    if (script.times != 0 && --it->second.times == 0)
        scripts_.erase(it);
    // A silent script swallows the command: no answer is sent and the built-in handler makes no
    // state change.
    if (script.silent)
        return;
    // The delay applies whether the script answers with its own status or with the built-in
    // answer.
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
    // Library-facing answers come first, then AT, then SAR; any service other than basic connect
    // gets NO_DEVICE_SUPPORT.
    if (LibraryFacingLocked(command, answer))
        return;
    // AT commands are served only when an interpreter was given, and only as sets.
    if (at_ != nullptr && command.service == kAtService && command.cid == kCidAtCommand && set) {
        AtCommandLocked(command, answer);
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
    case mbim::kCidDeviceCaps: done(mbim::kStatusSuccess, DeviceCaps(dataClass_)); return;
    case mbim::kCidSubscriberReadyStatus:
        // The Flags variant is used only once the negotiated extension release is 0x0300 or later.
        done(mbim::kStatusSuccess, SubscriberReady(negotiatedVersion_ >= kSubscriberFlagsVersion));
        return;
    case mbim::kCidDeviceServices: done(mbim::kStatusSuccess, DeviceServices()); return;
    case mbim::kCidIpConfiguration: IpConfigurationLocked(command, answer); return;
    case mbim::kCidSignalState: done(mbim::kStatusSuccess, SignalState()); return;
    default: done(mbim::kStatusNoDeviceSupport); return;
    }
}

// Returns true when it answered the command; false hands the command back to BuiltInLocked.
bool MbimFunction::LibraryFacingLocked(const mbim::Message& command, Answer& answer)
{
    const bool query = command.commandType == mbim::kQuery;
    const bool set = command.commandType == mbim::kSet;
    auto done = [&](uint32_t status, View information = {}) { DoneLocked(command, status, information, answer); };
    if (command.service == kBasicConnect && command.cid == kCidHomeProvider) {
        if (query)
            done(mbim::kStatusSuccess, HomeProvider(homeProvider_));
        else
            done(mbim::kStatusNoDeviceSupport);
        return true;
    }
    // Both OEM CIDs succeed with no information, whatever the command type.
    if (command.service == kOemCustom && (command.cid == kOemCidEsim || command.cid == kOemCidMultiSim)) {
        done(mbim::kStatusSuccess);
        return true;
    }
    if (command.service != kBasicConnectExt)
        return false;
    switch (command.cid) {
    case mbim::kCidVersion: {
        // The host tells its releases; the answer is the function's, and both speak the lower one.
        if (!(query || set) || command.information.size() < 4) {
            done(mbim::kStatusInvalidParameters);
            return true;
        }
        // The low 16 bits are the host's MBIM version and the high 16 its extended release. A host
        // release of 0x0300 against the function's 0x0200 negotiates 0x0200, so
        // SUBSCRIBER_READY_STATUS stays without Flags.
        const uint32_t versions = mbim::ReadU32(command.information, 0);
        versionReceived_ = std::make_pair(uint16_t(versions), uint16_t(versions >> 16));
        negotiatedVersion_ = std::min(versionReceived_->second, extendedVersion_);
        done(mbim::kStatusSuccess, Version(extendedVersion_));
        return true;
    }
    case kCidLteAttachConfig:
        if (set) {
            if (!LteAttachSetIsWhole(command.information)) {
                done(mbim::kStatusInvalidParameters);
                return true;
            }
            // The set is kept as sent, Operation included; queries answer with a converted copy.
            lteAttachConfigSet_ = command.information;
        }
        if (query || set)
            done(mbim::kStatusSuccess, LteAttachConfigInfoLocked());
        else
            done(mbim::kStatusNoDeviceSupport);
        return true;
    case kCidBaseStationsInfo:
        // Only a query gets the base station information.
        done(query ? mbim::kStatusSuccess : mbim::kStatusNoDeviceSupport, query ? BaseStations() : Bytes{});
        return true;
    default:
        return false;
    }
}

// The configuration as a query answers it: the set's record without its Operation, its offsets
// counted from the record's start; no contexts before a set.
MbimFunction::Bytes MbimFunction::LteAttachConfigInfoLocked() const
{
    // Before any set, the answer is four zero bytes: an element count of 0.
    if (lteAttachConfigSet_.empty())
        return Bytes(4, 0);
    Bytes info(lteAttachConfigSet_.begin() + kLteOperationSize, lteAttachConfigSet_.end());
    const uint32_t count = mbim::ReadU32(info, 0);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = 4 + 8 * size_t(i);
        // Non-empty pairs move back by the 4 removed bytes: an offset of 28 in the set becomes 24.
        if (mbim::ReadU32(info, at + 4) != 0)
            mbim::WriteU32(info, at, mbim::ReadU32(info, at) - uint32_t(kLteOperationSize));
    }
    return info;
}

bool MbimFunction::BrokenLocked(const mbim::Message& command, Answer& answer)
{
    auto it = breakages_.find({command.service.bytes, command.cid});
    if (it == breakages_.end())
        return false;
    // Copied before erasing, as in DispatchLocked; times counts down the same way.
    const Breakage breakage = it->second;
    if (breakage.times != 0 && --it->second.times == 0)
        breakages_.erase(it);
    // The command is then answered with an error message that carries value as its code.
    if (breakage.kind == Breakage::Kind::FunctionError) {
        answer.fragments.push_back(mbim::BuildFunctionError(command.transactionId, breakage.value));
        return true;
    }
    Bytes whole = mbim::BuildCommandDone(command.transactionId, command.service, command.cid, mbim::kStatusSuccess,
                                         breakage.information);
    switch (breakage.kind) {
    case Breakage::Kind::ShortHeader:
        // Cut to kCommandInfoLength - 4 bytes, so the message ends 4 bytes before the information
        // length field; the length at 4 is rewritten to the new size.
        whole.resize(mbim::kCommandInfoLength - 4);
        mbim::WriteU32(whole, 4, uint32_t(whole.size()));
        answer.fragments.push_back(std::move(whole));
        break;
    case Breakage::Kind::InformationBeyondBytes:
        // The information length claims 16 more bytes than the information carried.
        mbim::WriteU32(whole, mbim::kCommandInfoLength, uint32_t(breakage.information.size() + 16));
        answer.fragments.push_back(std::move(whole));
        break;
    default:
        // Other kinds send the whole answer in fragments of value bytes, no larger than the normal
        // fragment size.
        for (Bytes& fragment : mbim::Fragment(whole, std::min<size_t>(breakage.value, FragmentSizeLocked())))
            answer.fragments.push_back(std::move(fragment));
        break;
    }
    return true;
}

void MbimFunction::SarProfileLocked(const mbim::Message& command, Answer& answer)
{
    const View info = command.information;
    if (command.commandType == mbim::kSet) {
        // A set needs the 4-byte index; the mode at 4 changes only when 8 bytes came.
        if (info.size() < 4) {
            DoneLocked(command, mbim::kStatusInvalidParameters, {}, answer);
            return;
        }
        sarIndex_ = mbim::ReadU32(info, 0);
        if (info.size() >= 8)
            sarMode_ = mbim::ReadU32(info, 4);
    }
    // Query and set both answer with the current index and mode.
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

std::vector<MbimFunction::Bytes> MbimFunction::SetNetwork(uint32_t registerState, const std::u16string& providerId)
{
    mbim::InfoBuilder b(kRegisterStateFixed);
    // The register state goes at 4 and 1 (automatic) at 8, and the provider id and name pairs at
    // 20 and 28; other fields stay zero. Nothing is sent while the function is closed.
    b.U32(4, registerState);
    b.U32(8, 1); // automatic
    b.String(20, providerId);
    b.String(28, u"Network");
    return Indicate(kBasicConnect, kCidRegisterState, b.Take());
}

std::vector<MbimFunction::Bytes> MbimFunction::SetSlotState(uint32_t slot, uint32_t state)
{
    // Slot and state as two 32-bit fields of an indication on the extension service.
    mbim::Bytes info(8, 0);
    mbim::WriteU32(info, 0, slot);
    mbim::WriteU32(info, 4, state);
    return Indicate(kBasicConnectExt, kCidSlotInfoStatus, info);
}

void MbimFunction::RadioStateLocked(const mbim::Message& command, Answer& answer)
{
    // Builds the state fresh each time, so the indication carries the state after the set.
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
    // Only a set of 0 or 1 changes the radio; any other command type or value is invalid.
    if (command.commandType != mbim::kSet || command.information.size() < 4 || requested > 1) {
        DoneLocked(command, mbim::kStatusInvalidParameters, {}, answer);
        return;
    }
    const bool changed = radioOn_ != (requested == 1);
    radioOn_ = requested == 1;
    DoneLocked(command, mbim::kStatusSuccess, state(), answer);
    // The indication follows the answer, and only when the state actually changed.
    if (changed)
        IndicationLocked(kBasicConnect, mbim::kCidRadioState, state(), answer);
}

void MbimFunction::AtCommandLocked(const mbim::Message& command, Answer& answer)
{
    // The information bytes are taken as AT text as they are.
    const std::string_view text(reinterpret_cast<const char*>(command.information.data()), command.information.size());
    const AtInterpreter::Answer at = at_->Execute(text);
    // A silent answer sends nothing, and its events are dropped with it.
    if (at.silent)
        return;
    // The AT answer's delay applies to the MBIM answer and, through Deliver, to its events.
    answer.delay = at.delay;
    // NO_DEVICE_SUPPORT replies carry no text and, since they return here, no events.
    if (at.noDeviceSupport) {
        DoneLocked(command, mbim::kStatusNoDeviceSupport, {}, answer);
        return;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(at.text.data());
    DoneLocked(command, mbim::kStatusSuccess, View(bytes, at.text.size()), answer);
    for (const AtInterpreter::Event& event : at.events) {
        const View information(reinterpret_cast<const uint8_t*>(event.text.data()), event.text.size());
        Answer indication;
        AtEventLocked(information, indication);
        // Each event becomes its own indication fragments, which Deliver sends event.delay after
        // the answer.
        answer.later.emplace_back(event.delay, std::move(indication.fragments));
    }
}

void MbimFunction::ConnectLocked(const mbim::Message& command, Answer& answer)
{
    auto info = [this](uint32_t session, bool active, uint32_t ipType, const mbim::Uuid& context) {
        // Every reported session id is ORed with sessionIdHighBits_.
        return mbim::BuildConnectInfo(mbim::ConnectInfo{
            session | sessionIdHighBits_, active ? mbim::kActivationStateActivated : mbim::kActivationStateDeactivated, 0,
            ipType, context, 0});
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
    // Reports the request's IP type and context, not the session's stored ones.
    auto answerWith = [&](uint32_t status) {
        DoneLocked(command, status, info(s, session.active, request->ipType, request->contextType), answer);
    };
    // A forced failure answers every set with that status and changes no session.
    if (connectFailure_)
        return answerWith(*connectFailure_);
    if (request->activationCommand == mbim::kActivationActivate) {
        if (!radioOn_)
            return answerWith(mbim::kStatusRadioPowerOff);
        if (session.active) // activated again: stays as it is
            return answerWith(mbim::kStatusSuccess);
        // Activation replaces the whole session record with the request's IP type and context.
        session = Session{true, request->ipType, request->contextType};
    } else if (request->activationCommand == mbim::kActivationDeactivate) {
        if (!session.active)
            return answerWith(mbim::kStatusContextNotActivated);
        // Deactivation keeps the session's IP type and context, so a later query or DropSession
        // still reports them.
        session.active = false;
    } else {
        return invalid();
    }
    const mbim::Bytes state = info(s, session.active, session.ipType, session.contextType);
    // Success sends the answer, then a CONNECT indication with the same state, and queues the
    // change for the session listener.
    DoneLocked(command, mbim::kStatusSuccess, state, answer);
    IndicationLocked(kBasicConnect, mbim::kCidConnect, state, answer);
    answer.sessionChanges.emplace_back(s, session.active);
}

void MbimFunction::IpConfigurationLocked(const mbim::Message& command, Answer& answer)
{
    const uint32_t s = mbim::ReadU32(command.information, 0);
    // Invalid when the information is short or the session is out of range; an inactive session
    // gets CONTEXT_NOT_ACTIVATED.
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
    // The whole answer is split at the current fragment size, so a small transfer size gives
    // several fragments.
    for (Bytes& fragment : mbim::Fragment(whole, FragmentSizeLocked()))
        answer.fragments.push_back(std::move(fragment));
}

void MbimFunction::IndicationLocked(const mbim::Uuid& service, uint32_t cid, View information, Answer& answer) const
{
    for (Bytes& fragment : mbim::Fragment(mbim::BuildIndicateStatus(service, cid, information), FragmentSizeLocked()))
        answer.fragments.push_back(std::move(fragment));
}

void MbimFunction::AtEventLocked(View information, Answer& answer) const
{
    IndicationLocked(kAtService, kCidAtCommand, information, answer);
    // When enabled, the same text is also indicated on the modem event service, right after.
    if (atEventsOnModemEventService_)
        IndicationLocked(kModemEventService, kCidAtCommand, information, answer);
}

// Sessions end with the function, without indications.
void MbimFunction::CloseSessionsLocked(Answer& answer)
{
    for (uint32_t s = 0; s < kMaxSessions; ++s)
        if (sessions_[s].active) {
            sessions_[s].active = false;
            // Each session that ends is still reported to the session listener.
            answer.sessionChanges.emplace_back(s, false);
        }
}

size_t MbimFunction::FragmentSizeLocked() const
{
    // While open, the smaller of the host's maximum transfer and kMaxAnswerFragment; while closed,
    // kMaxAnswerFragment.
    return std::min<size_t>(open_ ? maxControlTransfer_ : kMaxAnswerFragment, kMaxAnswerFragment);
}

void MbimFunction::Deliver(Answer answer, std::vector<Bytes>* direct)
{
    std::function<void(uint32_t, bool)> listener;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The listener is copied under lock_ and called without it.
        listener = sessionListener_;
    }
    if (listener)
        for (const auto& [session, active] : answer.sessionChanges)
            listener(session, active);
    // What follows the answer at once goes with it; what follows it later, through the sink.
    std::vector<std::pair<LONGLONG, std::vector<Bytes>>> afterwards;
    for (auto& [delay, fragments] : answer.later) {
        // An event with a positive delay is scheduled relative to the answer's own delay: an
        // answer delay of 5 and an event delay of 3 give 8. Without a scheduler, or at delay 0,
        // the event's fragments join the answer.
        if (delay > 0 && scheduler_ != nullptr)
            afterwards.emplace_back(answer.delay + delay, std::move(fragments));
        else
            for (Bytes& fragment : fragments)
                answer.fragments.push_back(std::move(fragment));
    }
    if (answer.delay > 0 && scheduler_ != nullptr) {
        // A delayed answer goes first in the schedule list, ahead of its events.
        afterwards.insert(afterwards.begin(), {answer.delay, std::move(answer.fragments)});
    } else {
        for (Bytes& fragment : answer.fragments) {
            // Immediate fragments go to the caller's vector when one is given, otherwise to the
            // sink.
            if (direct != nullptr)
                direct->push_back(std::move(fragment));
            else if (sink_)
                sink_(fragment);
        }
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Each scheduled id is kept so that the destructor can cancel it.
    for (auto& [delay, fragments] : afterwards)
        delayed_.push_back(scheduler_->After(delay, [this, fragments = std::move(fragments)] {
            for (const Bytes& fragment : fragments)
                if (sink_)
                    sink_(fragment);
        }));
}

void MbimFunction::SetAtEventsOnModemEventService(bool also)
{
    std::lock_guard<std::mutex> guard(lock_);
    atEventsOnModemEventService_ = also;
}

void MbimFunction::SetScript(const mbim::Uuid& service, uint32_t cid, Script script)
{
    std::lock_guard<std::mutex> guard(lock_);
    // A new script for the same service and CID replaces the old one.
    scripts_[{service.bytes, cid}] = std::move(script);
}

void MbimFunction::ClearScripts()
{
    std::lock_guard<std::mutex> guard(lock_);
    // Breakages are cleared along with the scripts.
    scripts_.clear();
    breakages_.clear();
}

void MbimFunction::SetBreakage(const mbim::Uuid& service, uint32_t cid, Breakage breakage)
{
    std::lock_guard<std::mutex> guard(lock_);
    breakages_[{service.bytes, cid}] = std::move(breakage);
}

void MbimFunction::SetConnectFailure(std::optional<uint32_t> status)
{
    std::lock_guard<std::mutex> guard(lock_);
    // nullopt ends the forced failure.
    connectFailure_ = status;
}

void MbimFunction::SetConnectSessionIdHighBits(uint32_t bits)
{
    // ORed into every session id the function reports, in answers and in indications.
    std::lock_guard<std::mutex> guard(lock_);
    sessionIdHighBits_ = bits;
}

std::vector<MbimFunction::Bytes> MbimFunction::Indicate(const mbim::Uuid& service, uint32_t cid, View information)
{
    Answer answer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // While closed, nothing is built, sent or returned.
        if (open_)
            IndicationLocked(service, cid, information, answer);
    }
    // Copied before Deliver moves the fragments away; they go to the sink or the scheduler.
    std::vector<Bytes> sent = answer.fragments;
    Deliver(std::move(answer), nullptr);
    return sent;
}

std::vector<MbimFunction::Bytes> MbimFunction::IndicateAtEvent(std::string_view text)
{
    Answer answer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (open_)
            AtEventLocked(View(reinterpret_cast<const uint8_t*>(text.data()), text.size()), answer);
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
        // An unknown or already inactive session changes nothing and sends nothing.
        if (session >= kMaxSessions || !sessions_[session].active)
            return {};
        Session& s = sessions_[session];
        s.active = false;
        // The listener hears of the drop even while the function is closed; the host only gets the
        // indication while it is open.
        answer.sessionChanges.emplace_back(session, false);
        if (open_)
            IndicationLocked(kBasicConnect, mbim::kCidConnect,
                             mbim::BuildConnectInfo(mbim::ConnectInfo{session | sessionIdHighBits_,
                                                                      mbim::kActivationStateDeactivated, 0,
                                                                      s.ipType, s.contextType, 0}),
                             answer);
    }
    std::vector<Bytes> sent = answer.fragments;
    Deliver(std::move(answer), nullptr);
    return sent;
}

void MbimFunction::SetDataClass(uint32_t dataClass)
{
    std::lock_guard<std::mutex> guard(lock_);
    dataClass_ = dataClass;
}

void MbimFunction::SetExtendedVersion(uint16_t bcdVersion)
{
    std::lock_guard<std::mutex> guard(lock_);
    extendedVersion_ = bcdVersion;
}

void MbimFunction::SetHomeProvider(std::u16string providerId)
{
    std::lock_guard<std::mutex> guard(lock_);
    homeProvider_ = std::move(providerId);
}

std::optional<std::pair<uint16_t, uint16_t>> MbimFunction::VersionReceived() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return versionReceived_;
}

MbimFunction::Bytes MbimFunction::LteAttachConfigSet() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return lteAttachConfigSet_;
}

std::vector<MbimFunction::Bytes> MbimFunction::Commands() const
{
    std::lock_guard<std::mutex> guard(lock_);
    // Returned as a copy, oldest first.
    return commands_;
}

std::vector<MbimFunction::Bytes> MbimFunction::IndicateLteAttachConfig()
{
    Bytes info;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Built under the lock and sent after releasing it, since Indicate takes lock_ itself and
        // std::mutex is not recursive.
        info = LteAttachConfigInfoLocked();
    }
    return Indicate(kBasicConnectExt, kCidLteAttachConfig, info);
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
    // Replaces any earlier listener; an empty one turns notifications off.
    sessionListener_ = std::move(listener);
}

} // namespace sim::modem
