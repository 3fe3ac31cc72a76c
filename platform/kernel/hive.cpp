// The in-memory hive: one tree of keys and values per process, its path parser and its observers.
#include "hive.h"

#include <algorithm>

namespace host::hive
{
namespace
{

// The single component every absolute path must begin with: RegistryParsePath checks for it and
// strips it, and Reset gives the root key this name.
constexpr std::u16string_view kRootName = u"REGISTRY";

// Keys every machine has, so relative roots such as RTL_REGISTRY_SERVICES resolve on a fresh hive.
constexpr std::u16string_view kStandardKeys[] = {
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control",
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
    u"\\Registry\\Machine\\Software",
    u"\\Registry\\Machine\\Hardware\\DeviceMap",
};

// Timestamp source for every lastWrite, in 100 ns system-time units; Write calls it before taking
// lock_, so the clock is never read under the hive lock.
LONGLONG Now()
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

// One trailing backslash is tolerated ("...\Services\" names Services), as the configuration manager's
// parse ends at an empty remainder; a doubled backslash anywhere is an empty component and invalid.
// Components are checked before any lookup, so a malformed path is NAME_INVALID whatever exists.
NTSTATUS SplitComponents(std::u16string_view text, std::vector<std::u16string_view>* parts)
{
    // On success the views point into `text`, so the caller's string must outlive `parts`; on an
    // invalid component, the parts found before it are left in place.
    parts->clear();
    // Only one backslash is removed: "A\\" (a doubled trailing one) leaves "A\", whose second
    // component is empty, so it fails.
    if (!text.empty() && text.back() == u'\\')
        text.remove_suffix(1);
    // An empty or lone-backslash remainder succeeds with zero parts, which callers read as the
    // base key itself.
    if (text.empty())
        return STATUS_SUCCESS;
    // One more component than separators: "A\B\C" has two backslashes and reserves three.
    parts->reserve(std::count(text.begin(), text.end(), u'\\') + 1);
    for (size_t start = 0;;) {
        size_t end = text.find(u'\\', start);
        // When no backslash is left, npos as the length takes the rest of the text as the last
        // component.
        std::u16string_view part = text.substr(start, end == std::u16string_view::npos ? end : end - start);
        if (part.empty() || part.size() > kMaxKeyNameChars)
            return STATUS_OBJECT_NAME_INVALID;
        parts->push_back(part);
        if (end == std::u16string_view::npos)
            return STATUS_SUCCESS;
        start = end + 1;
    }
}

// CurrentControlSet and ControlSet001 are one key, as on a booted machine where the first is a link to
// the second. The key keeps the name it is created with (CurrentControlSet, what observers are told);
// registry callbacks see the ControlSet001 form (cmcallback.cpp).
std::u16string_view Linked(const Key* parent, std::u16string_view name)
{
    // Matches only \REGISTRY\MACHINE\SYSTEM: the key's grandparent must be the root, whose own
    // parent is null. Anywhere else, ControlSet001 is left as an ordinary name.
    const Key* machine = parent->parent;
    if (machine != nullptr && machine->parent != nullptr && machine->parent->parent == nullptr &&
        NamesEqual(machine->name, u"MACHINE") && NamesEqual(parent->name, u"SYSTEM") &&
        NamesEqual(name, u"ControlSet001"))
        return u"CurrentControlSet";
    return name;
}

// Linear, case-insensitive scan of the direct children only. The name is linked first, so asking
// for ControlSet001 under SYSTEM finds the CurrentControlSet key.
KeyRef FindSubkey(const Key* key, std::u16string_view name)
{
    name = Linked(key, name);
    for (const KeyRef& subkey : key->subkeys)
        if (NamesEqual(subkey->name, name))
            return subkey;
    return nullptr;
}

// The pointer goes into key->values and is invalidated by any push_back or erase there, so it is
// only usable while lock_ is held.
Value* FindValue(Key* key, std::u16string_view name)
{
    for (Value& value : key->values)
        if (NamesEqual(value.name, name))
            return &value;
    return nullptr;
}

// Built from the end, in the one allocation of its full length.
std::u16string PathOf(const Key* key)
{
    // Each node adds one backslash plus its name. For REGISTRY, MACHINE, SYSTEM that is 9+8+7=24;
    // filling from the end puts SYSTEM at 18, MACHINE at 10 and REGISTRY at 1, which gives
    // "\REGISTRY\MACHINE\SYSTEM".
    size_t length = 0;
    for (const Key* node = key; node != nullptr; node = node->parent)
        length += 1 + node->name.size();
    std::u16string path(length, u'\\');
    for (const Key* node = key; node != nullptr; node = node->parent) {
        length -= node->name.size();
        std::copy(node->name.begin(), node->name.end(), path.begin() + length);
        length--;
    }
    return path;
}

// Converts a name length in UTF-16 characters to bytes (two per WCHAR), the unit the key
// information lengths are reported in.
ULONG Bytes(size_t chars)
{
    return static_cast<ULONG>(chars * sizeof(WCHAR));
}

// Maxima are taken over direct children only, not the whole subtree. The value data length is
// already in bytes; name and class lengths are converted from characters.
KeyInfo InfoOf(const Key* key)
{
    KeyInfo info;
    info.name = key->name;
    info.className = key->className;
    info.lastWrite = key->lastWrite;
    info.subkeys = static_cast<ULONG>(key->subkeys.size());
    info.values = static_cast<ULONG>(key->values.size());
    for (const KeyRef& subkey : key->subkeys) {
        info.maxNameLen = std::max(info.maxNameLen, Bytes(subkey->name.size()));
        info.maxClassLen = std::max(info.maxClassLen, Bytes(subkey->className.size()));
    }
    for (const Value& value : key->values) {
        info.maxValueNameLen = std::max(info.maxValueNameLen, Bytes(value.name.size()));
        info.maxValueDataLen = std::max(info.maxValueDataLen, static_cast<ULONG>(value.data.size()));
    }
    return info;
}

// Only length is checked, so an empty name (the key's default value) is accepted.
NTSTATUS CheckValueName(std::u16string_view name)
{
    return name.size() > kMaxValueNameChars ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

} // namespace

// The four-iterator std::equal fails on a length mismatch before comparing any character;
// characters match if equal as stored or after upcasing.
bool NamesEqual(std::u16string_view a, std::u16string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](WCHAR x, WCHAR y) {
        return x == y || RtlUpcaseUnicodeChar(x) == RtlUpcaseUnicodeChar(y);
    });
}

