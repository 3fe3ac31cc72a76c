// The system simulator: boots the emulated host, plugs the simulated modem into its PCI bus, installs
// and starts the whole driver package as Windows would and shows, live, what it does; then stops it in
// order and reports what the images still hold. Options: --seconds N (stop after N seconds of host
// time; without it the simulator runs until Ctrl-C), --scenario NAME (run one scripted scenario, check
// it and stop), --scale X (host seconds per wall second), --processors N, --trace (print trace lines as
// they come), --modem SCRIPT (how the modem boots: normal, bootrom, download, dump, silent,
// wrong-answer, short-answer, stuck, link-down; default normal), --verifier on|off (the host's verifier
// bookkeeping; default on).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include <host/files.h>
#include <host/host.h>
#include <host/mbb.h>
#include <host/netadapter.h>
#include <host/registry.h>
#include <host/image.h>
#include <host/loader.h>
#include <host/pnp.h>
#include <host/services.h>
#include <host/trace.h>
#include <host/verifier.h>
#include <wdm.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/machine/scenario.h"
#include "sim/modem/boot.h"
#include "sim/peers/com_pty.h"
#include "sim/peers/mbim_pty.h"
#include "sim/peers/mbim_host.h"
#include "sim/peers/raw_pty.h"
#include "miniport_edge.h"
#include "os_peer.h"

#include "mbim_roads.h"
#include "oid_watch.h"
#include "service_log.h"
#include "transfer_progress.h"

