// The PnP and power manager: device nodes on the emulated bus, their stacks composed from the registry,
// and the stack-wide transitions (start, stop, removal, idle, system sleep) that the drivers' handlers
// carry out device by device.
//
// Order across a stack: devices start from the bottom up, each completing its own start (prepare
// hardware, D0 entry) before the device above begins, and enter D0 from the bottom up; they leave D0
// from the top down, so the function driver can still send requests to its lower filter from its D0
// callbacks on the way up and on the way down. Release and removal also run from the top down. The
// transitions call the handlers directly instead of sending PnP and power requests down the stack.
#include "hive.h"
#include "iomgr.h"

#include <powerbase.h>

#include <host/executive.h>
#include <host/loader.h>
#include <host/pnp.h>
#include <host/power_broadcast.h>
#include <host/registry.h>
#include <host/sync.h>
#include <host/verifier.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

namespace host::io
{

// The bus's own device at the bottom of each stack: it answers what reaches it, as a bus driver does
// for a function it knows nothing about.
struct BusHandler : DeviceHandler {
    void Dispatch(Device* device, Irp* irp) override;
    NTSTATUS EnterD0(DEVICE_POWER_STATE, bool) override { return STATUS_SUCCESS; }
    void LeaveD0(DEVICE_POWER_STATE, bool) override {}
    void Removed() override {}
};

struct Node;

// A system work item that leads back to its node.
struct NodeWork {
    host::WorkItem item;
    Node* node = nullptr;
    static Node* From(host::WorkItem* item) { return reinterpret_cast<NodeWork*>(item)->node; }
};

struct Node {
    Node()
    {
        KeInitializeEvent(&lock, SynchronizationEvent, TRUE);
        KeInitializeEvent(&d0, NotificationEvent, FALSE);
        KeInitializeTimerEx(&idleTimer, NotificationTimer);
        KeInitializeDpc(&idleDpc, IdleDpc, this);
        using Routine = void (*)(host::WorkItem*);
        for (auto [work, routine] : {std::pair<NodeWork*, Routine>{&idleWork, IdleWork},
                                     std::pair<NodeWork*, Routine>{&powerUpWork, PowerUpWork},
                                     std::pair<NodeWork*, Routine>{&failWork, FailWork}}) {
            work->node = this;
            work->item.routine = routine;
        }
    }
    static void IdleDpc(PKDPC, PVOID context, PVOID, PVOID);
    static void IdleWork(host::WorkItem* item);
    static void PowerUpWork(host::WorkItem* item);
    static void FailWork(host::WorkItem* item);

    PnpBusDevice bus;
    std::u16string enumKey;
    std::u16string driverKey;
    std::u16string service;
    std::vector<std::u16string> lowerFilters;
    std::vector<std::u16string> upperFilters;
    BusHandler busHandler;
    Device* pdo = nullptr;
    std::vector<std::u16string> loaded; // services loaded for the stack
    // A bus driver's child: its PDO is the bus driver's device (a driver device like those above it,
    // except that it stays when the stack above is removed), and it has a parent.
    Node* parent = nullptr;
    bool childPdo = false;
    std::vector<Node*> children; // changed under the node's lock, on the PnP manager's thread
    bool holdsParent = false;    // the power reference a child in D0 holds on its parent (stateLock)

    // Guarded by `lock` (a passive lock: transitions call drivers, which may wait); `state` is also read
    // without it, by the host's queries.
    KEVENT lock;
    std::atomic<PnpState> state{PnpState::NotStarted};
    SYSTEM_POWER_STATE systemState = PowerSystemWorking;

    // Guarded by `stateLock`, which is never held across a call out.
    std::mutex stateLock;
    bool inD0 = false;
    bool idleOff = false; // in Dx because the idle time-out passed
    POWER_ACTION action = PowerActionNone;
    long references = 0;
    IdlePolicy idle;
    ULONG idleAssignments = 0;
    host::PnpSxWakeSettings sxWake;
    host::PnpPowerCapabilities powerCapabilities;
    host::PnpCapabilities pnpCapabilities;
    ULONG stateInvalidations = 0;
    bool restartAfterFailure = false;
    std::vector<RemovalListener*> listeners;

