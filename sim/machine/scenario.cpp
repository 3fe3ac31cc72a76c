#include "scenario.h"

#include <host/host.h>
#include <host/image.h>
#include <host/loader.h>
#include <host/pnp.h>
#include <host/registry.h>
#include <host/services.h>
#include <host/trace.h>
#include <host/utf.h>
#include <wdm.h>
#include <winsvc.h>
#include <wwan_guids.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <functional>
#include <mutex>
#include <span>

#include "sim/mbim/mbim.h"
#include "sim/modem/firmware.h"
#include "sim/install/vandrel_install.h"
#include "sim/peers/com_pty.h"
#include "sim/peers/device_mode_peer.h"
#include "sim/peers/mbim_host.h"
#include "scenario_filter.h"
#include "scenario_steps.h"

namespace sim::machine
{

namespace mbim = sim::mbim;

ScenarioResult Failure(std::string step, std::string why, std::vector<std::string> notes)
{
    return {false, std::move(step), std::move(why), std::move(notes)};
}

namespace
{

struct Check {
    const char* step;
    std::function<bool()> holds;
    const char* why;
};

bool ImageLoaded(const std::string& name)
{
    for (host::Image* image : host::ImageList())
        if (host::ImageName(image) == name)
            return true;
    return false;
}

std::u16string ValueText(const host::RegistryValue& value)
{
    std::u16string text(reinterpret_cast<const char16_t*>(value.data.data()), value.data.size() / 2);
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    return text;
}

// The ports of the modem's COM children that the port driver serves: each started (which takes its
// function driver), under the port name its hardware key holds, which the port driver entered in the
// serial device map. None when any of them is not so.
std::vector<std::string> NamedComPorts()
{
    const std::vector<std::pair<std::u16string, std::u16string>> map = sim::peers::SerialDeviceMap();
    const std::span<const sim::install::ComPortMatch> matches = sim::install::VandrelComPorts();
    std::vector<std::string> names;
    for (const host::PnpDeviceView& child : host::PnpDevices()) {
        if (child.parentInstanceId != kModemInstance || child.hardwareIds.empty() ||
            std::none_of(matches.begin(), matches.end(), [&child](const sim::install::ComPortMatch& match) {
                return match.hardwareId == child.hardwareIds[0];
            }))
            continue; // the GNSS child: no data path, no port
        std::optional<host::RegistryValue> port =
            host::RegistryGetValue(std::u16string(host::kEnumKey) + u"\\" + child.instanceId + u"\\Device Parameters",
                                   u"PortName");
        if (child.state != host::PnpState::Started || !port.has_value() ||
            std::none_of(map.begin(), map.end(), [&port](const auto& entry) { return entry.second == ValueText(*port); }))
            return {};
        names.push_back(host::utf::ToUtf8(ValueText(*port)));
    }
    return names;
}

} // namespace

// All six deliverables in their places and the package up: the checks after the machine's own start.
ScenarioResult Boot(Machine& machine, LONGLONG limit)
{
    if (!machine.Running())
        machine.Start(limit);
    if (const MachineStep* failed = machine.Failed())
        return Failure(failed->name, failed->why);
    std::vector<std::string> ports;
    const Check checks[] = {
        {"images loaded",
         [] {
             // The port driver's place is the COM children's check.
             for (const char* image : {"Taluvo", "Ostravel", "Sorvanta", "Quenmark", "DeviceModePeer"})
                 if (!ImageLoaded(image))
                     return false;
             return true;
         },
         "an image of the package is not loaded"},
        {"COM ports named", [&ports] { return !(ports = NamedComPorts()).empty(); },
         "a COM child with a data path has no named port of the port driver"},
        {"service running",
         [] {
             std::vector<SERVICE_STATUS> history = host::ServiceStatusHistory(kBrennickService);
             return host::ServiceProcess(kBrennickService) != nullptr && !history.empty() &&
                    history.back().dwCurrentState == SERVICE_RUNNING;
         },
         "the service is not running"},
        {"filter installed from its package", [] { return !Machine::InstalledFilterVersion().empty(); },
         "the service recorded no filter version"},
        {"filter attached", [] { return Machine::FilterWorkingMode() != 0; }, "the filter's control device is closed"},
        {"MBIM function open", [&machine] { return machine.Host() != nullptr && machine.Host()->IsOpen(); },
         "the OS side's MBIM function is closed"},
    };
    for (const Check& check : checks)
        if (!check.holds())
            return Failure(check.step, check.why);
    std::string named;
    for (const std::string& port : ports)
        named += (named.empty() ? "" : ", ") + port;
    return {true, {}, {}, {"COM ports named by the port driver: " + named}};
}

bool WaitUntil(Machine& machine, const std::function<bool()>& done, LONGLONG end)
{
    LARGE_INTEGER step;
    step.QuadPart = -10 * 10'000;
    while (!done()) {
        if (host::ClockNow() >= end || machine.Interrupted())
            return false;
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    return true;
}

namespace
{

constexpr uint32_t kSessions = 2;

// Packet n of a session: IPv4 carrying UDP, 64 to 1400 bytes; the payload starts with the session and
// n and goes on with bytes that both name.
mbim::Bytes UdpPacket(uint32_t session, uint32_t n)
{
    const size_t size = 64 + (n * 277 + session * 61) % 1337;
    mbim::Bytes packet(size, 0);
    packet[0] = 0x45;
    packet[2] = UCHAR(size >> 8);
    packet[3] = UCHAR(size);
    packet[8] = 64;
    packet[9] = 17;                                       // UDP
    packet[12] = 10, packet[13] = 0, packet[14] = UCHAR(session), packet[15] = 2; // 10.0.s.2
    packet[16] = 10, packet[17] = 0, packet[18] = UCHAR(session), packet[19] = 1;
    packet[20] = 0x30, packet[21] = 0x39, packet[22] = 0x30, packet[23] = 0x39; // ports 12345
    packet[24] = UCHAR((size - 20) >> 8);
    packet[25] = UCHAR(size - 20);
    mbim::WriteU32(packet, 28, session);
    mbim::WriteU32(packet, 32, n);
    for (size_t i = 36; i < size; i++)
        packet[i] = UCHAR(n * 31 + i + session);
    return packet;
}

// What came back on one session: each packet checked against the one sent with its number.
struct SessionTally {
    uint64_t received = 0;
    uint64_t bytes = 0;
    uint64_t corrupt = 0;    // not the packet that was sent under its number, or on another session
    uint64_t outOfOrder = 0; // a number other than the next one expected (a repeat counts here too)
    uint32_t next = 0;
};

bool Activated(const sim::peers::MbimHost::ConnectResult& result, uint32_t state)
{
    return result.answer.status == STATUS_SUCCESS && result.answer.mbimStatus == 0 && result.activationState == state;
}

} // namespace

struct Traffic::State {
    void Take(uint32_t session, mbim::View packet)
    {
        std::lock_guard<std::mutex> guard(lock);
        SessionTally& tally = sessions[session];
        tally.received++;
        tally.bytes += packet.size();
        if (packet.size() < 36 || mbim::ReadU32(packet, 28) != session) {
            tally.corrupt++;
            return;
        }
        const uint32_t n = mbim::ReadU32(packet, 32);
        const mbim::Bytes sent = UdpPacket(session, n);
        if (!std::equal(sent.begin(), sent.end(), packet.begin(), packet.end()))
            tally.corrupt++;
        if (n != tally.next)
            tally.outOfOrder++;
        tally.next = n + 1;
    }
    SessionTally Of(uint32_t session)
    {
        std::lock_guard<std::mutex> guard(lock);
        return sessions[session];
    }

    std::mutex lock;
    std::array<SessionTally, kSessions> sessions{};
    uint32_t sent = 0; // per session
};

Traffic::Traffic(Machine& machine) : machine_(machine), state_(std::make_shared<State>())
{
    for (uint32_t session = 0; session < kSessions; session++)
        machine_.Host()->SetReceiveSink(session,
                                        [state = state_, session](mbim::View packet) { state->Take(session, packet); });
}

Traffic::~Traffic()
{
    for (uint32_t session = 0; session < kSessions; session++)
        machine_.Host()->SetReceiveSink(session, nullptr);
}

ScenarioResult Traffic::Send(uint32_t count)
{
    sim::peers::MbimHost& host = *machine_.Host();
    for (uint32_t n = state_->sent; n < state_->sent + count; n++)
        for (uint32_t session = 0; session < kSessions; session++)
            if (machine_.Interrupted())
                return Failure("packets sent", "interrupted");
            else if (host.Transmit(session, UdpPacket(session, n)) != STATUS_SUCCESS)
                return Failure("packets sent", "a transmit on session " + std::to_string(session) + " failed");
    state_->sent += count;
    return {true, {}, {}, {}};
}

uint64_t Traffic::Received(uint32_t session) const
{
    return state_->Of(session).received;
}

bool Traffic::WaitBack(LONGLONG end)
{
    return WaitUntil(
        machine_,
        [this] {
            for (uint32_t session = 0; session < kSessions; session++)
                if (Received(session) < state_->sent)
                    return false;
            return true;
        },
        end);
}

ScenarioResult Traffic::Check(ScenarioResult result) const
{
    for (uint32_t session = 0; session < kSessions; session++) {
        const SessionTally got = state_->Of(session);
        result.notes.push_back("session " + std::to_string(session) + ": " + std::to_string(state_->sent) +
                               " packets sent, " + std::to_string(got.received) + " received (" +
                               std::to_string(got.bytes) + " bytes), " + std::to_string(got.corrupt) + " corrupt, " +
                               std::to_string(got.outOfOrder) + " out of order");
        if (result.passed && (got.received != state_->sent || got.corrupt != 0 || got.outOfOrder != 0))
            result = Failure("packets back",
                             "session " + std::to_string(session) + " did not get every packet back once, intact "
                             "and in order",
                             result.notes);
    }
    return result;
}

ScenarioResult ConnectSessions(Machine& machine)
{
    sim::peers::MbimHost& host = *machine.Host();
    const mbim::Bytes radioOn = {1, 0, 0, 0};
    sim::peers::MbimHost::Answer radio = host.Command(mbim::kBasicConnect, mbim::kCidRadioState, mbim::kSet, radioOn);
    if (radio.status != STATUS_SUCCESS || radio.mbimStatus != 0)
        return Failure("radio on", "the RADIO_STATE set was not answered with success");
    for (uint32_t session = 0; session < kSessions; session++)
        if (!Activated(host.Connect(session, u"internet", mbim::kIpV4), mbim::kActivationStateActivated) ||
            !host.LinkUp(session))
            return Failure("session " + std::to_string(session) + " connected", "the CONNECT did not activate it");
    machine.Board()->board.modem.Dpmaif().SetLoopback(true);
    return {true, {}, {}, {}};
}

ScenarioResult BootAndConnect(Machine& machine, LONGLONG limit)
{
    ScenarioResult result = Boot(machine, limit);
    return result.passed ? ConnectSessions(machine) : result;
}

ScenarioResult DisconnectSessions(Machine& machine, ScenarioResult result)
{
    for (uint32_t session = 0; session < kSessions; session++)
        if (!Activated(machine.Host()->Disconnect(session), mbim::kActivationStateDeactivated) && result.passed)
            result = Failure("disconnected", "session " + std::to_string(session) + " was not deactivated",
                             result.notes);
    return result;
}

namespace
{

// Radio on, sessions 0 and 1 connected, packets each way on both through the adapters' queues and the
// modem's loopback, every one back once, intact and in order per session; then both disconnected.
ScenarioResult Connect(Machine& machine, LONGLONG limit)
{
    const LONGLONG end = host::ClockNow() + limit;
    ScenarioResult result = BootAndConnect(machine, limit);
    if (!result.passed)
        return result;
    {
        Traffic traffic(machine);
        result = traffic.Send(kPacketsPerSession);
        if (result.passed)
            traffic.WaitBack(end);
        result = traffic.Check(result);
    }
    return DisconnectSessions(machine, result);
}

constexpr uint32_t kCidSar = 4;
// The bridge numbers its own commands from the top of the id space downward, far from the host's.
constexpr uint32_t kBridgeIdFloor = 0x80000000;
// Within 1500 of the host's highest id the miniport moves a bridge id down by this much.
constexpr uint32_t kBridgeIdShift = 5000;
constexpr uint32_t kNearBridgeIds = 1200;

std::string Hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

mbim::Bytes SarSet(uint32_t table, uint32_t mode)
{
    mbim::Bytes set(8);
    mbim::WriteU32(set, 0, table);
    mbim::WriteU32(set, 4, mode);
    return set;
}

// A SAR set and a query on the vendor SAR service from the OS side: route 1, through the bridge and the
// library, which sends the set to the modem under the bridge's own transaction id; the query answers
// the profile the modem holds. Once the host's ids come near the bridge's, the miniport moves the
// bridge's id down by 5000 on the way to the modem, and the answer still finds its way back.
ScenarioResult Sar(Machine& machine, LONGLONG limit)
{
    ScenarioResult boot = Boot(machine, limit);
    if (!boot.passed)
        return boot;
    const mbim::Uuid sar = mbim::Uuid::FromGuid(MBIM_REVAD_5G_TOOLS_SERVICE);
    sim::peers::MbimHost& host = *machine.Host();
    sim::modem::MbimFunction& modem = machine.Board()->firmware.Mbim();
    ScenarioResult result{true, {}, {}, {}};
    // The set goes to the modem once; the id it came under, or nothing.
    auto setReached = [&](const mbim::Bytes& set) -> std::optional<uint32_t> {
        const size_t before = modem.Commands().size();
        sim::peers::MbimHost::Answer done = host.Command(sar, kCidSar, mbim::kSet, set);
        if (done.status != STATUS_SUCCESS || done.type != mbim::kCommandDone || done.mbimStatus != 0)
            return std::nullopt;
        const std::vector<mbim::Bytes> commands = modem.Commands();
        for (size_t i = before; i < commands.size(); i++)
            if (std::optional<mbim::Message> command = mbim::Parse(commands[i]);
                command && command->service == sar && command->cid == kCidSar && command->commandType == mbim::kSet &&
                command->information == set)
                return command->transactionId;
        return std::nullopt;
    };

    const std::optional<uint32_t> bridgeId = setReached(SarSet(6, 2));
    if (!bridgeId)
        return Failure("SAR set", "not answered with COMMAND_DONE status 0, or the modem never got it");
    result.notes.push_back("SAR set reached the modem with transaction id " + Hex(*bridgeId));
    if (*bridgeId < kBridgeIdFloor)
        return Failure("SAR set reached the modem", "it came with the host's id, not the bridge's", result.notes);

    // The host's ids move near the bridge's.
    host.SetNextTransactionId(*bridgeId - kNearBridgeIds);
    const std::optional<uint32_t> moved = setReached(SarSet(7, 2));
    if (!moved)
        return Failure("SAR set near the host's ids", "not answered, or the modem never got it", result.notes);
    result.notes.push_back("with the host's ids at " + Hex(*bridgeId - kNearBridgeIds) +
                           ", the next SAR set reached the modem with transaction id " + Hex(*moved) + " (moved by " +
                           std::to_string(int64_t(*bridgeId) - int64_t(*moved)) + ")");
    if (*moved > *bridgeId - kBridgeIdShift || *moved < *bridgeId - kBridgeIdShift - 100)
        return Failure("SAR set near the host's ids", "the bridge's id was not moved down by 5000", result.notes);

    sim::peers::MbimHost::Answer query = host.Command(sar, kCidSar, mbim::kQuery, {});
    const std::pair<uint32_t, uint32_t> held = modem.SarProfile();
    if (query.status != STATUS_SUCCESS || query.mbimStatus != 0 || query.information.size() < 8 ||
        held != std::pair<uint32_t, uint32_t>{7, 2} || mbim::ReadU32(query.information, 0) != held.first ||
        mbim::ReadU32(query.information, 4) != held.second)
        return Failure("SAR query", "the answer is not the profile the modem holds", result.notes);
    result.notes.push_back("SAR query answered table " + std::to_string(held.first) + ", mode " +
                           std::to_string(held.second));
    return result;
}

// The miniport's trace of the library's poke (IOCTL 0x22180C) while the modem's I/O sleeps.
size_t PokesSince(ULONG64 since)
{
    size_t count = 0;
    for (const host::TraceLine& line : host::TraceFind("modem I/O asleep"))
        count += line.sequence > since && line.text == "modem I/O asleep" ? 1 : 0;
    return count;
}

// Left alone, the modem device idles to D3 and the bridge tells the library that the modem's I/O
// sleeps. A platform mode change then has the library send the modem a SAR set: it parks the set and
// pokes the miniport, which wakes the device, and the set is replayed. Left alone again, the device
// idles back to D3, where a command of the OS side wakes it through the full resume and is answered,
// with no crash.
ScenarioResult Idle(Machine& machine, LONGLONG limit)
{
    const LONGLONG end = host::ClockNow() + limit;
    ScenarioResult boot = Boot(machine, limit);
    if (!boot.passed)
        return boot;
    const ULONG64 since = LastTraceSequence();
    LARGE_INTEGER step;
    step.QuadPart = -10 * 10'000;
    auto until = [&](const std::function<bool()>& done) {
        while (!done() && host::ClockNow() < end && !machine.Interrupted())
            KeDelayExecutionThread(KernelMode, FALSE, &step);
        return done();
    };
    auto power = [] { return host::PnpQueryPowerState(kModemInstance); };
    auto idle = [&](const char* name, ScenarioResult& result) {
        const LONGLONG from = host::ClockNow();
        if (!until([&] { return power() == PowerDeviceD3; })) {
            result = Failure(name, "the modem device stayed in D" + std::to_string(int(power()) - 1), result.notes);
            return false;
        }
        result.notes.push_back(std::string(name) + ": modem device in D3 after " +
                               std::to_string((host::ClockNow() - from) / 10'000) + " ms");
        return true;
    };
    ScenarioResult result{true, {}, {}, {}};
    if (!idle("idle to D3", result))
        return result;
    if (TracedSince("modem I/O asleep reported: 0", since) == 0)
        return Failure("library told", "the bridge did not report the modem's I/O asleep", result.notes);

    sim::modem::MbimFunction& modem = machine.Board()->firmware.Mbim();
    constexpr std::pair<uint32_t, uint32_t> kReplayed{7, 2};
    if (modem.SarProfile() == kReplayed)
        return Failure("library send while asleep", "the modem already holds SAR table 7, mode 2", result.notes);
    const DEVICE_POWER_STATE sentIn = power();
    machine.DeviceMode()->SetModeData({kReplayed.second, 0, 0, 0x100 | kReplayed.first});
    if (!until([&] { return PokesSince(since) > 0; }))
        return Failure("library send while asleep", "the library never poked the miniport", result.notes);
    result.notes.push_back("the library's SAR set, sent in D" + std::to_string(int(sentIn) - 1) +
                           ", poked the miniport (0x22180C)");
    if (!until([&] { return modem.SarProfile() == kReplayed; }))
        return Failure("library send replayed", "the modem never got the parked SAR set", result.notes);
    result.notes.push_back("the library's parked SAR set reached the modem after the wake");

    // The host's own command must wake the device by itself: it is sent only once the device is back
    // in D3 after the library's wake.
    if (!idle("idle to D3 again", result))
        return result;
    const ULONG64 asleep = LastTraceSequence();
    sim::peers::MbimHost::Answer caps =
        machine.Host()->Command(mbim::kBasicConnect, mbim::kCidDeviceCaps, mbim::kQuery, {});
    if (caps.status != STATUS_SUCCESS || caps.mbimStatus != 0)
        return Failure("woken by a host command", "DEVICE_CAPS was not answered", result.notes);
    if (power() != PowerDeviceD0 || TracedSince("report CRASH", since) != 0)
        return Failure("woken by a host command", "the modem did not come back to D0 without a crash", result.notes);
    if (PokesSince(asleep) != 0)
        return Failure("woken by a host command", "the library's poke woke the device, not the command",
                       result.notes);
    result.notes.push_back("DEVICE_CAPS sent in D3 woke the device and was answered");
    return result;
}

} // namespace

namespace
{

struct NamedScenario {
    const char* name;
    ScenarioResult (*run)(Machine& machine, LONGLONG limit);
};

// One table: the names offered and the ones run are the same.
constexpr NamedScenario kScenarios[] = {
    {"boot", Boot},   {"connect", Connect}, {"sar", Sar}, {"idle", Idle}, {"filter-mode", FilterModeScenario},
    {"crash", Crash}, {"surprise-removal", SurpriseRemoval},
};

} // namespace

std::vector<std::string> ScenarioNames()
{
    std::vector<std::string> names;
    for (const NamedScenario& scenario : kScenarios)
        names.emplace_back(scenario.name);
    return names;
}

ScenarioResult RunScenario(const std::string& name, Machine& machine, LONGLONG limit)
{
    for (const NamedScenario& scenario : kScenarios)
        if (name == scenario.name)
            return scenario.run(machine, limit);
    return Failure("start", "no scenario named '" + name + "'");
}

std::string ScenarioLine(const std::string& name, const ScenarioResult& result)
{
    return "scenario " + name + ": " + (result.passed ? "passed" : "FAILED at " + result.step + ": " + result.why);
}

} // namespace sim::machine
