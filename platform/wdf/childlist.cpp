// The default child list of a bus driver's device and the set-up of a child's PDO. The list keeps the
// identification descriptions the driver reports; the PnP manager creates and removes the children on
// its own thread (see host::io::NodeQueueChildArrival), so no list call runs a driver callback inline.
#include "fxio.h"

#include <host/verifier.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

namespace fx
{

// One child the driver reported, keyed by its identification description bytes. It is held through
// shared pointers, so a PnP callback queued for it keeps it alive after it leaves the list. Its
// status goes from Pending to Present when its PDO arrives, and to Missing when the driver reports
// it so.
struct ChildEntry {
    std::vector<UCHAR> description;
    enum class Status { Pending, Present, Missing } status = Status::Pending;
    Device* device = nullptr;         // the PDO once created
    host::io::Node* node = nullptr;   // its node once created
    bool leaving = false;             // a removal is queued
    bool readded = false;             // added again while its removal was queued
    bool arriving = false;            // an arrival is queued
};

// Shared with every queued PnP callback, so it can outlive the ChildList. The lock guards the
// entries and every field of every entry. Once alive is false, CreateChild cancels and Departed
// erases instead of bringing a child back.
struct ChildListState {
    std::mutex lock;
    bool alive = true;
    ChildList* list = nullptr;
    std::vector<std::shared_ptr<ChildEntry>> entries;
    // Counts nested iterations. While it is above zero, RequestPnp queues into deferred instead of
    // running the request.
    int iterating = 0;
    std::vector<std::function<void()>> deferred; // PnP requests made during an iteration
};

struct ChildList : Object {
    ChildList() : Object(Kind::ChildList) {}
    WDFCHILDLIST Handle() { return reinterpret_cast<WDFCHILDLIST>(ToHandle(this)); }
    // Runs under the state lock, so no request runs after the list is marked dead. The entries
    // stay, because queued callbacks still reach them through their own shared pointers.
    void Dispose() override
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->alive = false;
        state->deferred.clear();
    }

    Device* device = nullptr;
    WDF_CHILD_LIST_CONFIG config{};
    // Its back-pointer to this list is set by ChildListCreate.
    std::shared_ptr<ChildListState> state = std::make_shared<ChildListState>();
};

namespace
{

using State = std::shared_ptr<ChildListState>;
using Entry = std::shared_ptr<ChildEntry>;

// An iteration's view of the list: the devices taken then, each referenced until the iteration ends.
struct Snapshot {
    // Copies of the description and status flag are taken at BeginIteration, so later changes to
    // the entry do not show in a running iteration.
    struct Child {
        Device* device;
        std::vector<UCHAR> description;
        ULONG flag;
    };
    std::vector<Child> children;
    size_t next = 0;
};

// Maps a status to the retrieval flag that WdfChildListRetrieveNextDevice masks with the
// iterator's Flags.
ULONG FlagOf(ChildEntry::Status status)
{
    switch (status) {
    case ChildEntry::Status::Pending:
        return WdfRetrievePendingChildren;
    case ChildEntry::Status::Present:
        return WdfRetrievePresentChildren;
    case ChildEntry::Status::Missing:
        return WdfRetrieveMissingChildren;
    }
    return 0;
}

// The entry with these description bytes (state lock held).
Entry Find(ChildListState& state, const void* description, size_t size)
{
    // Linear scan. ValidDescription fixes every description at the config's size, so the size test
    // only guards the memcmp.
    for (auto& entry : state.entries)
        if (entry->description.size() == size && memcmp(entry->description.data(), description, size) == 0)
            return entry;
    return nullptr;
}

void Erase(ChildListState& state, const Entry& entry)
{
    auto& entries = state.entries;
    // Removes by pointer identity, so erasing an entry that is already gone changes nothing.
    entries.erase(std::remove(entries.begin(), entries.end(), entry), entries.end());
}

// Runs a PnP request now, or at the end of the iteration under way (state lock held).
void RequestPnp(ChildListState& state, std::function<void()> request)
{
    // Callers hold the state lock, so a request run at once runs under it.
    // WdfChildListEndIteration runs the deferred ones under it too.
    if (state.iterating > 0)
        state.deferred.push_back(std::move(request));
    else
        request();
}

void Arrive(const State& state, const Entry& entry);

// The child's PDO and identity, made by the driver's create-device callback on the PnP manager's thread.
NTSTATUS CreateChild(const State& state, const Entry& entry, host::io::Node* node, host::io::Device** pdo)
{
    // The list and the description are copied under the lock, and the lock is dropped before the
    // driver's callback. The mutex is not recursive, so a callback that calls a list API would
    // otherwise deadlock. An entry that was marked Missing before the PnP manager reached it is no
    // longer Pending and is cancelled here.
    ChildList* list;
    std::vector<UCHAR> description;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        if (!state->alive || entry->status != ChildEntry::Status::Pending)
            return STATUS_CANCELLED;
        list = state->list;
        description = entry->description;
        // Keeps the list alive while the callback runs without the lock.
        Reference(list);
    }
    WDFDEVICE_INIT init;
    init.driver = list->device->driver;
    init.parent = list->device;
    init.childNode = node;
    PWDFDEVICE_INIT pointer = &init;
    NTSTATUS status;
    {
        CallbackScope scope(list, "EvtChildListCreateDevice", false);
        status = list->config.EvtChildListCreateDevice(
            list->Handle(), reinterpret_cast<PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER>(description.data()),
            pointer);
    }
    RunDeferredDeletions();
    // A callback that reports success but creates no device is treated as a failure.
    if (NT_SUCCESS(status) && init.created == nullptr)
        status = STATUS_INVALID_DEVICE_STATE; // the callback made no device
    // A device created on a failed call still gets its owner links, so ChildListPdoRemoved can
    // find it. Only a success binds it to the entry.
    if (init.created != nullptr) {
        *pdo = init.created->wdm;
        std::lock_guard<std::mutex> guard(state->lock);
        init.created->ownerList = state;
        init.created->ownerEntry = entry;
        if (NT_SUCCESS(status)) {
            entry->device = init.created;
            entry->node = node;
        }
    }
    Dereference(list);
    return status;
}

