// The setup API over the PnP manager's devices: device information sets built from a class or from
// instance ids, the devices' hardware and compatible ids, and the class installer's property change
// (enable, disable, restart). Only the local machine exists.
#pragma once

#include <windef.h>
#include <cfgmgr32.h>
#include <winreg.h>

typedef PVOID HDEVINFO;
typedef struct HWND__* HWND;
typedef GUID* LPGUID;
typedef UINT DI_FUNCTION;

#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_DEVICEINTERFACE 0x00000010

#define DIF_PROPERTYCHANGE 0x00000012

#define DICS_ENABLE 0x00000001
#define DICS_DISABLE 0x00000002
#define DICS_PROPCHANGE 0x00000003
#define DICS_FLAG_GLOBAL 0x00000001
#define DICS_FLAG_CONFIGSPECIFIC 0x00000002

#define DI_NEEDRESTART 0x00000080
#define DI_NEEDREBOOT 0x00000100

#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_COMPATIBLEIDS 0x00000002

#define ERROR_CLASS_MISMATCH 0xE0000201L
#define ERROR_NOT_DISABLEABLE 0xE0000231L
#define ERROR_INVALID_USER_BUFFER 1784L

typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

#define SP_MAX_MACHINENAME_LENGTH (MAX_PATH + 3)

typedef struct _SP_DEVINFO_LIST_DETAIL_DATA_A {
    DWORD cbSize;
    GUID ClassGuid;
    HANDLE RemoteMachineHandle;
    CHAR RemoteMachineName[SP_MAX_MACHINENAME_LENGTH];
} SP_DEVINFO_LIST_DETAIL_DATA_A, *PSP_DEVINFO_LIST_DETAIL_DATA_A;

typedef struct _SP_CLASSINSTALL_HEADER {
    DWORD cbSize;
    DI_FUNCTION InstallFunction;
} SP_CLASSINSTALL_HEADER, *PSP_CLASSINSTALL_HEADER;

typedef struct _SP_PROPCHANGE_PARAMS {
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    DWORD StateChange;
    DWORD Scope;
    DWORD HwProfile;
} SP_PROPCHANGE_PARAMS, *PSP_PROPCHANGE_PARAMS;

typedef struct _SP_DEVINSTALL_PARAMS_A {
    DWORD cbSize;
    DWORD Flags;
    DWORD FlagsEx;
    HWND hwndParent;
    PVOID InstallMsgHandler;
    PVOID InstallMsgHandlerContext;
    PVOID FileQueue;
    ULONG_PTR ClassInstallReserved;
    DWORD Reserved;
    CHAR DriverPath[MAX_PATH];
} SP_DEVINSTALL_PARAMS_A, *PSP_DEVINSTALL_PARAMS_A;

extern "C" {

// A set of the class's devices (or of every class with DIGCF_ALLCLASSES); the enumerator must be null.
// Every device on the bus is present. INVALID_HANDLE_VALUE on failure.
HDEVINFO SetupDiGetClassDevsExA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags,
                                HDEVINFO DeviceInfoSet, PCSTR MachineName, PVOID Reserved);
HDEVINFO SetupDiCreateDeviceInfoListExA(const GUID* ClassGuid, HWND hwndParent, PCSTR MachineName, PVOID Reserved);
// Adds the device to the set (once); ERROR_NO_SUCH_DEVINST for an instance not on the bus.
BOOL SetupDiOpenDeviceInfoA(HDEVINFO DeviceInfoSet, PCSTR DeviceInstanceId, HWND hwndParent, DWORD OpenFlags,
                            PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiGetDeviceInfoListDetailA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_LIST_DETAIL_DATA_A DeviceInfoSetDetailData);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
// TRUE with *RequiredSize 0 for an unknown class name.
BOOL SetupDiClassGuidsFromNameExA(PCSTR ClassName, LPGUID ClassGuidList, DWORD ClassGuidListSize,
                                  PDWORD RequiredSize, PCSTR MachineName, PVOID Reserved);
// A property of the device's instance key (the SPDRP_* below), lists as REG_MULTI_SZ; ERROR_INVALID_DATA
// when the device has none, ERROR_INVALID_REG_PROPERTY for a property this host does not keep.
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       PDWORD PropertyRegDataType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                       PDWORD RequiredSize);
// Only SP_PROPCHANGE_PARAMS for DIF_PROPERTYCHANGE, per device.
BOOL SetupDiSetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   PSP_CLASSINSTALL_HEADER ClassInstallParams, DWORD ClassInstallParamsSize);
// DIF_PROPERTYCHANGE with the device's parameters: the state change through the PnP manager.
BOOL SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData);
BOOL SetupDiGetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                    PSP_DEVINSTALL_PARAMS_A DeviceInstallParams);

} // extern "C"