Hive& Hive::Get()
{
    static Hive* hive = new Hive; // handles may be closed from threads that outlive static teardown
    return *hive;
}

Hive::Hive()
{
    Reset();
}

// Any KeyRef still held (through an open handle) into the old tree is marked deleted and cut from
// its parent, so later reads through it return STATUS_KEY_DELETED. The constructor calls this
// without lock_; Clear calls it with lock_ held.
void Hive::Reset()
{
    // The lambda takes itself as a parameter so that it can recurse.
    auto markDeleted = [](auto& self, Key* key) -> void {
        key->deleted = true;
        for (const KeyRef& subkey : key->subkeys) {
            self(self, subkey.get());
            subkey->parent = nullptr;
        }
    };
    if (root_ != nullptr)
        markDeleted(markDeleted, root_.get());

    LONGLONG now = Now();
    root_ = std::make_shared<Key>();
    root_->name = kRootName;
    root_->fixed = true;
    root_->lastWrite = now;
    // Creation events from the rebuilt tree are discarded: observers are not told about a reset.
    std::vector<Event> ignored;
    AddSubkey(root_.get(), u"MACHINE", {}, now, &ignored)->fixed = true;
    AddSubkey(root_.get(), u"USER", {}, now, &ignored)->fixed = true;
    std::vector<std::u16string_view> parts;
    for (std::u16string_view path : kStandardKeys) {
        // The parsed parts start below REGISTRY. "Machine" finds the existing "MACHINE" through
        // the case-insensitive lookup, so no duplicate key is made.
        RegistryParsePath(path, &parts);
        Key* key = root_.get();
        for (std::u16string_view part : parts) {
            KeyRef next = FindSubkey(key, part);
            key = next != nullptr ? next.get() : AddSubkey(key, part, {}, now, &ignored).get();
        }
    }
}

// Caller holds lock_ and has already checked with FindSubkey that the name is absent, since
// nothing here rejects duplicates. The event path is built after linking, so observers see the
// CurrentControlSet form.
KeyRef Hive::AddSubkey(Key* parent, std::u16string_view name, std::u16string_view className, LONGLONG now,
                       std::vector<Event>* events)
{
    auto key = std::make_shared<Key>();
    key->name = Linked(parent, name);
    key->className = className;
    key->parent = parent;
    key->lastWrite = now;
    parent->subkeys.push_back(key);
    parent->lastWrite = now;
    events->push_back(Event{PathOf(key.get()), RegistryChange::KeyCreated, {}});
    return key;
}