// Completion of an arrival. A null node erases the entry, so a later add of the same description
// makes a fresh one. An entry marked Missing meanwhile stays Missing rather than becoming Present.
void Arrived(const State& state, const Entry& entry, host::io::Node* node)
{
    std::lock_guard<std::mutex> guard(state->lock);
    entry->arriving = false;
    if (node == nullptr) {
        // No child came of it: a later add tries again.
        entry->device = nullptr;
        entry->node = nullptr;
        Erase(*state, entry);
        return;
    }
    if (entry->status == ChildEntry::Status::Pending)
        entry->status = ChildEntry::Status::Present;
}

// Called under the state lock. Sets arriving, so an add made before completion does not queue a
// second arrival. Both callbacks capture the shared pointers, keeping the state and the entry
// alive until the PnP manager calls them.
void Arrive(const State& state, const Entry& entry)
{
    entry->arriving = true;
    host::io::Node* parent = state->list->device->node;
    host::io::NodeQueueChildArrival(
        parent,
        [state, entry](host::io::Node* node, host::io::Device** pdo) { return CreateChild(state, entry, node, pdo); },
        [state, entry](host::io::Node* node, NTSTATUS) { Arrived(state, entry, node); });
}

// The child's removal finished (or was vetoed): a missing child leaves the list; one added again
// meanwhile arrives anew.
void Departed(const State& state, const Entry& entry, NTSTATUS status, bool eject)
{
    std::lock_guard<std::mutex> guard(state->lock);
    entry->leaving = false;
    if (!NT_SUCCESS(status) && entry->node != nullptr) {
        // A vetoed eject: a child reported missing meanwhile goes all the same.
        if (eject && entry->status == ChildEntry::Status::Missing && state->alive) {
            entry->leaving = true;
            host::io::Node* node = entry->node;
            // The retry is a plain removal with eject false, so if it is vetoed too, the branch
            // above is not taken again and nothing loops.
            host::io::NodeQueueChildRemoval(node, false, [state, entry](NTSTATUS s) { Departed(state, entry, s, false); });
        }
        return;
    }
    entry->device = nullptr;
    entry->node = nullptr;
    if (!entry->readded || !state->alive) {
        Erase(*state, entry);
    } else {
        entry->readded = false;
        entry->status = ChildEntry::Status::Pending;
        RequestPnp(*state, [state, entry]() { Arrive(state, entry); });
    }
}

