// Device objects and their stacks, object names (device names, symbolic links, device interfaces) and
// system work items on device objects.
#include "hive.h"
#include "iomgr.h"

#include <host/executive.h>
#include <host/verifier.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

namespace host::io
{
namespace
{

// One registered device interface. Interfaces of the same PDO and GUID that differ only in their
// reference string share one link, and that link resolves while any of them is enabled.
struct Interface {
    GUID guid;
    Device* pdo;
    std::u16string reference;
    std::u16string link; // the one path component the interface is known by
    bool enabled = false;
};

// Guards the stacks' links, names, interfaces and open counts. Never held across a driver call.
struct Names {
    std::mutex lock;
    std::map<std::u16string, Device*> devices; // \Device\ names, upper-cased
    std::map<std::u16string, Device*> links;   // symbolic links, upper-cased, without their prefix
    std::vector<Interface> interfaces;
    // Counter behind DeviceAutoName. It is incremented before use, so the first generated name
    // ends in 00000001.
    ULONG autoName = 0;
};

// Allocated once and never freed, so calls made during static destruction still find the tables.
Names& N()
{
    static Names* names = new Names;
    return *names;
}

// Atomic so that InterfaceWatch can replace the watcher while Announce reads it without the names'
// lock.
std::atomic<InterfaceWatcher> g_watcher{nullptr};

std::u16string PathOf(const Interface& i)
{
    return u"\\??\\" + i.link + (i.reference.empty() ? u"" : u"\\" + i.reference);
}

// Tells the watcher of an interface's change; never called under the names' lock.
void Announce(const Interface& i, bool arrived)
{
    // Loads the watcher once, so a concurrent replacement cannot change it between the test and
    // the call. A null watcher means no call is made.
    if (InterfaceWatcher watcher = g_watcher.load())
        watcher(i.guid, PathOf(i), arrived);
}

// Compares the prefix with hive::NamesEqual, the same comparison used for names elsewhere here.
bool StartsWith(std::u16string_view text, std::u16string_view prefix)
{
    return text.size() >= prefix.size() && hive::NamesEqual(text.substr(0, prefix.size()), prefix);
}

// Splits a name into its namespace (device or link), its first component and the rest.
bool SplitName(std::u16string_view name, bool* isDevice, std::u16string_view* component,
               std::u16string_view* rest)
{
    // Tried in order, and only the first match is stripped. For example, "\\.\Foo\bar" loses
    // "\\.\" and then splits into component "Foo" and rest "\bar".
    static constexpr std::u16string_view kLinkPrefixes[] = {u"\\??\\", u"\\DosDevices\\", u"\\GLOBAL??\\",
                                                            u"\\\\?\\", u"\\\\.\\"};
    *isDevice = StartsWith(name, u"\\Device\\");
    if (*isDevice) {
        // Eight is the length of "\Device\".
        name.remove_prefix(8);
    } else {
        bool found = false;
        for (auto prefix : kLinkPrefixes)
            if (StartsWith(name, prefix)) {
                name.remove_prefix(prefix.size());
                found = true;
                break;
            }
        // A name in neither namespace cannot be split, and every caller treats that as
        // unresolvable.
        if (!found)
            return false;
        // The global namespace and the session's are one here: "Global\X" is the link "X".
        if (StartsWith(name, u"Global\\"))
            name.remove_prefix(7);
    }
    // The rest keeps its leading backslash: "\Device\Disk\p1" gives component "Disk" and rest
    // "\p1". A name with no further backslash gives an empty rest.
    size_t slash = name.find(u'\\');
    *component = name.substr(0, slash);
    *rest = slash == std::u16string_view::npos ? std::u16string_view() : name.substr(slash);
    // "\Device\" alone, or a link prefix followed directly by a backslash, yields an empty
    // component and fails.
    return !component->empty();
}

} // namespace

// Formats the GUID in braces with lower-case hex digits. That is 38 characters plus the
// terminator, which fits in the 40-byte buffer.
std::u16string GuidText(const GUID& guid)
{
    char text[40];
    snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid.Data1, guid.Data2,
             guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
             guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return std::u16string(text, text + strlen(text));
}

// Keys of the name and link maps are stored upper-cased, so a lookup matches whatever case the
// caller used.
std::u16string Upcase(std::u16string_view text)
{
    std::u16string upper(text);
    for (auto& c : upper)
        c = RtlUpcaseUnicodeChar(c);
    return upper;
}

// Borrows the string's own buffer without a terminator, so the result is valid only while the text
// lives unchanged. Length is a USHORT, so the text must stay below 32768 characters.
UNICODE_STRING Counted(std::u16string& text)
{
    UNICODE_STRING counted;
    counted.Buffer = text.data();
    counted.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    counted.MaximumLength = counted.Length;
    return counted;
}

// A null string or a null buffer gives an empty text. Length is in bytes, so it is halved to get
// the character count.
std::u16string Text(PCUNICODE_STRING text)
{
    if (text == nullptr || text->Buffer == nullptr)
        return {};
    return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

// Turns registry string data into text without its trailing NULs. For example, 6 bytes holding
// 'A', 'B', NUL give "AB"; an odd final byte is dropped.
std::u16string RegistryText(const std::vector<UCHAR>& data)
{
    std::u16string text(reinterpret_cast<const char16_t*>(data.data()), data.size() / sizeof(char16_t));
    while (!text.empty() && text.back() == 0)
        text.pop_back();
    return text;
}

Device* Device::From(PDEVICE_OBJECT object)
{
    return reinterpret_cast<Device*>(object); // the DEVICE_OBJECT is the first member
}

// An empty name creates an unnamed device. A non-empty name must be "\Device\" followed by exactly
// one component. The new device starts with one reference, a stack size of 1 and
// DO_DEVICE_INITIALIZING set.
NTSTATUS DeviceCreate(PDRIVER_OBJECT driver, std::u16string_view name, ULONG type, ULONG characteristics,
                      bool exclusive, DeviceHandler* handler, Device** device)
{
    *device = nullptr;
    if (!name.empty() && !StartsWith(name, u"\\Device\\"))
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    auto* created = new (std::nothrow) Device;
    if (created == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    created->object.Type = 3;
    created->object.Size = sizeof(DEVICE_OBJECT);
    created->object.ReferenceCount = 1;
    created->object.DriverObject = driver;
    created->object.DeviceType = type;
    created->object.Characteristics = characteristics;
    created->object.Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
    created->object.StackSize = 1;
    created->driver = driver;
    created->exclusive = exclusive;
    created->handler = handler;
    created->name = name;
    // DeviceRundown waits on this notification event while calls are still dispatching.
    KeInitializeEvent(&created->drained, NotificationEvent, FALSE);
    // Held through the name check and the insertion, so two creators of the same name cannot both
    // succeed.
    std::lock_guard<std::mutex> guard(N().lock);
    if (!name.empty()) {
        std::u16string key = Upcase(name.substr(8));
        // "\Device\" with nothing after it, or "\Device\a\b", is rejected. The partly built device
        // is freed before returning.
        if (key.empty() || key.find(u'\\') != std::u16string::npos) {
            delete created;
            return STATUS_OBJECT_NAME_INVALID;
        }
        if (N().devices.count(key) != 0) {
            delete created;
            return STATUS_OBJECT_NAME_COLLISION;
        }
        N().devices[key] = created;
    }
    // Prepends the device to its driver's DeviceObject list. DeviceDelete unlinks it from there.
    if (driver != nullptr) {
        created->object.NextDevice = driver->DeviceObject;
        driver->DeviceObject = &created->object;
    }
    *device = created;
    return STATUS_SUCCESS;
}

// Names come from a counter under the lock, so concurrent callers get distinct names, e.g. the
// third call gives "\Device\00000003". Seventeen characters fit in the 24-byte buffer.
std::u16string DeviceAutoName()
{
    std::lock_guard<std::mutex> guard(N().lock);
    char text[24];
    snprintf(text, sizeof(text), "\\Device\\%08X", static_cast<unsigned>(++N().autoName));
    return std::u16string(text, text + strlen(text));
}

// Climbs to the top of lower's stack first, so a device always lands above the current top even
// when given a lower device. It inherits that device's node. For example, bottom size 1 gives a
// filter stack size 2, and the next filter gets 3.
void DeviceAttach(Device* device, Device* lower)
{
    std::lock_guard<std::mutex> guard(N().lock);
    while (lower->upper != nullptr)
        lower = lower->upper;
    device->lower = lower;
    device->node = lower->node;
    lower->upper = device;
    lower->object.AttachedDevice = &device->object;
    device->object.StackSize = static_cast<CCHAR>(lower->object.StackSize + 1);
}

Device* DeviceTop(Device* device)
{
    std::lock_guard<std::mutex> guard(N().lock);
    while (device->upper != nullptr)
        device = device->upper;
    return device;
}

// Snapshot of the stack from bottom to top, taken under the lock. It can be stale as soon as the
// lock drops.
std::vector<Device*> DeviceStack(Device* bottom)
{
    std::vector<Device*> stack;
    std::lock_guard<std::mutex> guard(N().lock);
    for (Device* d = bottom; d != nullptr; d = d->upper)
        stack.push_back(d);
    return stack;
}

void LinksRemove(Device* device)
{
    std::vector<Interface> withdrawn;
    {
        std::lock_guard<std::mutex> guard(N().lock);
        for (auto it = N().links.begin(); it != N().links.end();)
            it = it->second == device ? N().links.erase(it) : std::next(it);
        for (auto it = N().devices.begin(); it != N().devices.end();)
            it = it->second == device ? N().devices.erase(it) : std::next(it);
        auto& interfaces = N().interfaces;
        for (auto& i : interfaces)
            if (i.pdo == device && i.enabled)
                withdrawn.push_back(i);
        interfaces.erase(std::remove_if(interfaces.begin(), interfaces.end(),
                                        [device](const Interface& i) { return i.pdo == device; }),
                         interfaces.end());
    }
    for (auto& i : withdrawn)
        Announce(i, false);
}

// Splices the device out of its stack and its driver's list. If it is still open, it is only
// marked deleted, and the last DeviceClosed frees it.
void DeviceDelete(Device* device)
{
    LinksRemove(device);
    {
        std::lock_guard<std::mutex> guard(N().lock);
        if (device->upper != nullptr) {
            device->upper->lower = device->lower;
        }
        if (device->lower != nullptr) {
            device->lower->upper = device->upper;
            device->lower->object.AttachedDevice =
                device->upper == nullptr ? nullptr : &device->upper->object;
        }
        if (device->driver != nullptr)
            for (PDEVICE_OBJECT* link = &device->driver->DeviceObject; *link != nullptr;
                 link = &(*link)->NextDevice)
                if (*link == &device->object) {
                    *link = device->object.NextDevice;
                    break;
                }
        device->upper = device->lower = nullptr;
        // The free happens after the lock scope ends, never under it.
        if (device->opens != 0) {
            device->deleted = true;
            return;
        }
    }
    delete device;
}

// Sets removing, then blocks on drained only while calls are still dispatching.
void DeviceRundown(Device* device)
{
    device->removing = true;
    if (device->dispatching != 0)
        KeWaitForSingleObject(&device->drained, Executive, KernelMode, FALSE, nullptr);
}

// Refuses a deleted device, and a second open of an exclusive one. Each successful open must be
// matched by one DeviceClosed.
bool DeviceOpen(Device* device)
{
    std::lock_guard<std::mutex> guard(N().lock);
    if (device->deleted || (device->exclusive && device->opens != 0))
        return false;
    device->opens++;
    return true;
}

// The last close of a device already marked deleted frees it, outside the lock.
void DeviceClosed(Device* device)
{
    {
        std::lock_guard<std::mutex> guard(N().lock);
        if (--device->opens != 0 || !device->deleted)
            return;
    }
    delete device;
}

NTSTATUS LinkCreate(std::u16string_view link, Device* device)
{
    bool isDevice;
    std::u16string_view component, rest;
    if (!SplitName(link, &isDevice, &component, &rest) || isDevice || !rest.empty())
        return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard<std::mutex> guard(N().lock);
    auto key = Upcase(component);
    if (N().links.count(key) != 0)
        return STATUS_OBJECT_NAME_COLLISION;
    N().links[key] = device;
    return STATUS_SUCCESS;
}

Device* Resolve(std::u16string_view name, std::u16string* remainder)
{
    bool isDevice;
    std::u16string_view component, rest;
    if (!SplitName(name, &isDevice, &component, &rest))
        return nullptr;
    std::lock_guard<std::mutex> guard(N().lock);
    auto& table = isDevice ? N().devices : N().links;
    auto it = table.find(Upcase(component));
    if (it == table.end())
        return nullptr;
    if (remainder != nullptr)
        *remainder = rest;
    return it->second;
}

// The reference must be a single component. Registering the same PDO, GUID and reference again
// returns the existing path, and a new interface starts disabled.
NTSTATUS InterfaceRegister(Device* pdo, const GUID& guid, std::u16string_view reference, std::u16string* path)
{
    if (!reference.empty() && reference.find(u'\\') != std::u16string_view::npos)
        return STATUS_INVALID_PARAMETER;
    std::u16string link = NodeInstanceId(NodeOf(pdo));
    // Backslashes in the instance ID become '#' so that the whole link stays one path component.
    std::replace(link.begin(), link.end(), u'\\', u'#');
    link += u"#" + GuidText(guid);
    std::lock_guard<std::mutex> guard(N().lock);
    for (auto& i : N().interfaces)
        if (i.pdo == pdo && i.guid == guid && hive::NamesEqual(i.reference, reference)) {
            *path = PathOf(i);
            return STATUS_SUCCESS;
        }
    N().interfaces.push_back(Interface{guid, pdo, std::u16string(reference), link, false});
    *path = PathOf(N().interfaces.back());
    return STATUS_SUCCESS;
}

// Enabling an interface makes its link resolve to the PDO (the stack's top is opened, with the
// reference string as the file name); disabling withdraws the link.
NTSTATUS InterfaceSetState(std::u16string_view path, bool enabled)
{
    Interface changed;
    {
        std::lock_guard<std::mutex> guard(N().lock);
        // The interface is looked up by its full path, compared with hive::NamesEqual.
        auto it = std::find_if(N().interfaces.begin(), N().interfaces.end(),
                               [&](const Interface& i) { return hive::NamesEqual(PathOf(i), path); });
        if (it == N().interfaces.end())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        // Setting the current state again succeeds without touching the link or announcing
        // anything.
        if (it->enabled == enabled)
            return STATUS_SUCCESS;
        it->enabled = enabled;
        // The link is kept while any interface sharing it is enabled. With references R1 and R2 on
        // link L, disabling R1 leaves L resolving while R2 is enabled.
        bool anyEnabled = false;
        for (auto& other : N().interfaces)
            anyEnabled = anyEnabled || (other.link == it->link && other.enabled);
        if (anyEnabled)
            N().links[Upcase(it->link)] = it->pdo;
        else
            N().links.erase(Upcase(it->link));
        // Copied so that the announcement can happen after the lock is released.
        changed = *it;
    }
    Announce(changed, enabled);
    return STATUS_SUCCESS;
}

std::vector<std::u16string> InterfaceList(const GUID& guid, bool enabledOnly)
{
    std::vector<std::u16string> list;
    std::lock_guard<std::mutex> guard(N().lock);
    for (auto& i : N().interfaces)
        if (i.guid == guid && (i.enabled || !enabledOnly))
            list.push_back(PathOf(i));
    return list;
}

// Replaces any previous watcher. Passing null stops announcements.
void InterfaceWatch(InterfaceWatcher watcher)
{
    g_watcher = watcher;
}

} // namespace host::io

// ---------------------------------------------------------------------------------------------
// System work items on a device object.
struct _IO_WORKITEM {
    // The host work item must stay the first member, because RunIoWorkItem casts the host item
    // back to the whole structure.
    host::WorkItem item;
    PDEVICE_OBJECT device;
    PIO_WORKITEM_ROUTINE routine;
    PVOID context;
};

namespace
{

void RunIoWorkItem(host::WorkItem* item)
{
    auto* work = reinterpret_cast<PIO_WORKITEM>(item);
    work->routine(work->device, work->context);
}

} // namespace

extern "C" {

// A null device is reported and gives a null item. Value-initialisation leaves the routine and
// context null until the item is queued.
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    if (DeviceObject == nullptr) {
        host::VerifierReport(host::Check::InvalidParameter, "IoAllocateWorkItem without a device object");
        return nullptr;
    }
    auto* work = new (std::nothrow) _IO_WORKITEM{};
    if (work != nullptr)
        work->device = DeviceObject;
    return work;
}

// The queue type is ignored. The routine and context are stored anew on each queue, and the
// routine is recorded as the item's owner.
void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context)
{
    UNREFERENCED_PARAMETER(QueueType);
    if (IoWorkItem == nullptr || WorkerRoutine == nullptr) {
        host::VerifierReport(host::Check::InvalidParameter, "IoQueueWorkItem without an item or a routine");
        return;
    }
    IoWorkItem->routine = WorkerRoutine;
    IoWorkItem->context = Context;
    IoWorkItem->item.routine = RunIoWorkItem;
    IoWorkItem->item.owner = reinterpret_cast<const void*>(WorkerRoutine);
    host::WorkQueue(&IoWorkItem->item);
}

void IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    delete IoWorkItem;
}

