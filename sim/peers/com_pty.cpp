// The modem's COM ports on pseudo-terminals (see com_pty.h).
#include "sim/peers/com_pty.h"

#include <windows.h>

#include <cfgmgr32.h>
#include <host/host.h>
#include <host/io.h>
#include <host/pnp.h>
#include <host/registry.h>
#include <host/utf.h>
#include <wwan_guids.h>

#include <algorithm>
#include <optional>
#include <unistd.h>

namespace sim::peers
{

namespace
{

constexpr char kGnss[] = "GNSS";
// What a port's thread holds back for a terminal that is not read before it stops reading the port.
constexpr size_t kMostHeld = 64 * 1024;

void Delay(LONGLONG interval)
{
    LARGE_INTEGER wait;
    wait.QuadPart = -interval;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
}

std::u16string ValueText(const host::RegistryValue& value)
{
    std::u16string text(reinterpret_cast<const char16_t*>(value.data.data()), value.data.size() / 2);
    while (!text.empty() && text.back() == u'\0')
        text.pop_back();
    return text;
}

// The port's function as its device is named: "WWAN COM AT Port (COM5)" gives "AT".
std::string FunctionOf(const std::string& port)
{
    const std::u16string name = host::utf::ToUtf16(port);
    for (const host::PnpDeviceView& device : host::PnpDevices()) {
        const std::u16string key = std::u16string(host::kEnumKey) + u"\\" + device.instanceId;
        auto portName = host::RegistryGetValue(key + u"\\Device Parameters", u"PortName");
        if (!portName || ValueText(*portName) != name)
            continue;
        auto friendly = host::RegistryGetValue(key, u"FriendlyName");
        std::string text = friendly ? host::utf::ToUtf8(ValueText(*friendly)) : "";
        for (const std::string& suffix : {" (" + port + ")", std::string(" Port")})
            if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
                text.erase(text.size() - suffix.size());
        if (text.rfind("WWAN COM ", 0) == 0)
            text.erase(0, 9);
        return text.empty() ? "port" : text;
    }
    return "port";
}

// The path of the COM port interface on the child with that hardware id, when there is one.
std::optional<std::u16string> ChildInterface(const std::u16string& hardwareId)
{
    for (const host::PnpDeviceView& device : host::PnpDevices()) {
        if (device.hardwareIds.empty() || device.hardwareIds[0] != hardwareId)
            continue;
        std::u16string instance = device.instanceId;
        WCHAR list[1024] = {};
        GUID guid = GUID_DEVINTERFACE_WWAN_COM_PORT;
        if (CM_Get_Device_Interface_ListW(&guid, instance.data(), list, ARRAYSIZE(list),
                                          CM_GET_DEVICE_INTERFACE_LIST_PRESENT) == CR_SUCCESS &&
            list[0] != 0)
            return std::u16string(list);
    }
    return std::nullopt;
}

} // namespace

std::vector<std::pair<std::u16string, std::u16string>> SerialDeviceMap()
{
    std::vector<std::pair<std::u16string, std::u16string>> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return ports;
    for (DWORD i = 0;; i++) {
        WCHAR name[256];
        DWORD nameLength = ARRAYSIZE(name);
        WCHAR data[64] = {};
        DWORD dataSize = sizeof(data) - sizeof(WCHAR);
        DWORD type = 0;
        if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, reinterpret_cast<LPBYTE>(data), &dataSize) !=
            ERROR_SUCCESS)
            break;
        if (type == REG_SZ)
            ports.emplace_back(std::u16string(name, nameLength), std::u16string(data));
    }
    RegCloseKey(key);
    return ports;
}

// A port and its terminal. The port's thread alone opens, reads, writes and closes the handle; the
// serving thread hands it the terminal's bytes and cancels its waiting read so that they go down.
struct ComPty::Port {
    ComPty* owner = nullptr;
    std::string name;
    std::string function;
    std::string label; // "COM5 (AT)", "GNSS"
    RawPty tty;
    PVOID thread = nullptr;