    KEVENT d0; // set while in D0, and when the node can no longer get there
    KTIMER idleTimer;
    KDPC idleDpc;
    NodeWork idleWork;
    NodeWork powerUpWork;
    NodeWork failWork;
};

// Device control and writes are the bus's to answer when it set handlers (see PnpBusDevice).
void BusHandler::Dispatch(Device* device, Irp* irp)
{
    Node* node = device->node;
    if (irp->major == IRP_MJ_DEVICE_CONTROL && node != nullptr && node->bus.deviceControl) {
        ULONG_PTR information = 0;
        NTSTATUS status = node->bus.deviceControl(irp->ioctl, irp->buffer.data(), irp->inputLength,
                                                  irp->outputLength, &information);
        Complete(irp, status, information);
        return;
    }
    if (irp->major == IRP_MJ_WRITE && node != nullptr && node->bus.write) {
        ULONG_PTR information = 0;
        NTSTATUS status = node->bus.write(irp->buffer.data(), irp->inputLength, &information);
        if (status != STATUS_PENDING)
            Complete(irp, status, information);
        else if (!SetCancelRoutine(irp, [](Irp* cancelled) { Complete(cancelled, STATUS_CANCELLED, 0); }))
            Complete(irp, STATUS_CANCELLED, 0);
        return;
    }
    bool file = irp->major == IRP_MJ_CREATE || irp->major == IRP_MJ_CLEANUP || irp->major == IRP_MJ_CLOSE;
    Complete(irp, file ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST, 0);
}

namespace
{

// How many removed nodes stay readable. A device that plugs and ejects children for days (a fuzz run:
// hundreds of thousands) would otherwise keep every child it ever had; a late look at a node comes
// within a few removals of its own.
constexpr size_t kRemovedKept = 1024;

struct Manager {
    std::mutex lock;
    std::vector<std::unique_ptr<Node>> nodes;   // not removed, in the order they came
    std::deque<std::unique_ptr<Node>> removed;  // the latest kRemovedKept: late work items may still look
    KEVENT serial;                              // one PnP operation at a time
    Manager() { KeInitializeEvent(&serial, SynchronizationEvent, TRUE); }
};

Manager& M()
{
    static Manager* manager = new Manager;
    return *manager;
}

void Lock(Node* node)
{
    KeWaitForSingleObject(&node->lock, Executive, KernelMode, FALSE, nullptr);
}

void Unlock(Node* node)
{
    KeSetEvent(&node->lock, IO_NO_INCREMENT, FALSE);
}

Node* FindNode(std::u16string_view instanceId)
{
    std::lock_guard<std::mutex> guard(M().lock);
    for (auto it = M().nodes.rbegin(); it != M().nodes.rend(); ++it)
        if (hive::NamesEqual((*it)->bus.instanceId, instanceId))
            return it->get();
    return nullptr;
}

std::vector<Node*> LiveNodes()
{
    std::lock_guard<std::mutex> guard(M().lock);
    std::vector<Node*> nodes;
    for (auto& node : M().nodes)
        nodes.push_back(node.get());
    return nodes;
}

// A removed node leaves the lookups, which would otherwise pass every device a long run ever added.
void Bury(Node* node)
{
    std::lock_guard<std::mutex> guard(M().lock);
    node->state = PnpState::Removed;
    auto& nodes = M().nodes;
    auto it =
        std::find_if(nodes.begin(), nodes.end(), [node](const auto& owned) { return owned.get() == node; });
    if (it == nodes.end())
        return;
    M().removed.push_back(std::move(*it));
    nodes.erase(it);
    if (M().removed.size() > kRemovedKept)
        M().removed.pop_front();
}

// The drivers' devices, bottom-up (the bus's device excluded; a child's PDO included).
std::vector<Device*> DriverDevices(Node* node)
{
    if (node->pdo == nullptr)
        return {};
    std::vector<Device*> stack = DeviceStack(node->pdo);
    if (!node->childPdo)
        stack.erase(stack.begin());
    return stack;
}

// The devices of the drivers loaded for the stack: what goes when the stack is removed.
std::vector<Device*> FunctionDevices(Node* node)
{
    if (node->pdo == nullptr)
        return {};
    std::vector<Device*> stack = DeviceStack(node->pdo);
    stack.erase(stack.begin());
    return stack;
}

std::vector<std::u16string> MultiString(std::u16string_view key, std::u16string_view name)
{
    std::vector<std::u16string> strings;
    auto value = RegistryGetValue(key, name);
    if (!value || value->type != REG_MULTI_SZ)
        return strings;
    const auto* text = reinterpret_cast<const char16_t*>(value->data.data());
    size_t length = value->data.size() / sizeof(char16_t);
    std::u16string current;
    for (size_t i = 0; i < length; i++) {
        if (text[i] != 0) {
            current.push_back(text[i]);
        } else if (!current.empty()) {
            strings.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty())
        strings.push_back(current);
    return strings;
}

std::u16string String(std::u16string_view key, std::u16string_view name)
{
    auto value = RegistryGetValue(key, name);
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ))
        return {};
    return RegistryText(value->data);
}

std::u16string MatchKey(std::u16string_view hardwareId)
{
    std::u16string id(hardwareId);
    std::replace(id.begin(), id.end(), u'\\', u'#');
    return std::u16string(kDeviceMatchKey) + u"\\" + id;
}

// "COMn" -> n; 0 for anything else.
ULONG PortNumber(std::u16string_view name)
{
    if (name.size() < 4 || name.size() > 7 || Upcase(name.substr(0, 3)) != u"COM")
        return 0;
    ULONG number = 0;
    for (char16_t c : name.substr(3)) {
        if (c < u'0' || c > u'9')
            return 0;
        number = number * 10 + ULONG(c - u'0');
    }
    return number;
}

// The ports class installer's part: a port keeps the name it has (marked taken in the arbiter's bitmap,
// one bit per name, COM1 first), or gets the first free one from COM3 up; its friendly name carries it.
void NamePort(Node* node, std::u16string_view matchKey)
{
    constexpr ULONG kFirstAssigned = 3;
    constexpr size_t kBitmapBytes = 32; // COM1 to COM256
    std::u16string parameters = node->enumKey + u"\\Device Parameters";
    std::u16string name = String(parameters, u"PortName");
    ULONG number = PortNumber(name);
    std::vector<UCHAR> bitmap(kBitmapBytes, 0);
    if (auto value = RegistryGetValue(kComNameArbiterKey, u"ComDB"); value && value->type == REG_BINARY)
        bitmap = value->data;
    auto taken = [&](ULONG n) {
        return (n - 1) / 8 < bitmap.size() && (bitmap[(n - 1) / 8] & (1u << ((n - 1) % 8))) != 0;
    };
    if (number == 0 && name.empty()) {
        for (ULONG n = kFirstAssigned; n <= std::max(bitmap.size(), kBitmapBytes) * 8 && number == 0; n++)
            if (!taken(n))
                number = n;
        if (number == 0)
            return; // every name is taken: the port has none and its driver refuses it
    }
    // A seeded name outside the bitmap's range is kept as it is.
    if (name.empty()) {
        name = u"COM";
        for (char c : std::to_string(number))
            name += char16_t(c);
        RegistrySetString(parameters, u"PortName", name);
    }
    if (number != 0 && (number - 1) / 8 < kBitmapBytes) {
        if (bitmap.size() <= (number - 1) / 8)
            bitmap.resize((number - 1) / 8 + 1, 0);
        bitmap[(number - 1) / 8] |= UCHAR(1u << ((number - 1) % 8));
        RegistrySetValue(kComNameArbiterKey, u"ComDB", REG_BINARY, bitmap.data(), bitmap.size());
    }
    std::u16string text = String(matchKey, u"DeviceDesc");
    if (text.empty())
        text = node->bus.hardwareIds.front();
    RegistrySetString(node->enumKey, u"FriendlyName", text + u" (" + name + u")");
}

// What the bus reports of the device, in its instance key as enumeration leaves it (SetupAPI reads the
// ids there, and an edit of them stays there).
void WriteBusIds(Node* node)
{
    if (!node->bus.hardwareIds.empty())
        RegistrySetMultiString(node->enumKey, u"HardwareID", node->bus.hardwareIds);
    if (!node->bus.compatibleIds.empty())
        RegistrySetMultiString(node->enumKey, u"CompatibleIDs", node->bus.compatibleIds);
}

// Finds the drivers for the device and records the installation in its instance and driver keys.
bool Match(Node* node)
{
    constexpr std::u16string_view kDefaultClass = u"{4d36e97d-e325-11ce-bfc1-08002be10318}";
    for (auto& id : node->bus.hardwareIds) {
        std::u16string key = MatchKey(id);
        if (!RegistryKeyExists(key))
            continue;
        node->service = String(key, u"Service");
        node->lowerFilters = MultiString(key, u"LowerFilters");
        node->upperFilters = MultiString(key, u"UpperFilters");
        std::u16string classGuid = String(key, u"ClassGuid");
        if (classGuid.empty())
            classGuid = kDefaultClass;
        RegistrySetString(node->enumKey, u"Service", node->service);
        RegistrySetString(node->enumKey, u"ClassGUID", classGuid);
        if (std::u16string text = String(key, u"DeviceDesc"); !text.empty())
            RegistrySetString(node->enumKey, u"DeviceDesc", text);
        if (!node->lowerFilters.empty())
            RegistrySetMultiString(node->enumKey, u"LowerFilters", node->lowerFilters);
        if (!node->upperFilters.empty())
            RegistrySetMultiString(node->enumKey, u"UpperFilters", node->upperFilters);
        RegistryCreateKey(node->enumKey + u"\\Device Parameters");
        if (hive::NamesEqual(classGuid, kPortsClass))
            NamePort(node, key);
        std::u16string driver = String(node->enumKey, u"Driver");
        if (driver.empty()) {
            std::u16string classKey = std::u16string(kClassKey) + u"\\" + classGuid;
            char index[8];
            snprintf(index, sizeof(index), "%04zu", RegistrySubkeys(classKey).size());
            driver = classGuid + u"\\" + std::u16string(index, index + 4);
            RegistrySetString(node->enumKey, u"Driver", driver);
        }
        node->driverKey = std::u16string(kClassKey) + u"\\" + driver;
        RegistryCreateKey(node->driverKey);
        RegistrySetString(node->driverKey, u"DeviceInstanceID", node->bus.instanceId);
        return !node->service.empty();
    }
    return false;
}

void NotifyBus(Node* node, DEVICE_POWER_STATE state)
{
    if (node->bus.powerChanged)
        node->bus.powerChanged(state, node->systemState);
}


// A child in D0 keeps its parent there: it holds a power reference on it while it is in D0.
void HoldParent(Node* node)
{
    if (node->parent == nullptr)
        return;
    bool take = false, drop = false;
    {
        std::lock_guard<std::mutex> guard(node->stateLock);
        take = node->inD0 && !node->holdsParent;
        drop = !node->inD0 && node->holdsParent;
        node->holdsParent = node->inD0;
    }
    if (take)
        NodePowerReference(node->parent, false);
    if (drop)
        NodePowerDereference(node->parent);
}

void SetInD0(Node* node, bool inD0)
{
    {
        std::lock_guard<std::mutex> guard(node->stateLock);
        node->inD0 = inD0;
        if (inD0) {
            node->idleOff = false;
            KeSetEvent(&node->d0, IO_NO_INCREMENT, FALSE);
        } else {
            KeClearEvent(&node->d0);
        }
    }
    HoldParent(node);
}

// Starts the idle time-out when nothing holds the stack in D0 (stateLock held).
void ArmIdleLocked(Node* node)
{
    if (node->idle.enabled && node->references == 0 && node->inD0 && node->state == PnpState::Started) {
        LARGE_INTEGER due;
        due.QuadPart = -static_cast<LONGLONG>(node->idle.timeoutMs) * 10000;
        KeSetTimer(&node->idleTimer, due, &node->idleDpc);
    }
}

void CancelIdle(Node* node)
{
    KeCancelTimer(&node->idleTimer);
    KeRemoveQueueDpc(&node->idleDpc);
}

void PowerDown(Node* node, DEVICE_POWER_STATE target, bool final);
void PowerUp(Node* node);

// Children leave D0 before their parent (they come back when it does).
void PowerDownChildren(Node* node, DEVICE_POWER_STATE target)
{
    for (Node* child : node->children) {
        Lock(child);
        if (child->state == PnpState::Started && NodeInD0(child))
            PowerDown(child, target, false);
        Unlock(child);
    }
}

// Children enter D0 after their parent, unless the system is still asleep for them.
void PowerUpChildren(Node* node)
{
    for (Node* child : node->children) {
        Lock(child);
        if (child->state == PnpState::Started && !NodeInD0(child) && child->systemState == PowerSystemWorking)
            PowerUp(child);
        Unlock(child);
    }
}

void PowerDown(Node* node, DEVICE_POWER_STATE target, bool final)
{
    PowerDownChildren(node, target);
    CancelIdle(node);
    auto devices = DriverDevices(node);
    for (auto it = devices.rbegin(); it != devices.rend(); ++it)
        (*it)->handler->LeaveD0(target, final);
    SetInD0(node, false);
    NotifyBus(node, PowerDeviceD3);
}

void ReleaseAll(Node* node)
{
    auto devices = DriverDevices(node);
    for (auto it = devices.rbegin(); it != devices.rend(); ++it)
        (*it)->handler->ReleaseHardware();
}

// Unwinds the devices below `failed` that had started, after `failed` itself released its hardware.
void UnwindStart(Node* node, const std::vector<Device*>& devices, size_t failed)
{
    for (size_t i = failed; i-- > 0;)
        devices[i]->handler->LeaveD0(PowerDeviceD3, true);
    for (size_t i = failed; i-- > 0;)
        devices[i]->handler->ReleaseHardware();
    SetInD0(node, false);
    NotifyBus(node, PowerDeviceD3);
}

// A device whose prepare-hardware fails is told to release its hardware (it may have claimed some of it
// before failing), as is one whose first D0 entry fails; the devices below it are stopped again, and
// the stack stays failed until it is started anew.
NTSTATUS Start(Node* node)
{
    auto devices = DriverDevices(node);
    NotifyBus(node, PowerDeviceD0);
    for (size_t i = 0; i < devices.size(); i++) {
        NTSTATUS status = devices[i]->handler->PrepareHardware();
        if (NT_SUCCESS(status))
            status = devices[i]->handler->EnterD0(PowerDeviceD3, true);
        if (!NT_SUCCESS(status)) {
            devices[i]->handler->ReleaseHardware();
            UnwindStart(node, devices, i);
            node->state = PnpState::Failed;
            KeSetEvent(&node->d0, IO_NO_INCREMENT, FALSE); // power waiters give up
            return status;
        }
    }
    node->state = PnpState::Started;
    SetInD0(node, true);
    PowerUpChildren(node);
    std::lock_guard<std::mutex> guard(node->stateLock);
    ArmIdleLocked(node);
    return STATUS_SUCCESS;
}

// Back to D0 from idle or sleep. A child comes back only once its parent is in D0 again (a child that
// wakes on its own, from idle, first wakes the parent and waits for it). A device that fails its D0
// entry fails the stack.
void PowerUp(Node* node)
{
    Node* parent = node->parent;
    if (parent != nullptr)
        NodePowerReference(parent, true);
    auto devices = DriverDevices(node);
    NotifyBus(node, PowerDeviceD0);
    bool up = true;
    for (size_t i = 0; i < devices.size() && up; i++) {
        NTSTATUS status = devices[i]->handler->EnterD0(PowerDeviceD3, false);
        if (!NT_SUCCESS(status)) {
            for (size_t j = i; j-- > 0;)
                devices[j]->handler->LeaveD0(PowerDeviceD3, true);
            ReleaseAll(node);
            SetInD0(node, false);
            NotifyBus(node, PowerDeviceD3);
            node->state = PnpState::Failed;
            KeSetEvent(&node->d0, IO_NO_INCREMENT, FALSE);
            up = false;
        }
    }
    if (up)
        SetInD0(node, true); // the child's own hold on its parent from here on
    if (parent != nullptr)
        NodePowerDereference(parent);
    if (!up)
        return;
    // A child brought back with its parent has no reference of its own to drop: without this its idle
    // time-out would never start again and it would hold its parent in D0 for good.
    {
        std::lock_guard<std::mutex> guard(node->stateLock);
        ArmIdleLocked(node);
    }
    PowerUpChildren(node);
}

void UnloadDrivers(Node* node)
{
    for (auto it = node->loaded.rbegin(); it != node->loaded.rend(); ++it)
        DriverUnload(*it);
    node->loaded.clear();
}

// Tears down the drivers' devices from the top; the bus's device stays.
void RemoveFunctionStack(Node* node)
{
    CancelIdle(node);
    auto devices = FunctionDevices(node);
    for (auto it = devices.rbegin(); it != devices.rend(); ++it)
        (*it)->handler->Removed();
    UnloadDrivers(node);
    {
        std::lock_guard<std::mutex> guard(node->stateLock);
        node->inD0 = false;
    }
    HoldParent(node);
    KeSetEvent(&node->d0, IO_NO_INCREMENT, FALSE);
}

// Loads the stack's drivers from the bottom up and lets each add its device.
NTSTATUS AddDrivers(Node* node)
{
    std::vector<std::u16string> services = node->lowerFilters;
    services.push_back(node->service);
    services.insert(services.end(), node->upperFilters.begin(), node->upperFilters.end());
    for (auto& service : services) {
        PDRIVER_OBJECT driver = nullptr;
        NTSTATUS status = DriverLoad(service, &driver);
        if (NT_SUCCESS(status)) {
            node->loaded.push_back(service);
            if (driver->DriverExtension != nullptr && driver->DriverExtension->AddDevice != nullptr) {
                KIRQL irql;
                int locks;
                CallbackEnter("AddDevice", &irql, &locks);
                status = driver->DriverExtension->AddDevice(driver, &node->pdo->object);
                CallbackLeave("AddDevice", irql, locks);
            }
        }
        if (!NT_SUCCESS(status)) {
            RemoveFunctionStack(node);
            node->state = PnpState::Failed;
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS AddAndStart(Node* node)
{
    KeClearEvent(&node->d0);
    NTSTATUS status = AddDrivers(node);
    return NT_SUCCESS(status) ? Start(node) : status;
}

// Stops a started stack: out of D0 for good, then the hardware released.
void StopStack(Node* node)
{
    bool inD0;
    {
        std::lock_guard<std::mutex> guard(node->stateLock);
        inD0 = node->inD0;
    }
    // Out of D0 already (idle or asleep), the bus knows the device is in D3.
    if (inD0)
        PowerDown(node, PowerDeviceD3, true);
    ReleaseAll(node);
}

std::vector<RemovalListener*> Listeners(Node* node)
{
    std::lock_guard<std::mutex> guard(node->stateLock);
    return node->listeners;
}

NTSTATUS QueryRemove(Node* node)
{
    auto listeners = Listeners(node);
    for (size_t i = 0; i < listeners.size(); i++) {
        NTSTATUS status = listeners[i]->QueryRemove();
        if (!NT_SUCCESS(status)) {
            for (size_t j = 0; j < i; j++)
                listeners[j]->RemoveCanceled();
            return status;
        }
    }
    if (node->state == PnpState::Started) {
        auto devices = DriverDevices(node);
        for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
            NTSTATUS status = (*it)->handler->QueryRemove();
            if (!NT_SUCCESS(status)) {
                for (auto* listener : listeners)
                    listener->RemoveCanceled();
                return status;
            }
        }
    }
    return STATUS_SUCCESS;
}

void ForgetNode(Node* node);
void SurpriseRemove(Node* node);

// The stack goes away: its children first, then the stack stopped if it runs, its devices removed,
// its drivers unloaded.
void RemoveStack(Node* node, bool surprise)
{
    for (Node* child : std::vector<Node*>(node->children)) {
        Lock(child);
        if (surprise)
            SurpriseRemove(child);
        else
            ForgetNode(child);
        Unlock(child);
    }
    if (surprise && node->state == PnpState::Started) {
        auto devices = DriverDevices(node);
        for (auto it = devices.rbegin(); it != devices.rend(); ++it)
            (*it)->handler->SurpriseRemoved();
    }
    if (node->state == PnpState::Started)
        StopStack(node);
    for (auto* listener : Listeners(node))
        listener->RemoveComplete();
    RemoveFunctionStack(node);
}

void ForgetNode(Node* node)
{
    RemoveStack(node, false);
    if (node->pdo != nullptr) {
        Device* pdo = node->pdo;
        if (node->childPdo) {
            pdo->handler->Removed(); // the bus driver's device deletes its device object
        } else {
            DeviceRundown(pdo);
            DeviceDelete(pdo);
        }
        node->pdo = nullptr;
    }
    Bury(node);
    if (Node* parent = node->parent) {
        auto& siblings = parent->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
    }
}

// Runs a host control on a PnP manager thread, one at a time: waited for, or queued (the call then
// belongs to the thread).
struct PnpCall {
    std::function<NTSTATUS()> run;
    bool queued = false;
    NTSTATUS status = STATUS_SUCCESS;
};

void PnpThread(PVOID context)
{
    auto* call = static_cast<PnpCall*>(context);
    KeWaitForSingleObject(&M().serial, Executive, KernelMode, FALSE, nullptr);
    call->status = call->run();
    KeSetEvent(&M().serial, IO_NO_INCREMENT, FALSE);
    if (call->queued)
        delete call;
}

NTSTATUS QueueOnPnpThread(std::function<NTSTATUS()> run)
{
    auto* call = new PnpCall{std::move(run), true};
    HANDLE handle = nullptr;
    NTSTATUS status =
        host::StartHostSystemThread(&handle, PnpThread, call);
    if (!NT_SUCCESS(status)) {
        delete call;
        return status;
    }
    ZwClose(handle);
    return STATUS_SUCCESS;
}

NTSTATUS OnPnpThread(std::function<NTSTATUS()> run)
{
    PnpCall call{std::move(run)};
    HANDLE handle = nullptr;
    NTSTATUS status =
        host::StartHostSystemThread(&handle, PnpThread, &call);
    if (!NT_SUCCESS(status))
        return status;
    PVOID thread = nullptr;
    status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, nullptr, KernelMode, &thread, nullptr);
    ZwClose(handle);
    if (!NT_SUCCESS(status))
        return status;
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    return call.status;
}

// Runs `run` on the node of `instanceId` under its lock, on the PnP manager's thread.
NTSTATUS OnNode(std::u16string_view instanceId, std::function<NTSTATUS(Node*)> run)
{
    std::u16string id(instanceId);
    return OnPnpThread([id, run]() -> NTSTATUS {
        Node* node = FindNode(id);
        if (node == nullptr)
            return STATUS_NO_SUCH_DEVICE;
        Lock(node);
        NTSTATUS status = run(node);
        Unlock(node);
        return status;
    });
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Asynchronous power work: idle time-outs, power-up on demand, restarts after a driver's failure.

void Node::IdleDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    host::WorkQueue(&static_cast<Node*>(context)->idleWork.item);
}

void Node::IdleWork(host::WorkItem* item)
{
    Node* node = NodeWork::From(item);
    Lock(node);
    bool idleOut;
    DEVICE_POWER_STATE target;
    {
        std::lock_guard<std::mutex> guard(node->stateLock);
        idleOut =
            node->idle.enabled && node->references == 0 && node->inD0 && node->state == PnpState::Started;
        target = PowerDeviceD3;
        node->action = PowerActionNone;
    }
    if (idleOut) {
        PowerDown(node, target, false);
        bool wanted;
        {
            std::lock_guard<std::mutex> guard(node->stateLock);
            node->idleOff = true;
            wanted = node->references != 0; // a request arrived while the stack went down
        }
        if (wanted)
            PowerUp(node);
    }
    Unlock(node);
}

void Node::PowerUpWork(host::WorkItem* item)
{
    Node* node = NodeWork::From(item);
    Lock(node);
    bool up;
    {
        std::lock_guard<std::mutex> guard(node->stateLock);
        up = node->state == PnpState::Started && !node->inD0 && node->systemState == PowerSystemWorking;
    }
    if (up)
        PowerUp(node);
    std::lock_guard<std::mutex> guard(node->stateLock);
    ArmIdleLocked(node);
    Unlock(node);
}

void Node::FailWork(host::WorkItem* item)
{
    Node* node = NodeWork::From(item);
    Lock(node);
    if (node->state == PnpState::Started) {
        StopStack(node);
        node->state = PnpState::Failed;
        bool restart;
        {
            std::lock_guard<std::mutex> guard(node->stateLock);
            restart = node->restartAfterFailure;
        }
        if (restart)
            Start(node);
    }
    Unlock(node);
}

// ---------------------------------------------------------------------------------------------
// What the framework asks of a device's node.

Node* NodeOf(Device* device)
{
    return device->node;
}

std::u16string NodeInstanceId(Node* node)
{
    return node->bus.instanceId;
}

std::vector<std::u16string> NodeHardwareIds(Node* node)
{
    return node->bus.hardwareIds;
}

std::vector<std::u16string> NodeCompatibleIds(Node* node)
{
    return node->bus.compatibleIds;
}

std::u16string NodeEnumKey(Node* node)
{
    return node->enumKey;
}

std::u16string NodeDriverKey(Node* node)
{
    return node->driverKey;
}

Device* NodePdo(Node* node)
{
    return node->pdo;
}

const std::vector<UCHAR>& NodeResources(Node* node, bool translated)
{
    return translated ? node->bus.translatedResources : node->bus.rawResources;
}

NTSTATUS NodeQueryInterface(Node* node, const GUID& guid, USHORT size, USHORT version, PINTERFACE interface)
{
    if (!node->bus.queryInterface)
        return STATUS_NOT_SUPPORTED;
    return node->bus.queryInterface(guid, size, version, interface);
}

bool NodeWakeFromS0(Node* node)
{
    return node->bus.wakeFromS0;
}

POWER_ACTION NodePowerAction(Node* node)
{
    std::lock_guard<std::mutex> guard(node->stateLock);
    return node->action;
}

void NodeSetFailed(Node* node, bool restart)
{
    {
        std::lock_guard<std::mutex> guard(node->stateLock);
        node->restartAfterFailure = restart;
    }
    host::WorkQueue(&node->failWork.item);
}

void NodeSetPowerCapabilities(Node* node, const host::PnpPowerCapabilities& capabilities)
{
    std::lock_guard<std::mutex> guard(node->stateLock);
    node->powerCapabilities = capabilities;
}

host::PnpCapabilities NodePnpCapabilities(Node* node)
{
    std::lock_guard<std::mutex> guard(node->stateLock);
    return node->pnpCapabilities;
}

void NodeSetPnpCapabilities(Node* node, const host::PnpCapabilities& capabilities)
{
    std::lock_guard<std::mutex> guard(node->stateLock);
    node->pnpCapabilities = capabilities;
}

void NodeSetSxWakeSettings(Node* node, const host::PnpSxWakeSettings& settings)
{
    std::lock_guard<std::mutex> guard(node->stateLock);
    ULONG assignments = node->sxWake.assignments + 1;
    node->sxWake = settings;
    node->sxWake.assignments = assignments;
}

void NodeSetIdlePolicy(Node* node, const IdlePolicy& policy)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(node->stateLock);
        node->idle = policy;
        node->idleAssignments++;
        if (policy.enabled) {
            ArmIdleLocked(node);
        } else {
            KeCancelTimer(&node->idleTimer);
            wake = node->idleOff;
        }
    }
    if (wake)
        host::WorkQueue(&node->powerUpWork.item);
}