// Does nothing while a removal is queued or before the child has a node. Setting leaving before
// queuing makes a second call a no-op. The node is captured now, because Departed or
// ChildListPdoRemoved may clear entry->node.
void Depart(const State& state, const Entry& entry, bool eject)
{
    if (entry->leaving || entry->node == nullptr)
        return;
    entry->leaving = true;
    host::io::Node* node = entry->node;
    RequestPnp(*state, [state, entry, node, eject]() {
        host::io::NodeQueueChildRemoval(node, eject,
                                        [state, entry, eject](NTSTATUS s) { Departed(state, entry, s, eject); });
    });
}

// Every description must have exactly the config's size, which also bounds the bytes copied and
// compared.
bool ValidDescription(ChildList* list, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER description)
{
    return description != nullptr &&
           description->IdentificationDescriptionSize == list->config.IdentificationDescriptionSize;
}

} // namespace

// If the allocation fails, the device gets no list and nothing is reported. device->childList is
// set only when Publish succeeds.
void ChildListCreate(Device* device, const WDF_CHILD_LIST_CONFIG& config, PWDF_OBJECT_ATTRIBUTES attributes)
{
    auto* list = new (std::nothrow) ChildList;
    if (list == nullptr)
        return;
    list->device = device;
    list->config = config;
    list->state->list = list;
    WDFCHILDLIST handle = nullptr;
    if (NT_SUCCESS(Publish(list, attributes, device, nullptr, &handle)))
        device->childList = list;
}

// Calls the driver's scan callback without holding the state lock, so the callback may add or mark
// children.
void ChildListScan(Device* device)
{
    ChildList* list = device->childList;
    if (list == nullptr || list->config.EvtChildListScanForChildren == nullptr)
        return;
    {
        CallbackScope scope(list, "EvtChildListScanForChildren", false);
        list->config.EvtChildListScanForChildren(list->Handle());
    }
    RunDeferredDeletions();
}

// Acts only while the entry still names this PDO. A device from a failed create has ownerEntry set
// but was never bound to it. With a removal queued, Departed does the erasing or re-adding
// instead.
void ChildListPdoRemoved(Device* pdo)
{
    if (pdo->ownerList == nullptr)
        return;
    std::lock_guard<std::mutex> guard(pdo->ownerList->lock);
    if (pdo->ownerEntry->device == pdo) {
        pdo->ownerEntry->device = nullptr;
        pdo->ownerEntry->node = nullptr;
        // Gone with its parent's stack or by its own removal: nothing is left to remove.
        if (!pdo->ownerEntry->leaving)
            Erase(*pdo->ownerList, pdo->ownerEntry);
    }
}

} // namespace fx

using namespace fx;