    std::mutex lock;
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool reading = false;   // the port's thread is in (or about to be in) a read
    bool quiet = false;     // the read is cancelled to close the port for want of traffic
    bool lost = false;      // closed by a failure: its next open is reported
    LONGLONG lastTraffic = 0;
    std::string toDevice;   // from the terminal, for the port's thread to write
    std::string toTerminal; // read from the port, for the serving thread to give the terminal
    Channel counts;
};

ComPty::ComPty(Options options) : options_(std::move(options)) {}

std::unique_ptr<ComPty> ComPty::Start(Options options, std::string* error)
{
    std::unique_ptr<ComPty> bridge(new ComPty(std::move(options)));
    bridge->lastScan_ = host::ClockNow();
    if (!bridge->Scan(error))
        return nullptr;
    NTSTATUS status = StartChannelThread(Serve, bridge.get(), &bridge->thread_);
    if (!NT_SUCCESS(status)) {
        if (error != nullptr)
            *error = "PsCreateSystemThread failed: " + std::to_string(status);
        return nullptr;
    }
    return bridge;
}

ComPty::~ComPty()
{
    stopping_ = true;
    JoinChannelThread(&thread_);
    // A port's thread may be waiting in a read: cancelled until the thread has seen it is to stop (a
    // cancel that came before the read began found nothing to cancel).
    for (auto& port : ports_) {
        while (!JoinChannelThread(&port->thread, options_.poll)) {
            std::lock_guard<std::mutex> guard(port->lock);
            if (port->handle != INVALID_HANDLE_VALUE)
                host::IoCancelRequests(port->handle);
        }
        if (port->handle != INVALID_HANDLE_VALUE)
            CloseHandle(port->handle);
    }
}

std::vector<std::string> ComPty::PathLines() const
{
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> guard(portsLock_);
    for (const auto& port : ports_)
        lines.push_back(port->label + ": " + port->tty.Path());
    return lines;
}

std::vector<ComPty::Channel> ComPty::Channels() const
{
    std::vector<Channel> channels;
    std::lock_guard<std::mutex> guard(portsLock_);
    for (const auto& port : ports_) {
        std::lock_guard<std::mutex> portGuard(port->lock);
        channels.push_back(port->counts);
    }
    return channels;
}

std::string ComPty::PathOf(std::string_view name) const
{
    std::lock_guard<std::mutex> guard(portsLock_);
    for (const auto& port : ports_)
        if (port->name == name)
            return port->tty.Path();
    return {};
}

void ComPty::Report(const std::string& line)
{
    if (options_.report)
        options_.report(line);
    else
        DbgPrint("%s\n", line.c_str());
}

bool ComPty::Scan(std::string* error)
{
    lastScan_ = host::ClockNow();
    auto known = [this](const std::string& name) {
        std::lock_guard<std::mutex> guard(portsLock_);
        return std::any_of(ports_.begin(), ports_.end(), [&](const auto& port) { return port->name == name; });
    };
    for (const auto& [device, port] : SerialDeviceMap()) {
        const std::string name = host::utf::ToUtf8(port);
        if (!known(name) && !Add(name, FunctionOf(name), error))
            return false;
    }
    if (!known(kGnss) && ChildInterface(options_.gnssHardwareId))
        return Add(kGnss, kGnss, error);
    return true;
}

bool ComPty::Add(const std::string& name, const std::string& function, std::string* error)
{
    auto port = std::make_unique<Port>();
    port->owner = this;
    port->name = name;
    port->function = function;
    port->label = name == function ? name : name + " (" + function + ")";
    port->counts.port = name;
    port->counts.function = function;
    if (!port->tty.Open(error))
        return false;
    port->counts.path = port->tty.Path();
    NTSTATUS status = StartChannelThread(RunPort, port.get(), &port->thread);
    if (!NT_SUCCESS(status)) {
        if (error != nullptr)
            *error = "PsCreateSystemThread failed: " + std::to_string(status);
        return false;
    }
    const std::string line = port->label + ": " + port->tty.Path();
    {
        std::lock_guard<std::mutex> guard(portsLock_);
        ports_.push_back(std::move(port));
    }
    Report(line);
    return true;
}