bool NodePowerReference(Node* node, bool wait)
{
    {
        std::lock_guard<std::mutex> guard(node->stateLock);
        if (node->references++ == 0) {
            KeCancelTimer(&node->idleTimer);
            if (node->idleOff && !node->inD0)
                host::WorkQueue(&node->powerUpWork.item);
        }
    }
    return !wait || NodeWaitForD0(node, nullptr);
}

bool NodeWaitForD0(Node* node, PKEVENT abandon)
{
    PVOID objects[] = {&node->d0, abandon};
    for (;;) {
        if (KeWaitForMultipleObjects(abandon != nullptr ? 2 : 1, objects, WaitAny, Executive, KernelMode, FALSE,
                                     nullptr, nullptr) != STATUS_WAIT_0)
            return false;
        std::lock_guard<std::mutex> guard(node->stateLock);
        if (node->inD0)
            return true;
        if (KeReadStateEvent(&node->d0) != 0)
            return false; // set out of D0: removed or failed
        // In D0 at the wake and out of it again by now: wait for the next return.
    }
}

void NodePowerDereference(Node* node)
{
    std::lock_guard<std::mutex> guard(node->stateLock);
    if (node->references <= 0) {
        VerifierReport(Check::InvalidParameter, "power reference released that was not taken");
        return;
    }
    if (--node->references == 0)
        ArmIdleLocked(node);
}