namespace
{

using sim::machine::Machine;

constexpr LONGLONG kSecond = 10'000'000;

// Bytes of a COM port as one line of text: printable characters as they are, CR and LF as \r and \n,
// anything else as \xHH.
std::string Escaped(std::string_view bytes)
{
    std::string text;
    for (unsigned char c : bytes) {
        if (c == '\r')
            text += "\\r";
        else if (c == '\n')
            text += "\\n";
        else if (c >= 0x20 && c < 0x7F)
            text += static_cast<char>(c);
        else {
            char hex[5];
            snprintf(hex, sizeof(hex), "\\x%02X", c);
            text += hex;
        }
    }
    return text;
}

struct Options {
    std::optional<double> seconds; // none: until Ctrl-C
    std::string scenario;
    host::Config config;
    bool trace = false;
    std::string modem = "normal";
    sim::modem::BootScript script;
};

// The modem's boot scripts by name.
bool SelectScript(const std::string& name, sim::modem::BootScript* script)
{
    using sim::modem::BootFault;
    using sim::modem::BootPath;
    static const std::map<std::string, std::pair<BootPath, BootFault>> scripts = {
        {"normal", {BootPath::Normal, BootFault::None}},
        {"bootrom", {BootPath::BootRom, BootFault::None}},
        {"download", {BootPath::BootRom, BootFault::None}},
        {"dump", {BootPath::Dump, BootFault::None}},
        {"silent", {BootPath::Normal, BootFault::Silent}},
        {"wrong-answer", {BootPath::Normal, BootFault::WrongAnswer}},
        {"short-answer", {BootPath::Normal, BootFault::ShortAnswer}},
        {"stuck", {BootPath::Normal, BootFault::StuckStage}},
        {"link-down", {BootPath::Normal, BootFault::LinkDown}},
    };
    auto found = scripts.find(name);
    if (found == scripts.end())
        return false;
    script->path = found->second.first;
    script->fault = found->second.second;
    script->holdDownload = name == "download";
    script->stuckStatus = sim::modem::boot::kStatusBootRom;
    // The dump stage answers each frame a dump tool sends with a block of memory (one receive buffer).
    if (name == "dump") {
        script->dump.resize(2048);
        for (size_t i = 0; i < script->dump.size(); i++)
            script->dump[i] = static_cast<UCHAR>(i * 7 + 1);
    }
    return true;
}

bool KnownScenario(const std::string& name)
{
    std::vector<std::string> names = sim::machine::ScenarioNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool Parse(int argc, char** argv, Options* options)
{
    options->config.clock = host::ClockMode::Real;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--seconds" && hasValue)
            options->seconds = atof(argv[++i]);
        else if (arg == "--scenario" && hasValue && KnownScenario(argv[i + 1]))
            options->scenario = argv[++i];
        else if (arg == "--scale" && hasValue)
            options->config.scale = atof(argv[++i]);
        else if (arg == "--processors" && hasValue)
            options->config.processors = static_cast<ULONG>(atoi(argv[++i]));
        else if (arg == "--trace")
            options->trace = true;
        else if (arg == "--modem" && hasValue && SelectScript(argv[i + 1], &options->script))
            options->modem = argv[++i];
        else if (arg == "--verifier" && hasValue && (strcmp(argv[i + 1], "on") == 0 || strcmp(argv[i + 1], "off") == 0))
            options->config.verifier = strcmp(argv[++i], "on") == 0;
        else {
            fprintf(stderr, "usage: wwansim [--seconds N] [--scenario NAME] [--scale X] [--processors N] [--trace] "
                            "[--verifier on|off] "
                            "[--modem normal|bootrom|download|dump|silent|wrong-answer|short-answer|stuck|link-down]\n");
            return false;
        }
    }
    return options->seconds.value_or(0) >= 0 && options->config.scale > 0 && options->config.processors > 0;
}

// Ctrl-C (SIGINT) or SIGTERM asks for the clean stop; a second one ends the process at once.
std::atomic<int> g_interrupts{0};

void OnInterrupt(int)
{
    if (g_interrupts.fetch_add(1) == 0)
        return;
    static const char message[] = "wwansim: interrupted again, exiting at once without the clean stop\n";
    ssize_t written = write(STDERR_FILENO, message, sizeof(message) - 1);
    (void)written;
    _exit(130);
}

void CatchInterrupts()
{
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted()
{
    return g_interrupts.load() > 0;
}

// The modem's boot stage from the boot status's low half.
std::string BootStage(ULONG status)
{
    switch (status & sim::modem::boot::kStatusLowHalf) {
    case 0:
        return "power-on";
    case sim::modem::boot::kStatusNormal:
        return "normal";
    case sim::modem::boot::kStatusBootRom:
        return "boot ROM";
    case sim::modem::boot::kStatusDownloading:
        return "download";
    case sim::modem::boot::kStatusDump:
        return "dump";
    default: {
        char text[16];
        snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(status & 0xFFFF));
        return text;
    }
    }
}

const char* WorkingModeName(ULONG mode)
{
    switch (mode) {
    case 0:
        return "not attached";
    case 1:
        return "eSIM 1";
    case 2:
        return "restricted 2";
    case 4:
        return "normal 4";
    default:
        return "other";
    }
}

// The device's events as the miniport traces them, by name; empty for lines that are no event.
std::string DeviceEvent(const std::string& text, int* adds)
{
    unsigned value = 0;
    if (text == "device started")
        return "started";
    if (text.starts_with("device add: ") && text.find("modem device") != std::string::npos)
        return ++*adds > 1 ? "re-enumerated" : "added";
    // The framework's device power states: D0 1 to D3 4, then D3 final 5.
    auto state = [](unsigned number) { return number == 5 ? std::string("D3 final") : "D" + std::to_string(number - 1); };
    if (sscanf(text.c_str(), "D0 exit to %u", &value) == 1)
        return value != 5 && text.find("S0Idle") != std::string::npos ? "idle: " + state(value)
                                                                       : "D0 exit to " + state(value);
    if (sscanf(text.c_str(), "D0 entry from %u", &value) == 1)
        return value == 5 ? "D0 entry from " + state(value) : "wake: D0 from " + state(value);
    if (text == "platform reset")
        return "platform-level reset";
    if (text == "function reset")
        return "function-level reset";
    if (text.starts_with("reset completed"))
        return "reset completed";
    if (text.starts_with("surprise removal"))
        return "surprise removal";
    return {};
}

// The view: an event log, one time-stamped line per event, and a status block. On a terminal the block
// is redrawn in place at the top while the log scrolls below it; otherwise the block is written as plain
// lines whenever what it shows changes, with no escape codes, each line flushed as written. A thread of
// its own refreshes the block and the events counted per second while the machine starts, runs and
// plays a scenario.
class View
{
  public:
    View()
    {
        struct winsize size = {};
        terminal_ = isatty(STDOUT_FILENO) == 1 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 &&
                    size.ws_row > kBlockLines + 4;
        columns_ = size.ws_col > 10 ? size.ws_col : 80;
        if (terminal_) // the scrolling region below the block; the cursor in it
            printf("\033[2J\033[%d;%dr\033[%d;1H", kBlockLines + 2, size.ws_row, size.ws_row);
    }
    ~View()
    {
        StopRefreshing();
        Unfollow();
        if (terminal_)
            printf("\033[r\n");
        fflush(stdout);
    }

