// Reference-counted kernel objects and the handle table.
#include <host/object.h>
#include <host/verifier.h>

#include <mutex>
#include <unordered_map>

// The type record carries only a kind: ObReferenceObjectByHandle compares it with the object's
// kind, and a null type pointer means any kind.
struct _OBJECT_TYPE {
    host::ObjectKind kind;
};

namespace {

_OBJECT_TYPE g_threadType{host::ObjectKind::Thread};
POBJECT_TYPE g_threadTypePointer = &g_threadType;
// An event's handle (a Win32 event's too) resolves to its KEVENT.
_OBJECT_TYPE g_eventType{host::ObjectKind::Event};
POBJECT_TYPE g_eventTypePointer = &g_eventType;

struct HandleEntry {
    host::Object* object;
    ACCESS_MASK granted;
};

// One mutex covers both maps. `handles` owns a reference per entry; `bodies` maps the address
// drivers see back to its Object.
struct Tables {
    std::mutex lock;
    std::unordered_map<HANDLE, HandleEntry> handles;
    std::unordered_map<const void*, host::Object*> bodies;
    // Handles are never reused: the first is 0x100, the next 0x104, and so on.
    ULONG_PTR nextHandle = 0x100;
};

Tables& Table()
{
    static Tables* tables = new Tables; // handles may be closed from threads that outlive static teardown
    return *tables;
}

} // namespace

extern "C" {
// Exported as pointers to the POBJECT_TYPE variables, so a caller dereferences once to get the
// type it passes to ObReferenceObjectByHandle.
POBJECT_TYPE* PsThreadType = &g_threadTypePointer;
POBJECT_TYPE* ExEventObjectType = &g_eventTypePointer;
}

namespace host {

// Registers the object under its own address, so ObjectFromBody finds it even before ObjectSetBody
// gives it a separate body.
Object::Object(ObjectKind kind) : kind(kind)
{
    Tables& tables = Table();
    std::lock_guard<std::mutex> guard(tables.lock);
    tables.bodies[this] = this;
}

void ObjectReference(Object* object) { object->references.fetch_add(1); }

// fetch_sub returns the old count, so `left` is the new one. From 1, left is 0 and the object is
// deleted; from 0, left is -1, which is reported and the object kept.
void ObjectDereference(Object* object)
{
    long left = object->references.fetch_sub(1) - 1;
    if (left > 0)
        return;
    if (left < 0) {
        VerifierReport(Check::InvalidParameter, "object %p dereferenced below zero", static_cast<void*>(object));
        return;
    }
    {
        Tables& tables = Table();
        std::lock_guard<std::mutex> guard(tables.lock);
        // The body entry goes before the delete, so a later ObjectFromBody returns null instead of
        // a freed object.
        tables.bodies.erase(object->body);
    }
    delete object;
}

void ObjectSetBody(Object* object, void* body)
{
    Tables& tables = Table();
    std::lock_guard<std::mutex> guard(tables.lock);
    // Erasing the old body first means the previous address no longer resolves once the object has
    // moved to `body`.
    tables.bodies.erase(object->body);
    object->body = body;
    tables.bodies[body] = object;
}

Object* ObjectFromBody(const void* body)
{
    Tables& tables = Table();
    std::lock_guard<std::mutex> guard(tables.lock);
    auto it = tables.bodies.find(body);
    return it == tables.bodies.end() ? nullptr : it->second;
}

HANDLE HandleCreate(Object* object, ACCESS_MASK granted)
{
    // The handle holds this reference until HandleClose drops it.
    ObjectReference(object);
    Tables& tables = Table();
    std::lock_guard<std::mutex> guard(tables.lock);
    auto handle = reinterpret_cast<HANDLE>(tables.nextHandle);
    tables.nextHandle += 4; // handle values are multiples of four, as on Windows
    tables.handles[handle] = HandleEntry{object, granted};
    return handle;
}

NTSTATUS HandleReference(HANDLE handle, ObjectKind kind, ACCESS_MASK desired, Object** object, ACCESS_MASK* granted)
{
    Tables& tables = Table();
    std::lock_guard<std::mutex> guard(tables.lock);
    auto it = tables.handles.find(handle);
    if (it == tables.handles.end())
        return STATUS_INVALID_HANDLE;
    if (kind != ObjectKind::Any && it->second.object->kind != kind)
        return STATUS_OBJECT_TYPE_MISMATCH;
    // Every desired bit must already be granted: with granted 0x3, a desire of 0x4 is denied.
    if ((desired & ~it->second.granted) != 0)
        return STATUS_ACCESS_DENIED;
    // Taken under the table lock, so a concurrent close cannot drop the handle's reference before
    // this one exists.
    ObjectReference(it->second.object);
    *object = it->second.object;
    if (granted != nullptr)
        *granted = it->second.granted;
    return STATUS_SUCCESS;
}

NTSTATUS HandleClose(HANDLE handle)
{
    Object* object = nullptr;
    {
        Tables& tables = Table();
        std::lock_guard<std::mutex> guard(tables.lock);
        auto it = tables.handles.find(handle);
        if (it == tables.handles.end())
            return STATUS_INVALID_HANDLE;
        object = it->second.object;
        // The entry is erased under the lock, and the reference is dropped after the lock is
        // released, because ObjectDereference takes the same non-recursive mutex.
        tables.handles.erase(it);
    }
    ObjectDereference(object);
    return STATUS_SUCCESS;
}

} // namespace host

extern "C" {

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation)
{
    UNREFERENCED_PARAMETER(AccessMode);
    if (Object == nullptr)
        return STATUS_INVALID_PARAMETER;
    host::Object* object = nullptr;
    ACCESS_MASK granted = 0;
    host::ObjectKind kind = ObjectType != nullptr ? ObjectType->kind : host::ObjectKind::Any;
    NTSTATUS status = host::HandleReference(Handle, kind, DesiredAccess, &object, &granted);
    if (!NT_SUCCESS(status))
        return status;
    *Object = object->body;
    if (HandleInformation != nullptr) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = granted;
    }
    return STATUS_SUCCESS;
}

LONG_PTR ObfReferenceObject(PVOID Object)
{
    host::Object* object = host::ObjectFromBody(Object);
    if (object == nullptr) {
        host::VerifierReport(host::Check::InvalidParameter, "ObReferenceObject on %p, not an object", Object);
        return 0;
    }
    // Returns the new count; 0 for a pointer that is not a registered body.
    return object->references.fetch_add(1) + 1;
}

LONG_PTR ObfDereferenceObject(PVOID Object)
{
    host::Object* object = host::ObjectFromBody(Object);
    if (object == nullptr) {
        host::VerifierReport(host::Check::InvalidParameter, "ObDereferenceObject on %p, not an object", Object);
        return 0;
    }
    // The count is read before the drop, because ObjectDereference may delete the object.
    long left = object->references.load() - 1;
    host::ObjectDereference(object);
    return left;
}

NTSTATUS ZwClose(HANDLE Handle) { return host::HandleClose(Handle); }

} // extern "C"