bool NodeInD0(Node* node)
{
    std::lock_guard<std::mutex> guard(node->stateLock);
    return node->inD0;
}

void NodeAddListener(Node* node, RemovalListener* listener)
{
    std::lock_guard<std::mutex> guard(node->stateLock);
    node->listeners.push_back(listener);
}

void NodeRemoveListener(Node* node, RemovalListener* listener)
{
    std::lock_guard<std::mutex> guard(node->stateLock);
    auto& listeners = node->listeners;
    listeners.erase(std::remove(listeners.begin(), listeners.end(), listener), listeners.end());
}

Node* NodeParent(Node* node)
{
    return node->parent;
}

std::u16string ParentTag(Node* parent);

void NodeAttachPdo(Node* node, Device* pdo, const ChildIdentity& identity)
{
    node->pdo = pdo;
    pdo->node = node;
    node->bus.instanceId = identity.deviceId + u"\\" + ParentTag(node->parent) + identity.instanceId;
    node->bus.hardwareIds =
        identity.hardwareIds.empty() ? std::vector<std::u16string>{identity.deviceId} : identity.hardwareIds;
    node->bus.compatibleIds = identity.compatibleIds;
}

// What a child's instance id starts with below its device id: a tag of its parent's instance, so that
// the same child of two parents is two devices.
std::u16string ParentTag(Node* parent)
{
    ULONG hash = 2166136261u;
    for (char16_t c : Upcase(parent->bus.instanceId))
        hash = (hash ^ c) * 16777619u;
    char text[24];
    snprintf(text, sizeof(text), "5&%08X&0&", static_cast<unsigned>(hash));
    return std::u16string(text, text + strlen(text));
}