extern "C" {

// Requires a create-device callback and a description size at least as large as the header. The
// attributes are optional, and hasChildListAttributes records whether they were given.
void WdfFdoInitSetDefaultChildListConfig(PWDFDEVICE_INIT DeviceInit, PWDF_CHILD_LIST_CONFIG Config,
                                         PWDF_OBJECT_ATTRIBUTES DefaultChildListAttributes)
{
    if (DeviceInit == nullptr || Config == nullptr || Config->Size != sizeof(WDF_CHILD_LIST_CONFIG) ||
        Config->EvtChildListCreateDevice == nullptr ||
        Config->IdentificationDescriptionSize < sizeof(WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER)) {
        host::VerifierReport(host::Check::InvalidParameter, "WdfFdoInitSetDefaultChildListConfig: bad config");
        return;
    }
    DeviceInit->hasChildList = true;
    DeviceInit->childListConfig = *Config;
    DeviceInit->hasChildListAttributes = DefaultChildListAttributes != nullptr;
    if (DefaultChildListAttributes != nullptr)
        DeviceInit->childListAttributes = *DefaultChildListAttributes;
}

WDFCHILDLIST WdfFdoGetDefaultChildList(WDFDEVICE Fdo)
{
    auto* device = As<fx::Device>(Fdo, Kind::Device, "WdfFdoGetDefaultChildList");
    return device == nullptr || device->childList == nullptr ? nullptr : device->childList->Handle();
}

WDFDEVICE WdfChildListGetDevice(WDFCHILDLIST ChildList)
{
    auto* list = As<fx::ChildList>(ChildList, Kind::ChildList, "WdfChildListGetDevice");
    // Assumes the list's device is set, as ChildListCreate always does.
    return list == nullptr ? nullptr : list->device->Handle();
}

// The address description is ignored. Example: D is added and its PDO arrives (Present); D is
// marked Missing and its removal is queued (leaving); D is added again, so it becomes Present and
// readded, and Departed sends it back through Arrive once the removal succeeds. A second add of a
// Present or Pending D returns STATUS_OBJECT_NAME_EXISTS.
NTSTATUS WdfChildListAddOrUpdateChildDescriptionAsPresent(
    WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription,
    PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER AddressDescription)
{
    UNREFERENCED_PARAMETER(AddressDescription);
    auto* list = As<fx::ChildList>(ChildList, Kind::ChildList, "WdfChildListAddOrUpdateChildDescriptionAsPresent");
    if (list == nullptr || !ValidDescription(list, IdentificationDescription))
        return STATUS_INVALID_PARAMETER;
    State state = list->state;
    std::lock_guard<std::mutex> guard(state->lock);
    Entry entry = Find(*state, IdentificationDescription, IdentificationDescription->IdentificationDescriptionSize);
    if (entry != nullptr && entry->status != ChildEntry::Status::Missing)
        return STATUS_OBJECT_NAME_EXISTS;
    if (entry != nullptr) {
        // Missing: once its removal is done it arrives again (see Departed).
        if (entry->leaving) {
            entry->status = ChildEntry::Status::Present;
            entry->readded = true;
            return STATUS_SUCCESS;
        }
        // A Missing child that is not leaving goes back to Pending. If its arrival is still
        // queued, that arrival serves and no second one is queued.
        entry->status = ChildEntry::Status::Pending;
        if (entry->arriving)
            return STATUS_SUCCESS;
    } else {
        entry = std::make_shared<ChildEntry>();
        const auto* bytes = reinterpret_cast<const UCHAR*>(IdentificationDescription);
        // Copies the whole description, header included, so Find compares the full bytes.
        entry->description.assign(bytes, bytes + IdentificationDescription->IdentificationDescriptionSize);
        state->entries.push_back(entry);
    }
    RequestPnp(*state, [state, entry]() { Arrive(state, entry); });
    return STATUS_SUCCESS;
}

// Marks the child Missing whether or not it has a PDO yet. Depart queues a removal only for a
// child that has a node.
NTSTATUS WdfChildListUpdateChildDescriptionAsMissing(
    WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription)
{
    auto* list = As<fx::ChildList>(ChildList, Kind::ChildList, "WdfChildListUpdateChildDescriptionAsMissing");
    if (list == nullptr || !ValidDescription(list, IdentificationDescription))
        return STATUS_INVALID_PARAMETER;
    State state = list->state;
    std::lock_guard<std::mutex> guard(state->lock);
    Entry entry = Find(*state, IdentificationDescription, IdentificationDescription->IdentificationDescriptionSize);
    if (entry == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    entry->status = ChildEntry::Status::Missing;
    // A child not created yet is cancelled when the PnP manager comes to it (CreateChild).
    Depart(state, entry, false);
    return STATUS_SUCCESS;
}

// Only Missing children that still have a node become Present. Missing ones without a node keep
// their status.
void WdfChildListUpdateAllChildDescriptionsAsPresent(WDFCHILDLIST ChildList)
{
    auto* list = As<fx::ChildList>(ChildList, Kind::ChildList, "WdfChildListUpdateAllChildDescriptionsAsPresent");
    if (list == nullptr)
        return;
    std::lock_guard<std::mutex> guard(list->state->lock);
    for (auto& entry : list->state->entries)
        if (entry->status == ChildEntry::Status::Missing && entry->node != nullptr)
            entry->status = ChildEntry::Status::Present;
}

// Returns FALSE for an unknown child or one without a node yet. It returns TRUE even when a
// removal is already queued and Depart does nothing.
BOOLEAN WdfChildListRequestChildEject(WDFCHILDLIST ChildList,
                                      PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription)
{
    auto* list = As<fx::ChildList>(ChildList, Kind::ChildList, "WdfChildListRequestChildEject");
    if (list == nullptr || !ValidDescription(list, IdentificationDescription))
        return FALSE;
    State state = list->state;
    std::lock_guard<std::mutex> guard(state->lock);
    Entry entry = Find(*state, IdentificationDescription, IdentificationDescription->IdentificationDescriptionSize);
    if (entry == nullptr || entry->node == nullptr)
        return FALSE;
    Depart(state, entry, true);
    return TRUE;
}

// Each begin must be matched by WdfChildListEndIteration, otherwise iterating never returns to
// zero and deferred PnP requests never run. Each device is referenced so it stays valid until the
// iteration ends. The snapshot lives in Reserved[0].
void WdfChildListBeginIteration(WDFCHILDLIST ChildList, PWDF_CHILD_LIST_ITERATOR Iterator)
{
    auto* list = As<fx::ChildList>(ChildList, Kind::ChildList, "WdfChildListBeginIteration");
    if (list == nullptr || Iterator == nullptr || Iterator->Size != sizeof(WDF_CHILD_LIST_ITERATOR))
        return;
    auto* snapshot = new Snapshot;
    {
        std::lock_guard<std::mutex> guard(list->state->lock);
        list->state->iterating++;
        for (auto& entry : list->state->entries) {
            if (entry->device != nullptr)
                Reference(entry->device);
            snapshot->children.push_back({entry->device, entry->description, FlagOf(entry->status)});
        }
    }
    Iterator->Reserved[0] = snapshot;
}

// Walks the snapshot from where the last call stopped. Example: with Flags set to
// WdfRetrievePresentChildren, Pending and Missing children are skipped, and so is any child
// without a device. The caller's description buffer must hold the config's
// IdentificationDescriptionSize bytes. Once the end is reached, every later call returns
// STATUS_NO_MORE_ENTRIES, since next is never reset.
NTSTATUS WdfChildListRetrieveNextDevice(WDFCHILDLIST ChildList, PWDF_CHILD_LIST_ITERATOR Iterator,
                                        WDFDEVICE* Device, PWDF_CHILD_RETRIEVE_INFO Info)
{
    if (Device != nullptr)
        *Device = nullptr;
    auto* list = As<fx::ChildList>(ChildList, Kind::ChildList, "WdfChildListRetrieveNextDevice");
    if (list == nullptr || Iterator == nullptr || Device == nullptr || Iterator->Reserved[0] == nullptr)
        return STATUS_INVALID_PARAMETER;
    auto* snapshot = static_cast<Snapshot*>(Iterator->Reserved[0]);
    while (snapshot->next < snapshot->children.size()) {
        const Snapshot::Child& child = snapshot->children[snapshot->next++];
        // Children without a device yet are skipped.
        if ((child.flag & Iterator->Flags) == 0 || child.device == nullptr)
            continue;
        *Device = child.device->Handle();
        if (Info != nullptr) {
            Info->Status = WdfChildListRetrieveDeviceSuccess;
            if (Info->IdentificationDescription != nullptr)
                memcpy(Info->IdentificationDescription, child.description.data(), child.description.size());
        }
        return STATUS_SUCCESS;
    }
    return STATUS_NO_MORE_ENTRIES;
}

void WdfChildListEndIteration(WDFCHILDLIST ChildList, PWDF_CHILD_LIST_ITERATOR Iterator)
{
    auto* list = As<fx::ChildList>(ChildList, Kind::ChildList, "WdfChildListEndIteration");
    if (list == nullptr || Iterator == nullptr || Iterator->Reserved[0] == nullptr)
        return;
    auto* snapshot = static_cast<Snapshot*>(Iterator->Reserved[0]);
    // Cleared first, so a repeated end call on this iterator returns early instead of freeing the
    // snapshot twice.
    Iterator->Reserved[0] = nullptr;
    for (auto& child : snapshot->children)
        if (child.device != nullptr)
            Dereference(child.device);
    delete snapshot;
    std::vector<std::function<void()>> deferred;
    {
        std::lock_guard<std::mutex> guard(list->state->lock);
        // Only the outermost end takes the deferred requests. For a nested end, deferred stays
        // empty and nothing runs.
        if (--list->state->iterating == 0)
            deferred.swap(list->state->deferred);
        // The requests run under the lock, as outside an iteration.
        for (auto& request : deferred)
            request();
    }
}

// ---------------------------------------------------------------------------------------------
// A child's PDO.

namespace
{

// Only CreateChild sets childNode, so the PDO setup calls are accepted only inside the
// create-device callback's init.
bool ChildInit(PWDFDEVICE_INIT init, const char* api)
{
    if (init != nullptr && init->childNode != nullptr)
        return true;
    host::VerifierReport(host::Check::InvalidParameter, "%s on an init that is not a child's", api);
    return false;
}

// Rejects a null or empty string before converting it. The out pointer is written only on success.
NTSTATUS Id(PWDFDEVICE_INIT init, PCUNICODE_STRING text, const char* api, std::u16string* out)
{
    if (!ChildInit(init, api) || text == nullptr || text->Buffer == nullptr || text->Length == 0)
        return STATUS_INVALID_PARAMETER;
    *out = host::io::Text(text);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS WdfPdoInitAssignDeviceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceID)
{
    // With a null init, a null out pointer is passed, and Id fails in ChildInit before using it.
    return Id(DeviceInit, DeviceID, "WdfPdoInitAssignDeviceID", DeviceInit ? &DeviceInit->identity.deviceId : nullptr);
}

NTSTATUS WdfPdoInitAssignInstanceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING InstanceID)
{
    return Id(DeviceInit, InstanceID, "WdfPdoInitAssignInstanceID",
              DeviceInit ? &DeviceInit->identity.instanceId : nullptr);
}

NTSTATUS WdfPdoInitAddHardwareID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING HardwareID)
{
    // Hardware IDs build up in the order they are added, and duplicates are kept.
    std::u16string id;
    NTSTATUS status = Id(DeviceInit, HardwareID, "WdfPdoInitAddHardwareID", &id);
    if (NT_SUCCESS(status))
        DeviceInit->identity.hardwareIds.push_back(id);
    return status;
}

NTSTATUS WdfPdoInitAddCompatibleID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING CompatibleID)
{
    std::u16string id;
    NTSTATUS status = Id(DeviceInit, CompatibleID, "WdfPdoInitAddCompatibleID", &id);
    if (NT_SUCCESS(status))
        DeviceInit->identity.compatibleIds.push_back(id);
    return status;
}