    void Line(const std::string& source, const std::string& text)
    {
        std::lock_guard<std::mutex> guard(lock_);
        printf("wwansim: [%9.3f] %s: %s\n", host::ClockNow() / 1e7, source.c_str(), text.c_str());
        fflush(stdout);
    }

    // The parts the block reads, as the machine builds them; both null once it stops.
    void SetBoard(sim::modem::BootBoard* board)
    {
        board_ = board;
        std::lock_guard<std::mutex> guard(lock_);
        bootSince_ = host::ClockNow();
    }
    void SetHost(sim::peers::MbimHost* host) { host_ = host; }
    // The filter's control device is asked only once the machine has started: the service is the one
    // that opens it first.
    void SetStarted(bool started)
    {
        started_ = started;
        FilterActive();
    }
    // The filter did something (an OID held or released, an AT text): its mode may be about to change,
    // so the control device is asked at every refresh for the next second.
    void FilterActive() { askModeUntil_ = host::ClockNow() + kSecond; }
    // The terminals' path lines, asked at each refresh; set before the refreshing starts.
    void SetChannels(std::function<std::vector<std::string>()> channels) { channels_ = std::move(channels); }
    // The filter synchronises with the modem from its first PCIOT query until it serves the operating
    // system's first request; POC mode is what the modem's POC status says.
    void FilterAtText(bool toModem, const std::string& text)
    {
        FilterActive();
        constexpr std::string_view kPocStatus = "+GTPCTPOC: poc_activate_status: ";
        if (toModem && text.starts_with("AT+GTPCTH2M=0,0,0")) {
            if (!synchronising_.exchange(true))
                Line("Quenmark", "synchronising with the modem");
            return;
        }
        const size_t at = text.find(kPocStatus);
        if (!toModem && at != std::string::npos) {
            const int status = atoi(text.c_str() + at + kPocStatus.size());
            const bool poc = status == 1 || status == 3;
            if (poc != poc_.exchange(poc))
                Line("Quenmark", poc ? "POC mode" : "POC mode off");
        }
    }
    void FilterServed()
    {
        if (synchronising_.exchange(false))
            Line("Quenmark", "synchronised");
    }

    // Bytes of the full RAM dump's port, either way: the transfer's progress rather than its bytes.
    void DumpBytes(size_t bytes)
    {
        if (std::optional<std::string> line = dump_.Moved(bytes, host::ClockNow()))
            Line("dump", *line);
    }

    // Bytes from the GNSS child: the sentences are counted, a line a second.
    void CountGnss(std::string_view bytes)
    {
        gnssSentences_ += static_cast<ULONG>(std::count(bytes.begin(), bytes.end(), '$'));
    }

    // The miniport's modem reports and device events, and the service's registry writes.
    void Follow()
    {
        subscription_ = host::TraceSubscribe([this](const host::TraceLine& line) {
            if (line.image == nullptr || host::ImageName(line.image).find("Taluvo") == std::string::npos)
                return;
            if (line.text.rfind("report ", 0) == 0) {
                const size_t end = line.text.find(' ', 7);
                ModemReport(line.text.substr(7, end == std::string::npos ? std::string::npos : end - 7));
                return;
            }
            std::string event;
            {
                std::lock_guard<std::mutex> guard(lock_);
                event = DeviceEvent(line.text, &deviceAdds_);
            }
            if (!event.empty())
                Line("device", event);
        });
        registryObserver_ = host::RegistryAddObserver(
            [this](std::u16string_view key, host::RegistryChange change, std::u16string_view) {
                if (change != host::RegistryChange::ValueSet)
                    return;
                auto endsWith = [key](std::u16string_view tail) {
                    return key.size() >= tail.size() &&
                           std::equal(tail.begin(), tail.end(), key.end() - tail.size(), [](char16_t a, char16_t b) {
                               return std::towlower(a) == std::towlower(b);
                           });
                };
                if (endsWith(u"\\BrennickCellular"))
                    Line("Brennick", "radio wish written: " +
                                         std::to_string(Machine::ServiceSubkeyValue(u"BrennickCellular")));
                else if (endsWith(u"\\BrennickPowerResume"))
                    Line("Brennick", "resume recorded for the filter");
                else if (endsWith(u"\\QuenmarkUninstall"))
                    Line("Quenmark", "uninstall flag: " +
                                         std::to_string(Machine::ServiceSubkeyValue(u"QuenmarkUninstall")));
            });
    }
    void Unfollow()
    {
        if (serviceLog_ != nullptr)
            serviceLog_->Stop();
        if (subscription_ != 0)
            host::TraceUnsubscribe(subscription_);
        subscription_ = 0;
        if (registryObserver_ != 0)
            host::RegistryRemoveObserver(registryObserver_);
        registryObserver_ = 0;
    }