void NodeQueueChildArrival(Node* parent, ChildCreate create, std::function<void(Node*, NTSTATUS)> done)
{
    NTSTATUS queued = QueueOnPnpThread([parent, create, done]() -> NTSTATUS {
        Lock(parent);
        if (parent->state != PnpState::Started) {
            Unlock(parent);
            done(nullptr, STATUS_NO_SUCH_DEVICE);
            return STATUS_NO_SUCH_DEVICE;
        }
        auto owned = std::make_unique<Node>();
        Node* node = owned.get();
        node->parent = parent;
        node->childPdo = true;
        Device* pdo = nullptr;
        NTSTATUS status = create(node, &pdo);
        if (NT_SUCCESS(status) && (pdo == nullptr || node->pdo != pdo))
            status = STATUS_INVALID_DEVICE_STATE;
        if (!NT_SUCCESS(status)) {
            if (pdo != nullptr)
                pdo->handler->Removed();
            Unlock(parent);
            done(nullptr, status);
            return status;
        }
        node->enumKey = std::u16string(kEnumKey) + u"\\" + node->bus.instanceId;
        RegistryCreateKey(node->enumKey);
        WriteBusIds(node);
        {
            std::lock_guard<std::mutex> guard(M().lock);
            M().nodes.push_back(std::move(owned));
        }
        parent->children.push_back(node);
        Lock(node);
        // A PDO without a function driver stays on the bus, not started.
        status = Match(node) ? AddAndStart(node) : STATUS_NOT_FOUND;
        Unlock(node);
        Unlock(parent);
        done(node, status);
        return status;
    });
    if (!NT_SUCCESS(queued))
        done(nullptr, queued);
}