// Setup classes and device properties. The machine's classes are a fixed table; a device's properties
// live in its instance key (the driver's own in its driver key, "Driver"), as the PnP manager wrote them.
#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_SERVICE 0x00000004
#define SPDRP_CLASS 0x00000007
#define SPDRP_CLASSGUID 0x00000008
#define SPDRP_DRIVER 0x00000009
#define SPDRP_MFG 0x0000000B
#define SPDRP_FRIENDLYNAME 0x0000000C
#define SPDRP_UPPERFILTERS 0x00000011
#define SPDRP_LOWERFILTERS 0x00000012

#define MAX_CLASS_NAME_LEN 32
#define DIOCR_INSTALLER 0x00000001

#define ERROR_INVALID_CLASS 0xE0000206L
#define ERROR_INVALID_REG_PROPERTY 0xE0000209L

extern "C" {

// Every class of the machine's table (Flags 0; DIBCI_NOINSTALLCLASS and DIBCI_NODISPLAYCLASS keep them all).
BOOL SetupDiBuildClassInfoListExA(DWORD Flags, LPGUID ClassGuidList, DWORD ClassGuidListSize, PDWORD RequiredSize,
                                  PCSTR MachineName, PVOID Reserved);
// ERROR_INVALID_CLASS for a GUID not in the table; ERROR_INSUFFICIENT_BUFFER with *RequiredSize (terminator
// included) when the text does not fit.
BOOL SetupDiClassNameFromGuidExA(const GUID* ClassGuid, PSTR ClassName, DWORD ClassNameSize, PDWORD RequiredSize,
                                 PCSTR MachineName, PVOID Reserved);
BOOL SetupDiGetClassDescriptionExA(const GUID* ClassGuid, PSTR ClassDescription, DWORD ClassDescriptionSize,
                                   PDWORD RequiredSize, PCSTR MachineName, PVOID Reserved);
// The class's installer key (...\Control\Class\{guid}); INVALID_HANDLE_VALUE on failure (ERROR_INVALID_CLASS
// when the class has no key).
HKEY SetupDiOpenClassRegKeyExA(const GUID* ClassGuid, REGSAM samDesired, DWORD Flags, PCSTR MachineName,
                               PVOID Reserved);
// The writable properties: device description, friendly name, hardware and compatible ids, upper and lower
// filters. A null buffer or a size of 0 deletes the value; a list must end in its double terminator.
BOOL SetupDiSetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                       const BYTE* PropertyBuffer, DWORD PropertyBufferSize);

} // extern "C"

// Driver nodes, driver files, device creation and the driver store. A driver node comes from a models
// line of an INF; the store's INFs are the published "oem<N>.inf" under the Windows directory's INF folder.
#define LINE_LEN 256

#define DIF_REMOVE 0x00000005
#define DIF_INSTALLDEVICEFILES 0x00000015
#define DIF_REGISTERDEVICE 0x00000019

#define SPDIT_CLASSDRIVER 0x00000001
#define SPDIT_COMPATDRIVER 0x00000002

#define DI_NOVCP 0x00000008
#define DI_ENUMSINGLEINF 0x00010000
#define DI_FLAGSEX_INSTALLEDDRIVER 0x04000000

#define DICD_GENERATE_ID 0x00000001
#define DIREG_DRV 0x00000002

#define DNF_INSTALLEDDRIVER 0x00040000

#define SPOST_PATH 1
#define SUOI_FORCEDELETE 0x00000001
#define SPQ_SCAN_USE_CALLBACK 0x00000001
#define SPFILENOTIFY_QUEUESCAN 0x00000008
#define INFINFO_INF_NAME_IS_ABSOLUTE 2