void ComPty::Serve(PVOID context)
{
    auto* self = static_cast<ComPty*>(context);
    while (!self->stopping_) {
        if (host::ClockNow() - self->lastScan_ >= self->options_.rescan) {
            std::string error;
            if (!self->Scan(&error) && error != self->scanError_)
                self->Report("COM terminals: a new port has none: " + error); // tried again at each look
            self->scanError_ = error;
        }
        bool busy = false;
        // Only this thread adds ports: the list's entries stay where they are while it runs.
        size_t count;
        {
            std::lock_guard<std::mutex> guard(self->portsLock_);
            count = self->ports_.size();
        }
        for (size_t i = 0; i < count; i++)
            busy = self->Pump(*self->ports_[i]) || busy;
        if (!busy)
            Delay(self->options_.poll);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Moves what the terminal wrote to the port's thread and what the port gave to the terminal; true when
// bytes moved.
bool ComPty::Pump(Port& port)
{
    char bytes[4096];
    ssize_t n = read(port.tty.Master(), bytes, sizeof(bytes));
    bool busy = n > 0;
    const bool onDemand = options_.closeWhenQuiet > 0;
    const LONGLONG now = host::ClockNow();
    std::string dropped;
    std::lock_guard<std::mutex> guard(port.lock);
    if (n > 0 && port.handle == INVALID_HANDLE_VALUE && !onDemand) {
        port.counts.dropped += size_t(n);
        dropped = port.label + ": the port is gone: " + std::to_string(n) + " bytes from the terminal dropped";
    } else if (n > 0) {
        // On demand the port's thread opens the port for them (and drops them if it is gone).
        port.toDevice.append(bytes, size_t(n));
        port.lastTraffic = now;
    }
    // Until the port's thread took them, its read is cancelled again each time round (a cancel made just
    // before the read began found nothing to cancel); so is the read of a port quiet for long enough.
    if (onDemand && port.reading && port.toDevice.empty() && now - port.lastTraffic >= options_.closeWhenQuiet)
        port.quiet = true;
    if ((!port.toDevice.empty() || port.quiet) && port.reading)
        host::IoCancelRequests(port.handle);
    if (!port.toTerminal.empty()) {
        ssize_t written = write(port.tty.Master(), port.toTerminal.data(), port.toTerminal.size());
        if (written > 0) {
            port.toTerminal.erase(0, size_t(written));
            busy = true;
        }
    }
    if (!dropped.empty())
        Report(dropped);
    return busy;
}

bool ComPty::OpenPort(Port& port)
{
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (port.name == kGnss) {
        if (std::optional<std::u16string> path = ChildInterface(options_.gnssHardwareId))
            handle = CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    } else {
        const std::u16string path = u"\\\\.\\" + host::utf::ToUtf16(port.name);
        handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    bool back;
    {
        std::lock_guard<std::mutex> guard(port.lock);
        port.handle = handle;
        port.counts.open = true;
        ++port.counts.opens;
        port.lastTraffic = host::ClockNow();
        back = port.lost;
        port.lost = false;
    }
    if (back)
        Report(port.label + ": the port is back and open again");
    return true;
}

void ComPty::Lost(Port& port, const char* why, ULONG error)
{
    {
        std::lock_guard<std::mutex> guard(port.lock);
        CloseHandle(port.handle);
        port.handle = INVALID_HANDLE_VALUE;
        port.counts.open = false;
        port.counts.dropped += port.toDevice.size();
        port.toDevice.clear();
        port.quiet = false;
        port.lost = true;
    }
    Report(port.label + ": " + why + " (error " + std::to_string(error) +
           "): the port is closed until it comes back");
}

void ComPty::CloseQuiet(Port& port)
{
    std::lock_guard<std::mutex> guard(port.lock);
    port.quiet = false;
    if (!port.toDevice.empty())
        return; // the terminal wrote meanwhile: the port stays
    CloseHandle(port.handle);
    port.handle = INVALID_HANDLE_VALUE;
    port.counts.open = false;
}

void ComPty::RunPort(PVOID context)
{
    auto& port = *static_cast<Port*>(context);
    ComPty& self = *port.owner;
    char buffer[512];
    const bool onDemand = self.options_.closeWhenQuiet > 0;
    while (!self.stopping_) {
        HANDLE handle;
        std::string out;
        bool wanted;
        {
            std::lock_guard<std::mutex> guard(port.lock);
            handle = port.handle;
            wanted = !port.toDevice.empty();
            if (handle != INVALID_HANDLE_VALUE)
                out.swap(port.toDevice);
            // Held back while the terminal is not read: the driver keeps the rest meanwhile.
            port.reading = handle != INVALID_HANDLE_VALUE && port.toTerminal.size() < kMostHeld;
        }
        if (handle == INVALID_HANDLE_VALUE) {
            if (onDemand && !wanted) {
                Delay(self.options_.poll);
            } else if (!self.OpenPort(port)) {
                if (onDemand) {
                    size_t dropped;
                    {
                        std::lock_guard<std::mutex> guard(port.lock);
                        dropped = port.toDevice.size();
                        port.counts.dropped += dropped;
                        port.toDevice.clear();
                    }
                    self.Report(port.label + ": the port is gone: " + std::to_string(dropped) +
                                " bytes from the terminal dropped");
                }
                Delay(self.options_.rescan);
            }
            continue;
        }
        if (!out.empty()) {
            DWORD written = 0;
            if (!WriteFile(handle, out.data(), DWORD(out.size()), &written, nullptr) || written != out.size()) {
                DWORD error = GetLastError();
                {
                    std::lock_guard<std::mutex> guard(port.lock);
                    port.counts.dropped += out.size() - written;
                    port.reading = false;
                }
                self.Lost(port, "a write failed", error);
                continue;
            }
            {
                std::lock_guard<std::mutex> guard(port.lock);
                port.counts.toDevice += written;
            }
            if (self.options_.traffic)
                self.options_.traffic(port.label, true, out);
        }
        if (!port.reading) {
            Delay(self.options_.poll);
            continue;
        }
        DWORD read = 0;
        BOOL done = ReadFile(handle, buffer, sizeof(buffer), &read, nullptr);
        DWORD error = done ? ERROR_SUCCESS : GetLastError();
        bool quiet;
        {
            std::lock_guard<std::mutex> guard(port.lock);
            port.reading = false;
            port.toTerminal.append(buffer, done ? read : 0);
            port.counts.fromDevice += done ? read : 0;
            if (done && read != 0)
                port.lastTraffic = host::ClockNow();
            // A read cancelled for the terminal's bytes, for quiet, or for the stop; any other failure is
            // the port's.
            quiet = port.quiet;
            wanted = !port.toDevice.empty() || quiet || self.stopping_;
        }
        if (!done && !(error == ERROR_OPERATION_ABORTED && wanted)) {
            self.Lost(port, "a read failed", error);
        } else if (quiet) {
            if (done && read != 0 && self.options_.traffic)
                self.options_.traffic(port.label, false, std::string_view(buffer, read));
            self.CloseQuiet(port);
        } else if (done && read != 0 && self.options_.traffic) {
            self.options_.traffic(port.label, false, std::string_view(buffer, read));
        } else if (done && read == 0) {
            Delay(self.options_.poll); // a port whose reads do not wait for data
        }
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

} // namespace sim::peers