    NTSTATUS StartRefreshing()
    {
        stopping_ = false;
        return sim::peers::StartChannelThread(Refreshing, this, &thread_);
    }
    void StopRefreshing()
    {
        stopping_ = true;
        if (thread_ == nullptr)
            return;
        sim::peers::JoinChannelThread(&thread_);
        Refresh();
        if (std::optional<std::string> line = dump_.Finish())
            Line("dump", *line);
    }

  private:
    static constexpr int kBlockLines = 8; // the time, six lines of state, a rule
    static constexpr LONGLONG kSecond = 10'000'000;

    static void Refreshing(PVOID context)
    {
        auto* view = static_cast<View*>(context);
        LARGE_INTEGER step;
        step.QuadPart = -50 * 10'000;
        while (!view->stopping_) {
            view->Refresh();
            KeDelayExecutionThread(KernelMode, FALSE, &step);
        }
        PsTerminateSystemThread(STATUS_SUCCESS);
    }

    void ModemReport(const std::string& state)
    {
        const LONGLONG now = host::ClockNow();
        std::string progress;
        {
            std::lock_guard<std::mutex> guard(lock_);
            const bool wasReady = modemState_ == "MDM_READY";
            modemState_ = state;
            if (state == "MDM_READY" && !wasReady) {
                char text[64];
                snprintf(text, sizeof text, "boot: ready after %.3f s", (now - bootSince_) / 1e7);
                progress = text;
            } else if (state != "MDM_READY" && wasReady) {
                bootSince_ = now;
            }
        }
        Line("modem", state);
        if (!progress.empty())
            Line("modem", progress);
    }