// Without a base the path must be absolute and have the REGISTRY prefix; with a base it must be
// relative. Either way the parts are views into `path`.
NTSTATUS Hive::ResolveParts(const KeyRef& base, std::u16string_view path,
                            std::vector<std::u16string_view>* parts)
{
    if (base == nullptr)
        return RegistryParsePath(path, parts);
    // A name relative to a key never starts at the namespace root.
    if (!path.empty() && path.front() == u'\\')
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    return SplitComponents(path, parts);
}

// `count` lets a caller stop short: Create walks all but the last part to reach the parent. A
// detached key is no longer in its parent's subkeys, so a walk can hit a deleted key only at the
// base.
NTSTATUS Hive::Walk(const KeyRef& base, const std::vector<std::u16string_view>& parts, size_t count,
                    KeyRef* key)
{
    KeyRef current = base != nullptr ? base : root_;
    if (current->deleted)
        return STATUS_KEY_DELETED;
    for (size_t i = 0; i < count; i++) {
        current = FindSubkey(current.get(), parts[i]);
        if (current == nullptr)
            return STATUS_OBJECT_NAME_NOT_FOUND; // the configuration manager says so for a missing parent too
    }
    *key = std::move(current);
    return STATUS_SUCCESS;
}

// Parsing needs no shared state and is done before lock_ is taken; only the walk runs under it.
NTSTATUS Hive::Open(const KeyRef& base, std::u16string_view path, KeyRef* key)
{
    std::vector<std::u16string_view> parts;
    NTSTATUS status = ResolveParts(base, path, &parts);
    if (!NT_SUCCESS(status))
        return status;
    std::lock_guard<std::mutex> guard(lock_);
    return Walk(base, parts, parts.size(), key);
}

// The change runs under lock_ and collects events; they are published only on success and after
// the lock is released, because std::mutex is not recursive and an observer that calls back into
// the hive would otherwise block. A null key skips the deleted check, and Walk makes that check on
// the base instead.
template <typename Change> NTSTATUS Hive::Write(const KeyRef& key, const Change& change)
{
    LONGLONG now = Now();
    std::vector<Event> events;
    NTSTATUS status;
    {
        std::lock_guard<std::mutex> guard(lock_);
        status = key != nullptr && key->deleted ? STATUS_KEY_DELETED : change(now, &events);
    }
    if (NT_SUCCESS(status))
        Publish(events);
    return status;
}

// Opens or creates only the last component: a missing intermediate key gives
// STATUS_OBJECT_NAME_NOT_FOUND from Walk. With empty parts the result is the base itself, or the
// root for "\Registry". An existing key is returned with *created left false.
NTSTATUS Hive::Create(const KeyRef& base, std::u16string_view path, std::u16string_view className,
                      bool mayCreate, KeyRef* key, bool* created)
{
    std::vector<std::u16string_view> parts;
    NTSTATUS status = ResolveParts(base, path, &parts);
    if (!NT_SUCCESS(status))
        return status;
    *created = false;
    return Write(nullptr, [&](LONGLONG now, std::vector<Event>* events) {
        KeyRef parent;
        NTSTATUS walked = Walk(base, parts, parts.empty() ? 0 : parts.size() - 1, &parent);
        if (!NT_SUCCESS(walked))
            return walked;
        if (parts.empty()) {
            *key = std::move(parent);
            return STATUS_SUCCESS;
        }
        if (KeyRef existing = FindSubkey(parent.get(), parts.back())) {
            *key = std::move(existing);
            return STATUS_SUCCESS;
        }
        // Only the hives themselves (MACHINE, USER) live directly below \REGISTRY.
        if (!mayCreate || parent == root_)
            return STATUS_ACCESS_DENIED;
        *key = AddSubkey(parent.get(), parts.back(), className, now, events);
        *created = true;
        return STATUS_SUCCESS;
    });
}