// Both strings must be non-empty. Example: LocaleId 0x409 with "Disk" and "Slot 1" stores
// "0409:Disk@Slot 1".
NTSTATUS WdfPdoInitAddDeviceText(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceDescription,
                                 PCUNICODE_STRING DeviceLocation, LCID LocaleId)
{
    std::u16string description, location;
    NTSTATUS status = Id(DeviceInit, DeviceDescription, "WdfPdoInitAddDeviceText", &description);
    if (NT_SUCCESS(status))
        status = Id(DeviceInit, DeviceLocation, "WdfPdoInitAddDeviceText", &location);
    if (!NT_SUCCESS(status))
        return status;
    // Sixteen bytes hold the longest 32-bit LCID in hex (eight digits), the colon and the
    // terminator.
    char locale[16];
    snprintf(locale, sizeof(locale), "%04X:", static_cast<unsigned>(LocaleId));
    // The locale text is plain ASCII hex, so widening each char into the u16string keeps it
    // unchanged.
    DeviceInit->deviceTexts.push_back(std::u16string(locale, locale + strlen(locale)) + description + u"@" +
                                      location);
    return STATUS_SUCCESS;
}

void WdfPdoInitSetDefaultLocale(PWDFDEVICE_INIT DeviceInit, LCID LocaleId)
{
    if (ChildInit(DeviceInit, "WdfPdoInitSetDefaultLocale"))
        DeviceInit->defaultLocale = LocaleId;
}

void WdfPdoInitAllowForwardingRequestToParent(PWDFDEVICE_INIT DeviceInit)
{
    if (ChildInit(DeviceInit, "WdfPdoInitAllowForwardingRequestToParent"))
        DeviceInit->forwardToParent = true;
}

WDFDEVICE WdfPdoGetParent(WDFDEVICE Device)
{
    auto* device = As<fx::Device>(Device, Kind::Device, "WdfPdoGetParent");
    // A device that was not set up with a parent gives a null handle.
    return device == nullptr || device->parentDevice == nullptr ? nullptr : device->parentDevice->Handle();
}

} // extern "C"