    // The status block, and the events of what it shows changing.
    void Refresh()
    {
        const LONGLONG now = host::ClockNow();
        sim::modem::BootBoard* board = board_;
        sim::peers::MbimHost* mbim = host_;
        const ULONG boot = board != nullptr ? board->boot.Status() : 0;
        const DEVICE_POWER_STATE power =
            board != nullptr ? host::PnpQueryPowerState(sim::machine::kModemInstance) : PowerDeviceUnspecified;
        // The control device is asked once a second while the filter is quiet (the service opens it
        // too), and at every refresh while it is busy, so that each change of its mode shows.
        if (!started_) {
            workingMode_ = 0;
            modeAskedAt_ = 0;
        }
        else if (modeAskedAt_ == 0 || now - modeAskedAt_ >= kSecond || now < askModeUntil_) {
            workingMode_ = Machine::FilterWorkingMode();
            modeAskedAt_ = now;
        }
        const ULONG mode = workingMode_;
        std::vector<SERVICE_STATUS> service = host::ServiceStatusHistory(sim::machine::kBrennickService);
        const bool running = !service.empty() && service.back().dwCurrentState == SERVICE_RUNNING;
        const std::string version = Machine::InstalledFilterVersion();
        FollowServiceLog();

        std::string modemState;
        LONGLONG bootSince;
        std::vector<std::string> channels = channels_ ? channels_() : std::vector<std::string>();
        {
            std::lock_guard<std::mutex> guard(lock_);
            modemState = modemState_;
            bootSince = bootSince_;
        }
        std::vector<std::string> lines;
        char text[200];
        const bool booting = board != nullptr && modemState != "MDM_READY";
        const std::string stage = BootStage(boot);
        const std::string device =
            power == PowerDeviceUnspecified ? std::string("-") : "D" + std::to_string(static_cast<int>(power) - 1);
        // Plain output shows the block again only when it changes: the boot's running time is left out of
        // that comparison (the progress lines carry it).
        std::vector<std::string> key;
        if (booting) {
            snprintf(text, sizeof text, "modem      %s, booting: stage %s, device %s",
                     modemState.empty() ? "-" : modemState.c_str(), stage.c_str(), device.c_str());
            key.push_back(text);
            snprintf(text, sizeof text, "modem      %s, booting: stage %s, %.1f s, device %s",
                     modemState.empty() ? "-" : modemState.c_str(), stage.c_str(), (now - bootSince) / 1e7,
                     device.c_str());
        } else {
            snprintf(text, sizeof text, "modem      %s, boot status 0x%08X, device %s",
                     modemState.empty() ? "-" : modemState.c_str(), static_cast<unsigned>(boot), device.c_str());
            key.push_back(text);
        }
        lines.push_back(text);
        std::string sessions;
        std::string traffic;
        for (uint32_t session = 0; mbim != nullptr && session < 8; session++) {
            if (mbim->LinkUp(session))
                sessions += " " + std::to_string(session);
            sim::peers::MbimHost::Traffic t = mbim->SessionTraffic(session);
            if (t.txPackets + t.rxPackets + t.txRefused == 0)
                continue;
            snprintf(text, sizeof text, "%s%u: tx %llu/%llu B rx %llu/%llu B drops %llu", traffic.empty() ? "" : "; ",
                     session, static_cast<unsigned long long>(t.txPackets), static_cast<unsigned long long>(t.txBytes),
                     static_cast<unsigned long long>(t.rxPackets), static_cast<unsigned long long>(t.rxBytes),
                     static_cast<unsigned long long>(t.txRefused + Dropped(session)));
            traffic += text;
        }
        const size_t keyed = lines.size();
        snprintf(text, sizeof text, "MBIM       function %s, sessions connected:%s",
                 mbim != nullptr && mbim->IsOpen() ? "open" : "closed", sessions.empty() ? " none" : sessions.c_str());
        lines.push_back(text);
        lines.push_back("packets    " + (traffic.empty() ? std::string("none") : traffic));
        snprintf(text, sizeof text, "filter     working mode %s%s%s", WorkingModeName(mode),
                 synchronising_ ? ", synchronising" : "", poc_ ? ", POC" : "");
        lines.push_back(text);
        snprintf(text, sizeof text, "service    %s, filter version installed %s", running ? "running" : "not running",
                 version.empty() ? "none" : version.c_str());
        lines.push_back(text);
        std::string paths;
        for (const std::string& channel : channels)
            paths += (paths.empty() ? "" : ", ") + channel;
        lines.push_back("terminals  " + (paths.empty() ? std::string("none") : paths));

        // What changed is an event of its own in the log.
        if (booting && stage != bootStage_)
            Line("modem", "boot stage " + stage + ", " + Elapsed(now - bootSince));
        bootStage_ = booting ? stage : std::string();
        if (mode != filterMode_)
            Line("Quenmark", "working mode " + std::to_string(filterMode_) + " -> " + std::to_string(mode) + " (" +
                                 WorkingModeName(mode) + ")");
        filterMode_ = mode;
        if (running != serviceRunning_)
            Line("Brennick", running ? "service running" : "service not running");
        serviceRunning_ = running;
        if (version != filterVersion_ && !version.empty())
            Line("Brennick", "filter " + version + " installed from its package");
        filterVersion_ = version;
        if (std::optional<std::string> line = dump_.Tick(now))
            Line("dump", *line);
        if (now - gnssSince_ >= kSecond) {
            const ULONG sentences = gnssSentences_.exchange(0);
            if (sentences != 0)
                Line("GNSS", std::to_string(sentences) + " sentences in the last second");
            gnssSince_ = now;
        }
        key.insert(key.end(), lines.begin() + static_cast<ptrdiff_t>(keyed), lines.end());
        Draw(lines, key);
    }

    ULONG64 Dropped(uint32_t session)
    {
        WDFDEVICE device = host::MbbFindDevice(sim::machine::kModemInstance);
        NETADAPTER adapter = device != nullptr ? host::MbbFindAdapter(device, session) : nullptr;
        return adapter != nullptr ? host::net::Statistics(adapter).dropped : 0;
    }

    static std::string Elapsed(LONGLONG time)
    {
        char text[32];
        snprintf(text, sizeof text, "%.3f s", time / 1e7);
        return text;
    }

