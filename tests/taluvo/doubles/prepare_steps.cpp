/*
 * Lets a test take away the device's default I/O target and script IpcInit's result. When nothing
 * is set, the calls fall through to the real functions through the linker's __real_ names.
 */
#include "prepare_steps.h"

doubles::PrepareSteps& doubles::Prepare()
{
    static PrepareSteps steps;
    return steps;
}

extern "C" WDFIOTARGET __real_WdfDeviceGetIoTarget(WDFDEVICE Device);
extern "C" NTSTATUS __real_IpcInit(WDFDEVICE Device);

extern "C" WDFIOTARGET __wrap_WdfDeviceGetIoTarget(WDFDEVICE Device)
{
    return doubles::Prepare().noIoTarget ? nullptr : __real_WdfDeviceGetIoTarget(Device);
}

extern "C" NTSTATUS __wrap_IpcInit(WDFDEVICE Device)
{
    doubles::PrepareSteps& steps = doubles::Prepare();
    // Counted even when the real IpcInit runs, so a test can check how many starts happened.
    steps.ipcInits++;
    return steps.ipcInit ? *steps.ipcInit : __real_IpcInit(Device);
}