// Creates every missing component in turn, emitting one KeyCreated event per key, parent first.
// Walk with a count of zero only checks that the base is not deleted and yields the base, or the
// root when there is none.
NTSTATUS Hive::CreatePath(const KeyRef& base, std::u16string_view path, KeyRef* key)
{
    std::vector<std::u16string_view> parts;
    NTSTATUS status = ResolveParts(base, path, &parts);
    if (!NT_SUCCESS(status))
        return status;
    return Write(nullptr, [&](LONGLONG now, std::vector<Event>* events) {
        KeyRef current;
        NTSTATUS walked = Walk(base, parts, 0, &current);
        if (!NT_SUCCESS(walked))
            return walked;
        for (std::u16string_view part : parts) {
            KeyRef next = FindSubkey(current.get(), part);
            if (next == nullptr) {
                if (current == root_)
                    return STATUS_ACCESS_DENIED;
                next = AddSubkey(current.get(), part, {}, now, events);
            }
            current = std::move(next);
        }
        *key = std::move(current);
        return STATUS_SUCCESS;
    });
}

// Only a leaf that is not fixed can be deleted. The event path is built before Detach, because
// PathOf needs the parent chain that Detach cuts.
NTSTATUS Hive::DeleteKey(const KeyRef& key)
{
    return Write(key, [&](LONGLONG now, std::vector<Event>* events) {
        if (key->fixed || !key->subkeys.empty())
            return STATUS_CANNOT_DELETE;
        events->push_back(Event{PathOf(key.get()), RegistryChange::KeyDeleted, {}});
        Detach(key, now);
        return STATUS_SUCCESS;
    });
}

// The recursion is post-order. For A\B\C the events are C, then B, then A, and each node's path is
// taken before its children are cut off. Keys held by open handles survive only as deleted,
// parentless nodes.
NTSTATUS Hive::DeleteTree(const KeyRef& key)
{
    return Write(key, [&](LONGLONG now, std::vector<Event>* events) {
        if (key->fixed)
            return STATUS_CANNOT_DELETE;
        // Deepest keys first, as leaf-by-leaf deletion would report them.
        auto remove = [events](auto& self, Key* node) -> void {
            for (const KeyRef& subkey : node->subkeys)
                self(self, subkey.get());
            events->push_back(Event{PathOf(node), RegistryChange::KeyDeleted, {}});
            for (const KeyRef& subkey : node->subkeys) {
                subkey->parent = nullptr;
                subkey->deleted = true;
            }
            node->subkeys.clear();
        };
        remove(remove, key.get());
        Detach(key, now);
        return STATUS_SUCCESS;
    });
}

// Requires a live parent. std::erase compares shared_ptrs by identity, so only this exact key is
// removed.
void Hive::Detach(const KeyRef& key, LONGLONG now)
{
    Key* parent = key->parent;
    std::erase(parent->subkeys, key);
    parent->lastWrite = now;
    key->parent = nullptr;
    key->deleted = true;
}

// The name is checked before locking. An existing value is overwritten in place and keeps the case
// it was first written with, which is also the name the event reports. Zero bytes gives empty
// data.
NTSTATUS Hive::SetValue(const KeyRef& key, std::u16string_view name, ULONG type, const void* data,
                        size_t size)
{
    NTSTATUS status = CheckValueName(name);
    if (!NT_SUCCESS(status))
        return status;
    return Write(key, [&](LONGLONG now, std::vector<Event>* events) {
        Value* value = FindValue(key.get(), name);
        if (value == nullptr) {
            key->values.push_back(Value{std::u16string(name), type, {}});
            value = &key->values.back();
        }
        // Stored as written: Windows does not hold data to its type.
        value->type = type;
        auto bytes = static_cast<const UCHAR*>(data);
        value->data.assign(bytes, bytes + size);
        key->lastWrite = now;
        events->push_back(Event{PathOf(key.get()), RegistryChange::ValueSet, value->name});
        return STATUS_SUCCESS;
    });
}

// The key must be non-null, since it is dereferenced under lock_.
template <typename Reader> NTSTATUS Hive::Read(const KeyRef& key, const Reader& read)
{
    std::lock_guard<std::mutex> guard(lock_);
    return key->deleted ? STATUS_KEY_DELETED : read();
}

// The value is copied out under the lock, so the caller's data does not change with later writes.
NTSTATUS Hive::QueryValue(const KeyRef& key, std::u16string_view name, Value* value)
{
    return Read(key, [&] {
        const Value* found = FindValue(key.get(), name);
        if (found == nullptr)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        *value = *found;
        return STATUS_SUCCESS;
    });
}