// Builds a multi-string in which each matching path ends in a NUL and the list ends in one more.
// An empty result is a single NUL. A null PDO matches interfaces of every device.
NTSTATUS IoGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                               PZZWSTR* SymbolicLinkList)
{
    if (SymbolicLinkList == nullptr)
        return STATUS_INVALID_PARAMETER;
    *SymbolicLinkList = nullptr;
    if (InterfaceClassGuid == nullptr)
        return STATUS_INVALID_PARAMETER;
    using namespace host::io;
    Device* pdo = PhysicalDeviceObject == nullptr ? nullptr : Device::From(PhysicalDeviceObject);
    std::u16string list;
    {
        std::lock_guard<std::mutex> guard(N().lock);
        for (auto& i : N().interfaces)
            if (i.guid == *InterfaceClassGuid && (pdo == nullptr || i.pdo == pdo) &&
                (i.enabled || (Flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE) != 0)) {
                list += PathOf(i);
                list.push_back(0);
            }
    }
    list.push_back(0);
    auto* buffer = static_cast<PZZWSTR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, list.size() * sizeof(WCHAR), 0x496F4976u)); // 'vIoI'
    if (buffer == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(buffer, list.data(), list.size() * sizeof(WCHAR));
    *SymbolicLinkList = buffer;
    return STATUS_SUCCESS;
}

} // extern "C"