#define ERROR_EXPECTED_SECTION_NAME 0xE0000000L
#define ERROR_BAD_SECTION_NAME_LINE 0xE0000001L
#define ERROR_SECTION_NAME_TOO_LONG 0xE0000002L
#define ERROR_GENERAL_SYNTAX 0xE0000003L
#define ERROR_SECTION_NOT_FOUND 0xE0000101L
#define ERROR_LINE_NOT_FOUND 0xE0000102L
#define ERROR_NO_DRIVER_SELECTED 0xE0000203L
#define ERROR_KEY_DOES_NOT_EXIST 0xE0000204L
#define ERROR_INVALID_DEVINST_NAME 0xE0000205L
#define ERROR_DEVINST_ALREADY_EXISTS 0xE0000207L
#define ERROR_NO_COMPAT_DRIVERS 0xE0000228L
#define ERROR_NO_CATALOG_FOR_OEM_INF 0xE000022FL
#define ERROR_CANT_REMOVE_DEVINST 0xE0000232L
#define ERROR_NOT_AN_INSTALLED_OEM_INF 0xE000023CL
#define ERROR_INF_IN_USE_BY_DEVICES 0xE000023DL

typedef PVOID HSPFILEQ;
typedef UINT(CALLBACK* PSP_FILE_CALLBACK_A)(PVOID Context, UINT Notification, UINT_PTR Param1, UINT_PTR Param2);

typedef struct _SP_DRVINFO_DATA_A {
    DWORD cbSize;
    DWORD DriverType;
    ULONG_PTR Reserved;
    CHAR Description[LINE_LEN];
    CHAR MfgName[LINE_LEN];
    CHAR ProviderName[LINE_LEN];
    FILETIME DriverDate;
    DWORDLONG DriverVersion;
} SP_DRVINFO_DATA_A, *PSP_DRVINFO_DATA_A;

// HardwareID holds the node's hardware id and then its compatible ids, each terminated, the list ended by
// an empty string; CompatIDsOffset and CompatIDsLength locate the compatible ids in it.
typedef struct _SP_DRVINFO_DETAIL_DATA_A {
    DWORD cbSize; // of the fixed part, up to and including HardwareID's first character
    FILETIME InfDate;
    DWORD CompatIDsOffset;
    DWORD CompatIDsLength;
    ULONG_PTR Reserved;
    CHAR SectionName[LINE_LEN];
    CHAR InfFileName[MAX_PATH];
    CHAR DrvDescription[LINE_LEN];
    CHAR HardwareID[1];
} SP_DRVINFO_DETAIL_DATA_A, *PSP_DRVINFO_DETAIL_DATA_A;

typedef struct _SP_DRVINSTALL_PARAMS {
    DWORD cbSize;
    DWORD Rank;
    DWORD Flags;
    DWORD_PTR PrivateData;
    DWORD Reserved;
} SP_DRVINSTALL_PARAMS, *PSP_DRVINSTALL_PARAMS;

typedef struct _SP_INF_INFORMATION {
    DWORD InfStyle;
    DWORD InfCount;
    BYTE VersionData[1];
} SP_INF_INFORMATION, *PSP_INF_INFORMATION;

typedef struct _SP_INF_SIGNER_INFO_A {
    DWORD cbSize;
    CHAR CatalogFile[MAX_PATH];
    CHAR DigitalSigner[MAX_PATH];
    CHAR DigitalSignerVersion[MAX_PATH];
} SP_INF_SIGNER_INFO_A, *PSP_INF_SIGNER_INFO_A;

extern "C" {

// ERROR_SECTION_NOT_FOUND / ERROR_LINE_NOT_FOUND when the INF names no class; the INF reader's errors for
// bad text (platform/win32/inf.cpp).
BOOL SetupDiGetINFClassA(PCSTR InfName, LPGUID ClassGuid, PSTR ClassName, DWORD ClassNameSize, PDWORD RequiredSize);
// A new member, not yet a device: DIF_REGISTERDEVICE makes it one. With DICD_GENERATE_ID the name is a class
// name and the instance id becomes "ROOT\<NAME>\<NNNN>", the first number free; otherwise the name is the
// whole instance id (ERROR_DEVINST_ALREADY_EXISTS when it is taken).
BOOL SetupDiCreateDeviceInfoA(HDEVINFO DeviceInfoSet, PCSTR DeviceName, const GUID* ClassGuid, PCSTR DeviceDescription,
                              HWND hwndParent, DWORD CreationFlags, PSP_DEVINFO_DATA DeviceInfoData);
// Keeps Flags, FlagsEx, FileQueue and DriverPath of the device's install parameters.
BOOL SetupDiSetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                    PSP_DEVINSTALL_PARAMS_A DeviceInstallParams);
// The device's driver list from INF files: SPDIT_COMPATDRIVER every model whose ids match one of the
// device's, ranked; SPDIT_CLASSDRIVER every model of the device's class (with DI_FLAGSEX_INSTALLEDDRIVER
// only the driver the device is bound to). The INFs are the driver store's, or the one in DriverPath with
// DI_ENUMSINGLEINF. Only per-device lists are kept (a null device gives ERROR_INVALID_PARAMETER).
BOOL SetupDiBuildDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType);
BOOL SetupDiEnumDriverInfoA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType,
                            DWORD MemberIndex, PSP_DRVINFO_DATA_A DriverInfoData);