// The event is built before the erase, which destroys found->name. Erasing shifts later values
// down, so enumeration indexes taken before this call no longer line up.
NTSTATUS Hive::DeleteValue(const KeyRef& key, std::u16string_view name)
{
    return Write(key, [&](LONGLONG now, std::vector<Event>* events) {
        Value* found = FindValue(key.get(), name);
        if (found == nullptr)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        events->push_back(Event{PathOf(key.get()), RegistryChange::ValueDeleted, found->name});
        key->values.erase(key->values.begin() + (found - key->values.data()));
        key->lastWrite = now;
        return STATUS_SUCCESS;
    });
}

// Indexes follow insertion order; any index at or past the count gives STATUS_NO_MORE_ENTRIES.
NTSTATUS Hive::EnumerateValue(const KeyRef& key, ULONG index, Value* value)
{
    return Read(key, [&] {
        if (index >= key->values.size())
            return STATUS_NO_MORE_ENTRIES;
        *value = key->values[index];
        return STATUS_SUCCESS;
    });
}

NTSTATUS Hive::EnumerateKey(const KeyRef& key, ULONG index, KeyInfo* info)
{
    return Read(key, [&] {
        if (index >= key->subkeys.size())
            return STATUS_NO_MORE_ENTRIES;
        *info = InfoOf(key->subkeys[index].get());
        return STATUS_SUCCESS;
    });
}

NTSTATUS Hive::QueryKey(const KeyRef& key, KeyInfo* info)
{
    return Read(key, [&] {
        *info = InfoOf(key.get());
        return STATUS_SUCCESS;
    });
}

// Read under the lock, because deletes and resets rewrite the parent chain that PathOf walks.
NTSTATUS Hive::KeyPath(const KeyRef& key, std::u16string* path)
{
    return Read(key, [&] {
        *path = PathOf(key.get());
        return STATUS_SUCCESS;
    });
}

// Observers are told nothing; keys held through handles become deleted, as Reset describes.
void Hive::Clear()
{
    std::lock_guard<std::mutex> guard(lock_);
    Reset();
}

int Hive::AddObserver(RegistryObserver observer) { return observers_.Add(std::move(observer)); }

void Hive::RemoveObserver(int cookie) { observers_.Remove(cookie); }

// Delivery uses a snapshot, so adding or removing observers during delivery does not change this
// round. Each event goes to every observer, in the order the change produced the events.
void Hive::Publish(const std::vector<Event>& events)
{
    if (events.empty() || observers_.Empty())
        return;
    auto observers = observers_.Snapshot();
    for (const Event& event : events)
        for (const auto& entry : *observers)
            entry.second(event.keyPath, event.change, event.valueName);
}

// Each requested generic bit is cleared and replaced by its key-specific rights, and every other
// bit is kept. For example, GENERIC_READ | KEY_SET_VALUE becomes KEY_READ | KEY_SET_VALUE.
ACCESS_MASK KeyMapAccess(ACCESS_MASK desired)
{
    static constexpr std::pair<ACCESS_MASK, ACCESS_MASK> kGeneric[] = {
        {GENERIC_READ, KEY_READ},      {GENERIC_WRITE, KEY_WRITE},        {GENERIC_EXECUTE, KEY_EXECUTE},
        {GENERIC_ALL, KEY_ALL_ACCESS}, {MAXIMUM_ALLOWED, KEY_ALL_ACCESS}, // the kernel caller is granted
                                                                          // everything
    };
    ACCESS_MASK mapped = desired;
    for (auto [generic, specific] : kGeneric)
        if ((desired & generic) != 0)
            mapped = (mapped & ~generic) | specific;
    return mapped;
}

// The KeyObject shares ownership of the Key, so a key deleted while the handle is open stays alive
// and reports STATUS_KEY_DELETED.
HANDLE KeyHandleCreate(const KeyRef& key, ACCESS_MASK granted)
{
    auto* object = new KeyObject(key);
    HANDLE handle = HandleCreate(object, granted);
    ObjectDereference(object); // the handle holds it
    return handle;
}

// The KeyRef is copied out before the object reference is dropped, so the caller's reference keeps
// the Key alive even if the handle is closed meanwhile.
NTSTATUS KeyFromHandle(HANDLE handle, ACCESS_MASK desired, KeyRef* key, ACCESS_MASK* granted)
{
    Object* object = nullptr;
    NTSTATUS status = HandleReference(handle, ObjectKind::Key, desired, &object, granted);
    if (!NT_SUCCESS(status))
        return status;
    *key = static_cast<KeyObject*>(object)->key;
    ObjectDereference(object);
    return STATUS_SUCCESS;
}

