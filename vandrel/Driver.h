// The virtual COM port driver: one COM port on each COM child device of the modem. The port's name comes
// from the installation ("PortName" in the device's hardware key); applications open it through
// "\DosDevices\Global\" and that name, the serial-device map lists it, and the miniport pushes what the
// modem's port received through the port's device interface into a receive ring.
#pragma once

#include <windows.h>
#include <wdf.h>

#define VANDREL_PORT_NAME_BYTES 20 // "PortName" with its NUL: up to 9 characters
#define VANDREL_LINK_CHARS 32      // "\DosDevices\Global\" and the port name
#define VANDREL_HARDWARE_ID_BYTES 1024
#define VANDREL_DEFAULT_BUFFER_SIZE 0x300000 // 3 MiB
#define VANDREL_POOL_TAG 0x726F6957u         // 'Wior'

typedef struct _DEVICE_CONTEXT {
    WDFDEVICE Device;
    ULONG baudRate;
    ULONG modemControlRegister;
    ULONG fifoControlRegister;
    ULONG lineControlRegister;
    UCHAR validDataMask;
    UCHAR timeouts[20];
    BOOLEAN serialCommWritten;
    UNICODE_STRING deviceName; // over deviceNameText
    WCHAR deviceNameText[64];
    WDFIOTARGET ioTarget;
    ULONG64 readIndex;
    ULONG64 writeIndex;
    PUCHAR receiveBuffer;
    ULONG64 receiveBufferSize;
    WCHAR hardwareId[VANDREL_HARDWARE_ID_BYTES / sizeof(WCHAR)];
    BOOLEAN pendReadsWhenEmpty;
    BOOLEAN fileOpen;
    WDFFILEOBJECT userFile; // the user-mode handle's file object while fileOpen is set
    WDFSPINLOCK bufferLock;
} DEVICE_CONTEXT, *PDEVICE_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, DeviceGetContext)

EVT_WDF_DRIVER_DEVICE_ADD VandrelEvtDeviceAdd;
EVT_WDF_OBJECT_CONTEXT_CLEANUP VandrelEvtDriverContextCleanup;
EVT_WDF_DEVICE_FILE_CREATE ServiceEvtCreateFile;
EVT_WDF_FILE_CLOSE ServiceEvtCloseFile;
EVT_WDF_DEVICE_D0_ENTRY VandrelEvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT VandrelEvtDeviceD0Exit;
EVT_WDF_DEVICE_SURPRISE_REMOVAL VandrelEvtDeviceSurpriseRemoval;
EVT_WDF_OBJECT_CONTEXT_CLEANUP VandrelEvtDeviceCleanup;

NTSTATUS VandrelDeviceCreate(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit, PDEVICE_CONTEXT* Context);
NTSTATUS VandrelCreatePortInterface(PDEVICE_CONTEXT Context);
NTSTATUS VandrelQueryDeviceName(PDEVICE_CONTEXT Context);
NTSTATUS VandrelWriteSerialCommValue(PCUNICODE_STRING DeviceName, PCUNICODE_STRING PortName,
                                     WDFDEVICE Device);
ULONG VandrelReadInfRegistryValue(WDFDEVICE Device, PCWSTR ValueName);
void SetCapabilities_Pnp(WDFDEVICE Device);
NTSTATUS VandrelSetIdleSettings(WDFDEVICE Device);
