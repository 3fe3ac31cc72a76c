// The framework driver object: one per image, deleted with everything parented to it at unload.
#include "fx.h"

#include <host/executive.h>

#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

namespace fx
{
namespace
{

// Guards g_byDriverObject, which can be reached from creation, lookup and unload.
std::mutex g_driversLock;
// Entries are added by WdfDriverCreate after Attach succeeds and removed by FxDriverUnload.
std::unordered_map<PDRIVER_OBJECT, Driver*> g_byDriverObject;

// The entry is erased under the lock before EvtDriverUnload runs. During unload, DriverFromObject
// therefore returns nullptr, and a second unload of the same object returns early. The callback
// runs outside the lock. Deferred deletions run before the driver and its tree are deleted.
void FxDriverUnload(PDRIVER_OBJECT DriverObject)
{
    Driver* driver = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_driversLock);
        auto it = g_byDriverObject.find(DriverObject);
        if (it == g_byDriverObject.end())
            return;
        driver = it->second;
        g_byDriverObject.erase(it);
    }
    if (driver->config.EvtDriverUnload != nullptr) {
        CallbackScope scope(driver, "EvtDriverUnload", false);
        driver->config.EvtDriverUnload(reinterpret_cast<WDFDRIVER>(ToHandle(driver)));
    }
    RunDeferredDeletions();
    Delete(driver);
}

} // namespace

Driver* DriverFromObject(PDRIVER_OBJECT driverObject)
{
    std::lock_guard<std::mutex> guard(g_driversLock);
    auto it = g_byDriverObject.find(driverObject);
    return it == g_byDriverObject.end() ? nullptr : it->second;
}

} // namespace fx

using namespace fx;

extern "C" {

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER* Driver)
{
    if (Driver != nullptr)
        *Driver = nullptr;
    if (DriverObject == nullptr || RegistryPath == nullptr || DriverConfig == nullptr ||
        DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG))
        return STATUS_INVALID_PARAMETER;
    // A driver is the root of its tree, so attributes that name a parent are refused.
    if (DriverAttributes != nullptr && DriverAttributes->ParentObject != nullptr)
        return STATUS_INVALID_PARAMETER;
    if (DriverOfCaller(_ReturnAddress()) != nullptr)
        return STATUS_INVALID_DEVICE_STATE; // one driver object per image
    auto* driver = new (std::nothrow) fx::Driver;
    if (driver == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The driver is not in the tree yet, so an injected failure deletes it directly.
    if (host::AllocSiteFailsAt(host::AllocKind::FxObject, _ReturnAddress(), "WDFDRIVER")) {
        delete driver;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    driver->driverObject = DriverObject;
    if (RegistryPath->Buffer != nullptr)
        driver->registryPath.assign(RegistryPath->Buffer, RegistryPath->Length / sizeof(WCHAR));
    driver->config = *DriverConfig;
    // If Attach fails it has already destroyed the driver, so nothing is registered and the unload
    // hook is not installed.
    NTSTATUS status = Attach(driver, DriverAttributes, nullptr, _ReturnAddress());
    if (!NT_SUCCESS(status))
        return status;
    {
        std::lock_guard<std::mutex> guard(g_driversLock);
        g_byDriverObject[DriverObject] = driver;
    }
    DriverObject->DriverUnload = FxDriverUnload;
    // Only Plug and Play drivers get the framework's AddDevice.
    if ((DriverConfig->DriverInitFlags & WdfDriverInitNonPnpDriver) == 0)
        DriverInstallAddDevice(DriverObject);
    if (Driver != nullptr)
        *Driver = reinterpret_cast<WDFDRIVER>(ToHandle(driver));
    return STATUS_SUCCESS;
}

WDFDRIVER WdfGetDriver(void)
{
    // The handle is the driver the calling image created, or nullptr if that image created none.
    return reinterpret_cast<WDFDRIVER>(DriverOfCaller(_ReturnAddress()));
}

PWSTR WdfDriverGetRegistryPath(WDFDRIVER Driver)
{
    auto* driver = As<fx::Driver>(Driver, Kind::Driver, "WdfDriverGetRegistryPath");
    // Points into the driver's own string, which stays valid until the driver is deleted.
    return driver == nullptr ? nullptr : driver->registryPath.data();
}

PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver)
{
    auto* driver = As<fx::Driver>(Driver, Kind::Driver, "WdfDriverWdmGetDriverObject");
    return driver == nullptr ? nullptr : driver->driverObject;
}

} // extern "C"