namespace
{

// Keys are held weakly and compared by identity: a denied key that is deleted and freed drops out,
// and a key later recreated at the same path is not denied.
struct WriteDenials {
    std::mutex lock;
    std::vector<std::weak_ptr<Key>> keys;
};

WriteDenials& Denials()
{
    static WriteDenials* denials = new WriteDenials;
    return *denials;
}

// Linear scan under the denials lock; an expired entry yields a null reference.
bool WritesDenied(const KeyRef& key)
{
    WriteDenials& denials = Denials();
    std::lock_guard<std::mutex> guard(denials.lock);
    for (const auto& denied : denials.keys)
        if (denied.lock() == key)
            return true;
    return false;
}

// The check runs after generic mapping, so GENERIC_WRITE, GENERIC_ALL and MAXIMUM_ALLOWED all
// count as asking to write.
bool AsksToWrite(ACCESS_MASK desired)
{
    return (KeyMapAccess(desired) & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0;
}

} // namespace

bool OpenDenied(const KeyRef& key, ACCESS_MASK desired)
{
    return AsksToWrite(desired) && WritesDenied(key);
}

// Finds the deepest existing key along the path, dropping components from the end. For "A\B\C"
// where only A exists, A is found; the create would add a subkey under it, so it is denied if A
// is, whatever access is asked for. If the full path already exists, it is denied only when the
// access asks to write.
bool CreateDenied(const KeyRef& base, std::u16string_view path, ACCESS_MASK desired)
{
    // Every trailing backslash is stripped here, unlike SplitComponents, which removes only one.
    while (path.ends_with(u'\\'))
        path.remove_suffix(1);
    for (std::u16string_view at = path;;) {
        KeyRef key;
        // An empty remainder stands for the base itself; with no base and no existing prefix,
        // nothing is denied.
        bool found = at.empty() ? (key = base) != nullptr : NT_SUCCESS(Hive::Get().Open(base, at, &key));
        if (found)
            return (at.size() < path.size() || AsksToWrite(desired)) && WritesDenied(key);
        if (at.empty())
            return false;
        size_t slash = at.rfind(u'\\');
        at = slash == std::u16string_view::npos ? std::u16string_view() : at.substr(0, slash);
    }
}

} // namespace host::hive

namespace host
{

// The path must be absolute and name an existing key. Expired entries and any earlier entry for
// this key are removed first, so denying twice leaves one entry, and passing false simply lifts
// the denial.
NTSTATUS RegistryDenyWrites(std::u16string_view keyPath, bool deny)
{
    hive::KeyRef key;
    NTSTATUS status = hive::Hive::Get().Open(nullptr, keyPath, &key);
    if (!NT_SUCCESS(status))
        return status;
    hive::WriteDenials& denials = hive::Denials();
    std::lock_guard<std::mutex> guard(denials.lock);
    std::erase_if(denials.keys, [&](const auto& denied) {
        hive::KeyRef held = denied.lock();
        return held == nullptr || held == key;
    });
    if (deny)
        denials.keys.push_back(key);
    return STATUS_SUCCESS;
}

// Examples: "\Registry\Machine" gives [Machine]; "\Registry" gives no parts, which names the root.
// "" gives STATUS_OBJECT_NAME_INVALID, "Registry" gives STATUS_OBJECT_PATH_SYNTAX_BAD, "\Foo"
// gives STATUS_OBJECT_NAME_NOT_FOUND and "\Foo\Bar" gives STATUS_OBJECT_PATH_NOT_FOUND. The
// components are cleared on every failure.
NTSTATUS RegistryParsePath(std::u16string_view path, std::vector<std::u16string_view>* components)
{
    components->clear();
    if (path.empty())
        return STATUS_OBJECT_NAME_INVALID;
    if (path.front() != u'\\')
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (path.size() == 1)
        return STATUS_OBJECT_TYPE_MISMATCH; // the namespace root is a directory, not a key
    NTSTATUS status = hive::SplitComponents(path.substr(1), components);
    // A success with no parts can only come from a remainder that is a lone backslash, the "\\"
    // path.
    if (!NT_SUCCESS(status) || components->empty()) {
        components->clear();
        return NT_SUCCESS(status) ? STATUS_OBJECT_NAME_INVALID : status; // "\\": an empty component
    }
    if (!hive::NamesEqual(components->front(), hive::kRootName)) {
        size_t count = components->size();
        components->clear();
        return count > 1 ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_OBJECT_NAME_NOT_FOUND;
    }
    components->erase(components->begin());
    return STATUS_SUCCESS;
}

} // namespace host