    // The service's log is followed from when its directory exists (the machine's installation makes it),
    // each line as it is written; where the directory cannot be watched, at each refresh.
    void FollowServiceLog()
    {
        if (serviceLog_ == nullptr) {
            const std::string path = sim::machine::kServiceLogPath;
            host::FilesResolved file;
            if (host::FilesResolve(std::u16string(path.begin(), path.end()), &file) != 0 ||
                !file.parentExists)
                return;
            serviceLog_ = std::make_unique<FileTail>(file.disk, [this](const std::string& line) {
                if (std::optional<std::string> event = serviceEvents_.Event(line))
                    Line("Brennick", *event);
            });
            serviceLogFollowed_ = serviceLog_->Start();
        }
        if (!serviceLogFollowed_)
            serviceLog_->ReadNew();
    }

    void Draw(const std::vector<std::string>& lines, const std::vector<std::string>& key)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (terminal_) {
            printf("\0337\033[1;1H\033[2Kwwansim  host time %.3f s", host::ClockNow() / 1e7);
            // A block line never wraps: that would push the log's region.
            for (const std::string& line : lines)
                printf("\n\033[2K  %.*s", columns_ - 3, line.c_str());
            printf("\n\033[2K%s\0338", std::string(60, '-').c_str());
            fflush(stdout);
            return;
        }
        // Counters alone (the packets line) show again at most once a second.
        std::string block;
        std::string counters;
        for (const std::string& line : key)
            (line.starts_with("packets ") ? counters : block) += line + "\n";
        const LONGLONG now = host::ClockNow();
        if (block == status_ && (counters == counters_ || now - countersShown_ < kSecond))
            return;
        status_ = block;
        counters_ = counters;
        countersShown_ = now;
        for (const std::string& line : lines)
            printf("wwansim: [%9.3f] status: %s\n", host::ClockNow() / 1e7, line.c_str());
        fflush(stdout);
    }

    std::mutex lock_;
    bool terminal_ = false;
    int columns_ = 80;
    int subscription_ = 0;
    int registryObserver_ = 0;
    std::atomic<sim::modem::BootBoard*> board_{nullptr};
    std::atomic<sim::peers::MbimHost*> host_{nullptr};
    std::atomic<bool> started_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<ULONG> gnssSentences_{0};
    std::atomic<bool> synchronising_{false};
    std::atomic<bool> poc_{false};
    TransferProgress dump_{"dump transfer", 2 * kSecond, kSecond};
    PVOID thread_ = nullptr;
    // Under lock_.
    std::string modemState_;
    LONGLONG bootSince_ = 0;
    int deviceAdds_ = 0;
    std::function<std::vector<std::string>()> channels_;
    std::string status_;
    std::string counters_;
    LONGLONG countersShown_ = 0;
    // The refreshing thread's own: what the last block showed, for the events of its changes.
    std::string bootStage_;
    ULONG filterMode_ = 0;
    bool serviceRunning_ = false;
    std::string filterVersion_;
    LONGLONG gnssSince_ = 0;
    ULONG workingMode_ = 0;
    LONGLONG modeAskedAt_ = 0; // 0: not asked yet
    std::atomic<LONGLONG> askModeUntil_{0};
    // The service's log: its events as it writes them, on the follower's thread.
    ServiceLogEvents serviceEvents_;
    std::unique_ptr<FileTail> serviceLog_;
    bool serviceLogFollowed_ = false;
};

// Verifier reports while the simulator runs: every one is shown; the unload checks' pool leaks make
// the leak report by image and tag.
struct Reports {
    std::mutex lock;
    size_t count = 0;
    std::vector<std::string> leaks; // "<image>: tag '<tag>' N allocations M bytes"
    size_t leakedBytes = 0;
};
Reports g_reports;

void OnReport(const host::Report& report)
{
    std::lock_guard<std::mutex> guard(g_reports.lock);
    g_reports.count++;
    if (report.check == host::Check::PoolLeak) {
        g_reports.leaks.push_back(report.message);
        size_t at = report.message.rfind(' ', report.message.size() - 7); // "... M bytes"
        if (at != std::string::npos)
            g_reports.leakedBytes += strtoull(report.message.c_str() + at + 1, nullptr, 10);
        return;
    }
    printf("wwansim: verifier: %s: %s\n", host::CheckName(report.check), report.message.c_str());
    fflush(stdout);
}