void NodeQueueChildRemoval(Node* child, bool eject, std::function<void(NTSTATUS)> done)
{
    NTSTATUS queued = QueueOnPnpThread([child, eject, done]() -> NTSTATUS {
        Node* parent = child->parent;
        Lock(parent);
        Lock(child);
        NTSTATUS status = STATUS_SUCCESS;
        if (child->state == PnpState::Removed)
            status = STATUS_NO_SUCH_DEVICE;
        else if (eject)
            status = QueryRemove(child);
        if (NT_SUCCESS(status)) {
            if (eject)
                ForgetNode(child);
            else
                SurpriseRemove(child);
        }
        Unlock(child);
        Unlock(parent);
        done(status);
        return status;
    });
    if (!NT_SUCCESS(queued))
        done(queued);
}

} // namespace host::io

// ---------------------------------------------------------------------------------------------
// Host controls.
namespace host
{

using namespace io;

std::u16string PnpMatchKey(std::u16string_view hardwareId)
{
    return MatchKey(hardwareId);
}

NTSTATUS PnpInstallDriver(std::u16string_view hardwareId, std::u16string_view service,
                          const std::vector<std::u16string>& lowerFilters,
                          const std::vector<std::u16string>& upperFilters)
{
    std::u16string key = MatchKey(hardwareId);
    NTSTATUS status = RegistrySetString(key, u"Service", service);
    if (NT_SUCCESS(status) && !lowerFilters.empty())
        status = RegistrySetMultiString(key, u"LowerFilters", lowerFilters);
    if (NT_SUCCESS(status) && !upperFilters.empty())
        status = RegistrySetMultiString(key, u"UpperFilters", upperFilters);
    return status;
}

namespace
{

// On the PnP manager's thread: a new node for the device, its stack built and started.
NTSTATUS AddNode(const PnpBusDevice& device)
{
    if (FindNode(device.instanceId) != nullptr)
        return STATUS_OBJECT_NAME_COLLISION;
    auto owned = std::make_unique<Node>();
    Node* node = owned.get();
    node->bus = device;
    node->enumKey = std::u16string(kEnumKey) + u"\\" + device.instanceId;
    NTSTATUS status = RegistryCreateKey(node->enumKey);
    if (!NT_SUCCESS(status))
        return status;
    WriteBusIds(node);
    status = DeviceCreate(nullptr, DeviceAutoName(), FILE_DEVICE_BUS_EXTENDER, 0, false, &node->busHandler, &node->pdo);
    if (!NT_SUCCESS(status))
        return status;
    node->pdo->node = node;
    {
        std::lock_guard<std::mutex> guard(M().lock);
        M().nodes.push_back(std::move(owned));
    }
    Lock(node);
    status = Match(node) ? AddAndStart(node) : STATUS_NOT_FOUND;
    Unlock(node);
    return status;
}

} // namespace

namespace io
{
namespace
{
void SurpriseRemove(Node* node)
{
    RemoveStack(node, true);
    ForgetNode(node);
}
} // namespace
} // namespace io

NTSTATUS PnpAddDevice(const PnpBusDevice& device)
{
    if (device.instanceId.empty() || device.hardwareIds.empty())
        return STATUS_INVALID_PARAMETER;
    return OnPnpThread([device]() -> NTSTATUS { return AddNode(device); });
}

NTSTATUS PnpRequestReenumeration(std::u16string_view instanceId)
{
    if (FindNode(instanceId) == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    std::u16string id(instanceId);
    return QueueOnPnpThread([id]() -> NTSTATUS {
        Node* node = FindNode(id);
        if (node == nullptr)
            return STATUS_NO_SUCH_DEVICE; // removed meanwhile
        Lock(node);
        PnpBusDevice device = node->bus;
        SurpriseRemove(node);
        Unlock(node);
        return AddNode(device);
    });
}

NTSTATUS PnpStopDevice(std::u16string_view instanceId)
{
    return OnNode(instanceId, [](Node* node) -> NTSTATUS {
        if (node->state != PnpState::Started)
            return STATUS_INVALID_DEVICE_STATE;
        auto devices = DriverDevices(node);
        for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
            NTSTATUS status = (*it)->handler->QueryStop();
            if (!NT_SUCCESS(status))
                return status;
        }
        StopStack(node);
        node->state = PnpState::Stopped;
        return STATUS_SUCCESS;
    });
}

NTSTATUS PnpStartDevice(std::u16string_view instanceId)
{
    return OnNode(instanceId, [](Node* node) -> NTSTATUS {
        if (node->state != PnpState::Stopped && node->state != PnpState::Failed)
            return STATUS_INVALID_DEVICE_STATE;
        if (DriverDevices(node).empty())
            return AddAndStart(node);
        KeClearEvent(&node->d0);
        return Start(node);
    });
}

NTSTATUS PnpRemoveDevice(std::u16string_view instanceId)
{
    return OnNode(instanceId, [](Node* node) -> NTSTATUS {
        NTSTATUS status = QueryRemove(node);
        if (NT_SUCCESS(status))
            ForgetNode(node);
        return status;
    });
}

NTSTATUS PnpSurpriseRemoveDevice(std::u16string_view instanceId)
{
    return OnNode(instanceId, [](Node* node) -> NTSTATUS {
        SurpriseRemove(node);
        return STATUS_SUCCESS;
    });
}

namespace
{

NTSTATUS ForHardwareId(std::u16string_view hardwareId, std::function<NTSTATUS(Node*)> run)
{
    std::u16string id = Upcase(hardwareId);
    return OnPnpThread([id, run]() -> NTSTATUS {
        NTSTATUS result = STATUS_NOT_FOUND;
        for (Node* node : LiveNodes()) {
            bool match = false;
            for (auto& candidate : node->bus.hardwareIds)
                match = match || Upcase(candidate) == id;
            if (!match)
                continue;
            Lock(node);
            NTSTATUS status = run(node);
            Unlock(node);
            if (result == STATUS_NOT_FOUND || !NT_SUCCESS(status))
                result = status;
        }
        return result;
    });
}

// A disabled device stays on the bus without its function stack; disabling it again succeeds.
NTSTATUS DisableNode(Node* node)
{
    if (node->state == PnpState::Disabled)
        return STATUS_SUCCESS;
    NTSTATUS status = QueryRemove(node);
    if (!NT_SUCCESS(status))
        return status;
    RemoveStack(node, false);
    node->state = PnpState::Disabled;
    return STATUS_SUCCESS;
}

NTSTATUS EnableNode(Node* node)
{
    if (node->state != PnpState::Disabled)
        return STATUS_SUCCESS;
    return Match(node) ? AddAndStart(node) : STATUS_NOT_FOUND;
}

} // namespace

NTSTATUS PnpDisable(std::u16string_view hardwareId)
{
    return ForHardwareId(hardwareId, DisableNode);
}

NTSTATUS PnpEnable(std::u16string_view hardwareId)
{
    return ForHardwareId(hardwareId, EnableNode);
}

NTSTATUS PnpDisableInstance(std::u16string_view instanceId)
{
    return OnNode(instanceId, DisableNode);
}

// A device without a matching driver goes back to where its add left it.
NTSTATUS PnpEnableInstance(std::u16string_view instanceId)
{
    return OnNode(instanceId, [](Node* node) -> NTSTATUS {
        if (node->state == PnpState::Disabled && !Match(node)) {
            node->state = PnpState::NotStarted;
            return STATUS_SUCCESS;
        }
        return EnableNode(node);
    });
}

NTSTATUS PnpRescan()
{
    return OnPnpThread([]() -> NTSTATUS {
        for (Node* node : LiveNodes()) {
            Lock(node);
            if (node->state == PnpState::NotStarted && Match(node))
                AddAndStart(node);
            Unlock(node);
        }
        return STATUS_SUCCESS;
    });
}

std::vector<UCHAR> PnpBusResources(std::u16string_view instanceId)
{
    Node* node = FindNode(instanceId);
    return node == nullptr ? std::vector<UCHAR>() : node->bus.rawResources;
}

std::vector<PnpDeviceView> PnpDevices()
{
    std::vector<PnpDeviceView> devices;
    for (Node* node : LiveNodes())
        devices.push_back({node->bus.instanceId, node->bus.hardwareIds, node->bus.compatibleIds,
                           String(node->enumKey, u"ClassGUID"), node->state,
                           node->parent != nullptr ? node->parent->bus.instanceId : std::u16string()});
    return devices;
}

PnpState PnpQueryState(std::u16string_view instanceId)
{
    Node* node = FindNode(instanceId);
    return node == nullptr ? PnpState::Removed : node->state.load();
}

std::u16string PnpDriverKey(std::u16string_view instanceId)
{
    Node* node = FindNode(instanceId);
    return node == nullptr ? std::u16string() : io::NodeDriverKey(node);
}

PnpIdleSettings PnpQueryIdleSettings(std::u16string_view instanceId)
{
    PnpIdleSettings settings;
    Node* node = FindNode(instanceId);
    if (node == nullptr)
        return settings;
    std::lock_guard<std::mutex> guard(node->stateLock);
    settings.enabled = node->idle.enabled;
    settings.timeoutMs = node->idle.timeoutMs;
    settings.canWake = node->idle.canWake;
    settings.assignments = node->idleAssignments;
    return settings;
}

namespace
{

// A copy of a field the node guards with its state lock; the default when the instance is not on the bus.
template <typename T>
T GuardedField(std::u16string_view instanceId, T Node::*field)
{
    Node* node = FindNode(instanceId);
    if (node == nullptr)
        return {};
    std::lock_guard<std::mutex> guard(node->stateLock);
    return node->*field;
}

} // namespace

PnpSxWakeSettings PnpQuerySxWakeSettings(std::u16string_view instanceId)
{
    return GuardedField(instanceId, &Node::sxWake);
}

PnpPowerCapabilities PnpQueryPowerCapabilities(std::u16string_view instanceId)
{
    return GuardedField(instanceId, &Node::powerCapabilities);
}

PnpCapabilities PnpQueryPnpCapabilities(std::u16string_view instanceId)
{
    Node* node = FindNode(instanceId);
    return node == nullptr ? PnpCapabilities{} : io::NodePnpCapabilities(node);
}

ULONG PnpDeviceStateInvalidations(std::u16string_view instanceId)
{
    Node* node = FindNode(instanceId);
    if (node == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(node->stateLock);
    return node->stateInvalidations;
}

DEVICE_POWER_STATE PnpQueryPowerState(std::u16string_view instanceId)
{
    Node* node = FindNode(instanceId);
    return node != nullptr && NodeInD0(node) ? PowerDeviceD0 : PowerDeviceD3;
}

NTSTATUS PnpIdleNow(std::u16string_view instanceId)
{
    std::u16string id(instanceId);
    return OnPnpThread([id]() -> NTSTATUS {
        Node* node = FindNode(id);
        if (node == nullptr)
            return STATUS_NO_SUCH_DEVICE;
        CancelIdle(node);
        Node::IdleWork(&node->idleWork.item);
        return NodeInD0(node) ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
    });
}

NTSTATUS PnpSystemSleep(SYSTEM_POWER_STATE state)
{
    if (state < PowerSystemSleeping1 || state > PowerSystemHibernate)
        return STATUS_INVALID_PARAMETER;
    PowerBroadcastSuspendResume(PBT_APMSUSPEND);
    return OnPnpThread([state]() -> NTSTATUS {
        auto nodes = LiveNodes();
        for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
            Node* node = *it;
            Lock(node);
            bool inD0;
            {
                std::lock_guard<std::mutex> guard(node->stateLock);
                node->action = state == PowerSystemHibernate ? PowerActionHibernate : PowerActionSleep;
                inD0 = node->inD0;
            }
            node->systemState = state;
            if (node->state == PnpState::Started && inD0)
                PowerDown(node, PowerDeviceD3, false);
            else if (node->state == PnpState::Started)
                NotifyBus(node, PowerDeviceD3); // an idle device loses power with the system
            Unlock(node);
        }
        return STATUS_SUCCESS;
    });
}

NTSTATUS PnpSystemShutdown(POWER_ACTION action)
{
    if (action != PowerActionShutdown && action != PowerActionShutdownReset && action != PowerActionShutdownOff)
        return STATUS_INVALID_PARAMETER;
    return OnPnpThread([action]() -> NTSTATUS {
        auto nodes = LiveNodes();
        for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
            Node* node = *it;
            Lock(node);
            {
                std::lock_guard<std::mutex> guard(node->stateLock);
                node->action = action;
            }
            if (node->state == PnpState::Started) {
                StopStack(node);
                node->state = PnpState::Stopped;
            }
            {
                std::lock_guard<std::mutex> guard(node->stateLock);
                node->action = PowerActionNone;
            }
            Unlock(node);
        }
        return STATUS_SUCCESS;
    });
}

