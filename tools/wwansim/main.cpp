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
#include <host/image.h>
#include <host/loader.h>
#include <host/pnp.h>
#include <host/services.h>
#include <host/trace.h>
#include <host/verifier.h>
#include <wdm.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/machine/scenario.h"
#include "sim/modem/boot.h"
#include "sim/peers/com_pty.h"
#include "sim/peers/mbim_pty.h"
#include "sim/peers/mbim_host.h"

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

// The view: an event log, one time-stamped line per event, and a status block. On a terminal the block
// is redrawn in place at the top while the log scrolls below it; otherwise the block is written as plain
// lines whenever what it shows changes, with no escape codes, each line flushed as written.
class View
{
  public:
    View()
    {
        struct winsize size = {};
        terminal_ = isatty(STDOUT_FILENO) == 1 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 &&
                    size.ws_row > kBlockLines + 4;
        if (terminal_) // the scrolling region below the block; the cursor in it
            printf("\033[2J\033[%d;%dr\033[%d;1H", kBlockLines + 2, size.ws_row, size.ws_row);
    }
    ~View()
    {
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

    // The driver's device start, the modem's reports as they reach it and the device states they lead to.
    void Follow()
    {
        subscription_ = host::TraceSubscribe([this](const host::TraceLine& line) {
            if (line.image == nullptr || host::ImageName(line.image).find("Taluvo") == std::string::npos)
                return;
            const bool report = line.text.rfind("report ", 0) == 0;
            if (report) {
                std::lock_guard<std::mutex> guard(lock_);
                const size_t end = line.text.find(' ', 7);
                modemState_ = line.text.substr(7, end == std::string::npos ? std::string::npos : end - 7);
            }
            if (report || line.text == "device started" || line.text.rfind("device state ", 0) == 0)
                Line("Taluvo", line.text);
        });
    }
    void Unfollow()
    {
        if (subscription_ != 0)
            host::TraceUnsubscribe(subscription_);
        subscription_ = 0;
    }

    // The modem's state and boot status, its device's power state, the MBIM function, the filter's
    // working mode, the service and the filter version it installed.
    void Status(Machine& machine)
    {
        const ULONG boot = machine.Board() != nullptr ? machine.Board()->boot.Status() : 0;
        const DEVICE_POWER_STATE power = machine.Board() != nullptr
                                             ? host::PnpQueryPowerState(sim::machine::kModemInstance)
                                             : PowerDeviceUnspecified;
        const ULONG mode = Machine::FilterWorkingMode();
        const char* modeName = mode == 4 ? "normal 4" : mode == 2 ? "restricted 2" : mode == 0 ? "not attached" : "other";
        std::vector<SERVICE_STATUS> service = host::ServiceStatusHistory(sim::machine::kBrennickService);
        const bool running = !service.empty() && service.back().dwCurrentState == SERVICE_RUNNING;
        const std::string version = Machine::InstalledFilterVersion();
        std::string modemState;
        {
            std::lock_guard<std::mutex> guard(lock_);
            modemState = modemState_;
        }
        char lines[kBlockLines - 2][160];
        snprintf(lines[0], sizeof(lines[0]), "modem      %s, boot status 0x%08X, device D%d",
                 modemState.empty() ? "-" : modemState.c_str(), static_cast<unsigned>(boot),
                 power == PowerDeviceUnspecified ? -1 : static_cast<int>(power) - 1);
        std::string sessions;
        for (uint32_t session = 0; machine.Host() != nullptr && session < 8; session++)
            if (machine.Host()->LinkUp(session))
                sessions += " " + std::to_string(session);
        snprintf(lines[1], sizeof(lines[1]), "MBIM       function %s, sessions connected:%s",
                 machine.Host() != nullptr && machine.Host()->IsOpen() ? "open" : "closed",
                 sessions.empty() ? " none" : sessions.c_str());
        snprintf(lines[2], sizeof(lines[2]), "filter     working mode %s", modeName);
        snprintf(lines[3], sizeof(lines[3]), "service    %s, filter version installed %s",
                 running ? "running" : "not running", version.empty() ? "none" : version.c_str());

        // The filter's and the service's changes are events of their own in the log.
        if (modeName != filterMode_)
            Line("Quenmark", std::string("working mode ") + modeName);
        filterMode_ = modeName;
        if (running != serviceRunning_)
            Line("Brennick", running ? "service running" : "service not running");
        serviceRunning_ = running;
        if (version != filterVersion_ && !version.empty())
            Line("Brennick", "filter " + version + " installed from its package");
        filterVersion_ = version;

        std::lock_guard<std::mutex> guard(lock_);
        if (terminal_) {
            printf("\0337\033[1;1H\033[2Kwwansim  host time %.3f s", host::ClockNow() / 1e7);
            for (const char* line : lines)
                printf("\n\033[2K  %s", line);
            printf("\n\033[2K%s\0338", std::string(60, '-').c_str());
            fflush(stdout);
            return;
        }
        std::string block;
        for (const char* line : lines)
            block += line;
        if (block == status_)
            return;
        status_ = block;
        for (const char* line : lines)
            printf("wwansim: [%9.3f] status: %s\n", host::ClockNow() / 1e7, line);
        fflush(stdout);
    }

  private:
    static constexpr int kBlockLines = 6; // the time, four lines of state, a rule
    std::mutex lock_;
    bool terminal_ = false;
    int subscription_ = 0;
    std::string modemState_;
    std::string status_;
    // What the last status showed, for the events of its changes (the status thread's own).
    std::string filterMode_ = "not attached";
    bool serviceRunning_ = false;
    std::string filterVersion_;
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

// Host time passes in steps of 10 ms until `end` (none: until interrupted); the view follows.
void Watch(Machine& machine, View& view, std::optional<LONGLONG> end)
{
    LARGE_INTEGER step;
    step.QuadPart = -50 * 10'000;
    while (!Interrupted() && (!end.has_value() || host::ClockNow() < *end)) {
        view.Status(machine);
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    view.Status(machine);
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
        sim::machine::MachineConfig config;
        config.script = options.script;
        config.onStep = [&view](const sim::machine::MachineStep& step) {
            view.Line("machine", step.name + (step.passed ? "" : " FAILED: " + step.why));
        };
        config.interrupted = Interrupted;
        Machine machine(config);
        printf("wwansim: simulated modem plugged, boot script '%s'\n", options.modem.c_str());

        std::optional<LONGLONG> end;
        if (options.seconds.has_value())
            end = host::ClockNow() + static_cast<LONGLONG>(*options.seconds * kSecond);
        const LONGLONG limit = end.has_value() ? std::max<LONGLONG>(*end - host::ClockNow(), 0) : 120 * kSecond;
        machine.Start(limit);
        for (host::Image* image : host::ImageList())
            printf("wwansim: loaded image: %s\n", host::ImageName(image).c_str());
        // The raw MBIM control channel for MBIM host tools, once the OS side holds the function.
        std::unique_ptr<sim::peers::MbimPty> mbimChannel;
        if (machine.Host() != nullptr) {
            sim::peers::MbimPty::Options channel;
            channel.report = [&view](const std::string& line) {
                constexpr std::string_view kPrefix = "MBIM control channel: ";
                view.Line("MBIM channel", line.starts_with(kPrefix) ? line.substr(kPrefix.size()) : line);
            };
            std::string error;
            mbimChannel = sim::peers::MbimPty::Open(*machine.Host(), channel, &error);
            if (mbimChannel != nullptr)
                printf("wwansim: %s\n", mbimChannel->PathLine().c_str());
            else
                printf("wwansim: no MBIM control channel: %s\n", error.c_str());
        }
        // Each COM port on a terminal of its own; its traffic in the event log as escaped text.
        sim::peers::ComPty::Options ports;
        // A port is held only while its terminal is in use, so that a quiet one lets the modem idle.
        ports.closeWhenQuiet = 10 * kSecond;
        ports.report = [&view](const std::string& line) { view.Line("COM", line); };
        ports.traffic = [&view](const std::string& port, bool toDevice, std::string_view bytes) {
            if (port != "GNSS")
                view.Line(port, std::string(toDevice ? "<- " : "-> ") + Escaped(bytes));
        };
        std::string portError;
        std::unique_ptr<sim::peers::ComPty> comPorts = sim::peers::ComPty::Start(ports, &portError);
        if (comPorts != nullptr) {
            for (const std::string& line : comPorts->PathLines())
                printf("wwansim: %s\n", line.c_str());
        } else {
            printf("wwansim: no COM port terminals: %s\n", portError.c_str());
        }
        fflush(stdout); // a tool waiting for the terminals' paths reads them now

        if (!options.scenario.empty()) {
            view.Status(machine);
            sim::machine::ScenarioResult result = sim::machine::RunScenario(options.scenario, machine, limit);
            scenarioPassed = result.passed;
            for (const std::string& note : result.notes)
                view.Line("scenario", note);
            printf("%s\n", sim::machine::ScenarioLine(options.scenario, result).c_str());
        } else {
            Watch(machine, view, end);
        }
        if (Interrupted())
            printf("wwansim: interrupted, stopping cleanly (Ctrl-C again exits at once)\n");
        printf("wwansim: ran for %.3f s of host time; stopping\n", host::ClockNow() / 1e7);
        comPorts.reset();
        mbimChannel.reset();
        machine.Stop();
        view.Line("machine", "stopped");
        view.Unfollow();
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