// Pool by image and tag: what the unload checks found, then what images still loaded hold.
size_t ReportLeaks()
{
    std::lock_guard<std::mutex> guard(g_reports.lock);
    size_t leaked = g_reports.leakedBytes;
    for (const std::string& leak : g_reports.leaks)
        printf("wwansim:   leak at unload: %s\n", leak.c_str());
    for (const sim::machine::MachineLeak& leak : Machine::Leaks()) {
        printf("wwansim:   leak in %s: %s %zu allocations, %zu bytes\n", leak.image.c_str(), leak.tag.c_str(),
               leak.count, leak.bytes);
        leaked += leak.bytes;
    }
    return leaked;
}

// Host time passes until `end` (none: until interrupted) while the view refreshes itself.
void Watch(std::optional<LONGLONG> end)
{
    LARGE_INTEGER step;
    step.QuadPart = -50 * 10'000;
    while (!Interrupted() && (!end.has_value() || host::ClockNow() < *end))
        KeDelayExecutionThread(KernelMode, FALSE, &step);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!Parse(argc, argv, &options))
        return 2;
    if (options.trace)
        host::TraceSetPrintLevel(5);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CatchInterrupts();
    host::VerifierSetHandler(OnReport);

    host::Start(options.config);
    printf("wwansim: emulated host started: %u processors, %u system worker threads, real-time clock x%g, "
           "verifier %s\n",
           options.config.processors, options.config.workerThreads, options.config.scale,
           options.config.verifier ? "on" : "off");
    if (!options.seconds.has_value() && options.scenario.empty())
        printf("wwansim: running until Ctrl-C\n");
    bool scenarioPassed = true;
    {
        host::FilesTemporarySandbox sandbox;
        View view;
        view.Follow();
        // Every MBIM message once, with its road, as an event; the filter's AT texts among them tell the
        // view of its synchronisation and POC mode.
        MbimRoads roads([&view](const std::string& line) { view.Line("MBIM", line); });
        roads.SetAtListener([&view](bool toModem, const std::string& text) { view.FilterAtText(toModem, text); });
        // The operating system's requests the filter holds, releases or answers itself; the first one it
        // serves ends its synchronisation.
        OidWatch oids(
            [&view](const std::string& line) {
                view.FilterActive();
                view.Line("Quenmark", line);
            },
                      [&view] { view.FilterServed(); });
        sim::machine::MachineConfig config;
        config.script = options.script;
        // The download script is the boot ROM with a flashing request waiting: the driver reports ROM_READY
        // and plugs the download child for a flashing tool, and the modem stays in the boot ROM until the
        // tool's handshake, then in the download stage.
        config.flashingRequested = options.modem == "download";
        config.onStep = [&view](const sim::machine::MachineStep& step) {
            char elapsed[32];
            snprintf(elapsed, sizeof elapsed, ", %.3f s", step.elapsed / 1e7);
            view.Line("machine", step.name + (step.passed ? "" : " FAILED: " + step.why) + elapsed);
        };
        config.onBoard = [&view, &roads](sim::modem::BootBoard& board) {
            roads.TapBoard(board);
            view.SetBoard(&board);
        };
        config.onOsSide = [&view, &roads](sim::peers::MbimHost& host) {
            roads.TapHost(host);
            view.SetHost(&host);
        };
        config.onOsEdge = [&oids](peers::OsPeer& os, peers::MiniportEdge& edge) { oids.Tap(os, edge); };
        config.interrupted = Interrupted;
        Machine machine(config);
        printf("wwansim: simulated modem plugged, boot script '%s'\n", options.modem.c_str());

        std::optional<LONGLONG> end;
        if (options.seconds.has_value())
            end = host::ClockNow() + static_cast<LONGLONG>(*options.seconds * kSecond);
        const LONGLONG limit = end.has_value() ? std::max<LONGLONG>(*end - host::ClockNow(), 0) : 120 * kSecond;
        // The terminals' paths in the block: the COM ports come and go with the modem.
        std::unique_ptr<sim::peers::MbimPty> mbimChannel;
        std::unique_ptr<sim::peers::ComPty> comPorts;
        std::mutex channelsLock;
        view.SetChannels([&] {
            std::lock_guard<std::mutex> guard(channelsLock);
            std::vector<std::string> lines;
            if (mbimChannel != nullptr)
                lines.push_back("MBIM " + mbimChannel->PathLine().substr(mbimChannel->PathLine().rfind(' ') + 1));
            if (comPorts != nullptr)
                for (const std::string& line : comPorts->PathLines())
                    lines.push_back(line);
            return lines;
        });
        // Each COM port on a terminal of its own from the start on (a boot that never reaches ready has
        // ports too: the download and dump children), its path said once as it appears; its traffic in the
        // event log as escaped text, the GNSS child's as a count of sentences a second.
        sim::peers::ComPty::Options ports;
        // A port is held only while its terminal is in use, so that a quiet one lets the modem idle.
        ports.closeWhenQuiet = 10 * kSecond;
        ports.report = [&view](const std::string& line) { view.Line("COM", line); };
        ports.traffic = [&view](const std::string& port, bool toDevice, std::string_view bytes) {
            if (port == "GNSS")
                view.CountGnss(bytes);
            else if (port.find("Dump") != std::string::npos)
                view.DumpBytes(bytes.size());
            else
                view.Line(port, std::string(toDevice ? "<- " : "-> ") + Escaped(bytes));
        };
        std::string portError;
        std::unique_ptr<sim::peers::ComPty> started = sim::peers::ComPty::Start(ports, &portError);
        if (started == nullptr)
            printf("wwansim: no COM port terminals: %s\n", portError.c_str());
        {
            std::lock_guard<std::mutex> guard(channelsLock);
            comPorts = std::move(started);
        }
        if (!NT_SUCCESS(view.StartRefreshing()))
            printf("wwansim: the status block will not refresh by itself\n");
        machine.Start(limit);
        view.SetStarted(true);

        for (host::Image* image : host::ImageList())
            printf("wwansim: loaded image: %s\n", host::ImageName(image).c_str());
        // The raw MBIM control channel for MBIM host tools, once the OS side holds the function.
        if (machine.Host() != nullptr) {
            sim::peers::MbimPty::Options channel;
            channel.report = [&view](const std::string& line) {
                constexpr std::string_view kPrefix = "MBIM control channel: ";
                view.Line("MBIM channel", line.starts_with(kPrefix) ? line.substr(kPrefix.size()) : line);
            };
            std::string error;
            std::unique_ptr<sim::peers::MbimPty> opened = sim::peers::MbimPty::Open(*machine.Host(), channel, &error);
            if (opened != nullptr)
                printf("wwansim: %s\n", opened->PathLine().c_str());
            else
                printf("wwansim: no MBIM control channel: %s\n", error.c_str());
            std::lock_guard<std::mutex> guard(channelsLock);
            mbimChannel = std::move(opened);
        }
        fflush(stdout); // a tool waiting for the terminals' paths reads them now

        if (!options.scenario.empty()) {
            sim::machine::ScenarioResult result = sim::machine::RunScenario(options.scenario, machine, limit);
            scenarioPassed = result.passed;
            for (const std::string& note : result.notes)
                view.Line("scenario", note);
            printf("%s\n", sim::machine::ScenarioLine(options.scenario, result).c_str());
        } else {
            Watch(end);
        }
        if (Interrupted())
            printf("wwansim: interrupted, stopping cleanly (Ctrl-C again exits at once)\n");
        printf("wwansim: ran for %.3f s of host time; stopping\n", host::ClockNow() / 1e7);
        view.StopRefreshing();
        view.SetStarted(false);
        oids.Untap();
        {
            std::lock_guard<std::mutex> guard(channelsLock);
            comPorts.reset();
            mbimChannel.reset();
        }
        machine.Stop();
        view.SetBoard(nullptr);
        view.SetHost(nullptr);
        view.Line("machine", "stopped");
        view.Unfollow();
        roads.Untap();
    }

    host::Shutdown();
    size_t leaked = ReportLeaks();
    size_t reports = 0;
    {
        std::lock_guard<std::mutex> guard(g_reports.lock);
        reports = g_reports.count - g_reports.leaks.size();
    }
    if (reports != 0)
        printf("wwansim: %zu verifier reports besides leaks\n", reports);
    printf("wwansim: emulated host stopped; leak report: %zu bytes still allocated\n", leaked);
    return leaked == 0 && reports == 0 && scenarioPassed ? 0 : 1;
}