NTSTATUS PnpSystemResume()
{
    NTSTATUS status = OnPnpThread([]() -> NTSTATUS {
        for (Node* node : LiveNodes()) {
            Lock(node);
            if (node->systemState != PowerSystemWorking) {
                node->systemState = PowerSystemWorking;
                if (node->state == PnpState::Started)
                    PowerUp(node);
                std::lock_guard<std::mutex> guard(node->stateLock);
                node->action = PowerActionNone;
                ArmIdleLocked(node);
            }
            Unlock(node);
        }
        return STATUS_SUCCESS;
    });
    PowerBroadcastSuspendResume(PBT_APMRESUMEAUTOMATIC);
    PowerBroadcastSuspendResume(PBT_APMRESUMESUSPEND);
    return status;
}

NTSTATUS PnpSignalWake(std::u16string_view instanceId)
{
    return OnNode(instanceId, [](Node* node) -> NTSTATUS {
        bool idleOff;
        {
            std::lock_guard<std::mutex> guard(node->stateLock);
            idleOff = node->idleOff && !node->inD0 && node->state == PnpState::Started;
        }
        if (!idleOff)
            return STATUS_INVALID_DEVICE_STATE;
        auto devices = DriverDevices(node);
        for (auto* device : devices)
            device->handler->WakeTriggered();
        PowerUp(node);
        std::lock_guard<std::mutex> guard(node->stateLock);
        ArmIdleLocked(node);
        return STATUS_SUCCESS;
    });
}

} // namespace host

extern "C" {

// Recorded only: Windows would ask the stack for its PnP state again, which no driver here answers.
void IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject)
{
    host::io::Node* node =
        PhysicalDeviceObject != nullptr ? host::io::Device::From(PhysicalDeviceObject)->node : nullptr;
    if (node == nullptr)
        return;
    std::lock_guard<std::mutex> guard(node->stateLock);
    node->stateInvalidations++;
}

} // extern "C"