BOOL SetupDiGetDriverInfoDetailA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 PSP_DRVINFO_DATA_A DriverInfoData, PSP_DRVINFO_DETAIL_DATA_A DriverInfoDetailData,
                                 DWORD DriverInfoDetailDataSize, PDWORD RequiredSize);
BOOL SetupDiGetDriverInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                    PSP_DRVINFO_DATA_A DriverInfoData, PSP_DRVINSTALL_PARAMS DriverInstallParams);
BOOL SetupDiSetSelectedDriverA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                               PSP_DRVINFO_DATA_A DriverInfoData);
BOOL SetupDiDestroyDriverInfoList(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD DriverType);
// DIREG_DRV only: the device's driver key (ERROR_KEY_DOES_NOT_EXIST when it has none).
HKEY SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope, DWORD HwProfile,
                          DWORD KeyType, REGSAM samDesired);

// A file queue that DIF_INSTALLDEVICEFILES fills (with DI_NOVCP) from the selected driver's CopyFiles;
// nothing is ever copied. INVALID_HANDLE_VALUE on failure.
HSPFILEQ SetupOpenFileQueue(void);
BOOL SetupCloseFileQueue(HSPFILEQ QueueHandle);
// SPQ_SCAN_USE_CALLBACK only: SPFILENOTIFY_QUEUESCAN with each target path in Param1; a callback's
// non-zero answer ends the scan with FALSE and that answer as the last error.
BOOL SetupScanFileQueueA(HSPFILEQ FileQueue, DWORD Flags, HWND Window, PSP_FILE_CALLBACK_A CallbackRoutine,
                         PVOID CallbackContext, PDWORD Result);

// Publishes the INF into the driver store (see host/driver_store.h); the same INF published again keeps
// its name. Only SPOST_PATH with no options and no source media path.
BOOL SetupCopyOEMInfA(PCSTR SourceInfFileName, PCSTR OEMSourceMediaLocation, DWORD OEMSourceMediaType,
                      DWORD CopyStyle, PSTR DestinationInfFileName, DWORD DestinationInfFileNameSize,
                      PDWORD RequiredSize, PSTR* DestinationInfFileNameComponent);
// `InfFileName` is a published name ("oem3.inf"): ERROR_NOT_AN_INSTALLED_OEM_INF when the store has no
// such INF, ERROR_INF_IN_USE_BY_DEVICES when a device is bound to it and SUOI_FORCEDELETE is not given.
BOOL SetupUninstallOEMInfA(PCSTR InfFileName, DWORD Flags, PVOID Reserved);
// One INF by its absolute path (INFINFO_INF_NAME_IS_ABSOLUTE): its [Version] section for
// SetupQueryInfVersionInformationA.
BOOL SetupGetInfInformationA(LPCVOID InfSpec, DWORD SearchControl, PSP_INF_INFORMATION ReturnBuffer,
                             DWORD ReturnBufferSize, PDWORD RequiredSize);
// A value of the [Version] section (the whole line's fields joined by ","), ERROR_INVALID_DATA when absent.
BOOL SetupQueryInfVersionInformationA(PSP_INF_INFORMATION InfInformation, UINT InfIndex, PCSTR Key,
                                      PSTR ReturnBuffer, DWORD ReturnBufferSize, PDWORD RequiredSize);
// The signer the driver store recorded for a published INF; ERROR_NO_CATALOG_FOR_OEM_INF for any other.
BOOL SetupVerifyInfFileA(PCSTR InfName, PVOID AltPlatformInfo, PSP_INF_SIGNER_INFO_A InfSignerInfo);
// Returns the previous mode.
BOOL SetupSetNonInteractiveMode(BOOL NonInteractiveFlag);

} // extern "C"
