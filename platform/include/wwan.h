// Mobile-broadband records as the NDIS records of ndiswwan.h carry them, and the WWAN status values.
// One layout for every party: the filter, the miniport edge and the operating system's side.
#pragma once

#include <ntdef.h>

// WWAN status values and mobile-broadband records, laid out with 4-byte packing so that every
// party sharing them sees the same field offsets. A status is a ULONG: zero is success, and every
// failure shares the 0xC004 upper half and differs only in its low word. Several records are fixed
// headers for variable data. A size or length field says how many bytes follow the record, and the
// reader finds that data just past the struct. The layout itself is the contract, so adding,
// moving or resizing a field changes every party's view.
typedef ULONG WWAN_STATUS;
#define WWAN_STATUS_SUCCESS ((WWAN_STATUS)0x00000000L)
#define WWAN_STATUS_BUSY ((WWAN_STATUS)0xC0040002L)
#define WWAN_STATUS_FAILURE ((WWAN_STATUS)0xC0040003L)
#define WWAN_STATUS_SIM_NOT_INSERTED ((WWAN_STATUS)0xC0040004L)
#define WWAN_STATUS_BAD_SIM ((WWAN_STATUS)0xC0040005L)
#define WWAN_STATUS_PIN_REQUIRED ((WWAN_STATUS)0xC0040006L)
#define WWAN_STATUS_PIN_DISABLED ((WWAN_STATUS)0xC0040007L)
#define WWAN_STATUS_NOT_REGISTERED ((WWAN_STATUS)0xC0040008L)
#define WWAN_STATUS_PROVIDERS_NOT_FOUND ((WWAN_STATUS)0xC0040009L)
#define WWAN_STATUS_NO_DEVICE_SUPPORT ((WWAN_STATUS)0xC004000AL)
#define WWAN_STATUS_PROVIDER_NOT_VISIBLE ((WWAN_STATUS)0xC004000BL)
#define WWAN_STATUS_DATA_CLASS_NOT_AVAILABLE ((WWAN_STATUS)0xC004000CL)
#define WWAN_STATUS_PACKET_SVC_DETACHED ((WWAN_STATUS)0xC004000DL)
#define WWAN_STATUS_MAX_ACTIVATED_CONTEXTS ((WWAN_STATUS)0xC004000EL)
#define WWAN_STATUS_NOT_INITIALIZED ((WWAN_STATUS)0xC004000FL)
#define WWAN_STATUS_VOICE_CALL_IN_PROGRESS ((WWAN_STATUS)0xC0040010L)
#define WWAN_STATUS_CONTEXT_NOT_ACTIVATED ((WWAN_STATUS)0xC0040011L)
#define WWAN_STATUS_SERVICE_NOT_ACTIVATED ((WWAN_STATUS)0xC0040012L)
#define WWAN_STATUS_INVALID_ACCESS_STRING ((WWAN_STATUS)0xC0040013L)
#define WWAN_STATUS_INVALID_USER_NAME_PWD ((WWAN_STATUS)0xC0040014L)
#define WWAN_STATUS_RADIO_POWER_OFF ((WWAN_STATUS)0xC0040015L)
#define WWAN_STATUS_INVALID_PARAMETERS ((WWAN_STATUS)0xC0040016L)

typedef enum _WWAN_RADIO { WwanRadioOff = 0, WwanRadioOn = 1 } WWAN_RADIO;

#pragma pack(push, 4)

// Precedes a list: ElementCount elements of the kind ElementType names follow the header in the
// same buffer, as the slot map below uses it.
typedef struct _WWAN_LIST_HEADER {
    ULONG ElementType;
    ULONG ElementCount;
} WWAN_LIST_HEADER;

typedef struct _WWAN_RADIO_STATE {
    WWAN_RADIO HwRadioState;
    WWAN_RADIO SwRadioState;
} WWAN_RADIO_STATE;

// The response and event records below share this shape: a service GUID, an id within that
// service, and the count of payload bytes that follow the record.
typedef struct _WWAN_DEVICE_SERVICE_COMMAND {
    GUID DeviceServiceGuid;
    ULONG CommandID;
    ULONG uDataSize; // this many bytes follow the record
} WWAN_DEVICE_SERVICE_COMMAND;

typedef struct _WWAN_DEVICE_SERVICE_RESPONSE {
    GUID DeviceServiceGuid;
    ULONG ResponseID;
    ULONG uDataSize;
} WWAN_DEVICE_SERVICE_RESPONSE;

typedef struct _WWAN_DEVICE_SERVICE_EVENT {
    GUID DeviceServiceGuid;
    ULONG EventID;
    ULONG uDataSize;
} WWAN_DEVICE_SERVICE_EVENT;

#define WWAN_ACCESSSTRING_LEN 101
#define WWAN_USERNAME_LEN 256
#define WWAN_PASSWORD_LEN 256

// AccessString's 101 WCHARs (202 bytes) end at offset 210, UserName ends at 722 and Password at
// 1234. Two padding bytes then put Compression at 1236, so the odd length shifts every later
// field.
typedef struct _WWAN_SET_CONTEXT_STATE {
    ULONG ConnectionId;
    ULONG ActivationCommand;
    WCHAR AccessString[WWAN_ACCESSSTRING_LEN];
    WCHAR UserName[WWAN_USERNAME_LEN];
    WCHAR Password[WWAN_PASSWORD_LEN];
    ULONG Compression;
    ULONG AuthType;
    ULONG IPType;
} WWAN_SET_CONTEXT_STATE;

typedef struct _WWAN_CONTEXT_STATE {
    ULONG ConnectionId;
    ULONG ActivationState;
    ULONG VoiceCallState;
    ULONG IPType;
    GUID ContextType;
    ULONG uNwError;
} WWAN_CONTEXT_STATE;

#define WWAN_UICC_APP_ID_MAX_LEN 32

typedef struct _WWAN_SET_UICC_OPEN_CHANNEL {
    ULONG AppIdLength;
    UCHAR AppId[WWAN_UICC_APP_ID_MAX_LEN];
    ULONG SelectP2Arg;
    ULONG ChannelGroup;
} WWAN_SET_UICC_OPEN_CHANNEL;

typedef struct _WWAN_SET_UICC_CLOSE_CHANNEL {
    ULONG Channel;
    ULONG ChannelGroup;
    ULONG SelectP2Arg;
} WWAN_SET_UICC_CLOSE_CHANNEL;

#define WWAN_UICC_APDU_MAX_LEN 261

// The sizeof is 284: 20 bytes of ULONGs, 261 command bytes, and 3 bytes of tail padding from the
// 4-byte packing.
typedef struct _WWAN_SET_UICC_APDU {
    ULONG Channel;
    ULONG SecureMessaging;
    ULONG ClassByteType;
    ULONG CommandSize;
    ULONG Reserved;
    UCHAR Command[WWAN_UICC_APDU_MAX_LEN];
} WWAN_SET_UICC_APDU;

typedef struct _WWAN_DEVICE_SLOT_MAPPING_INFO {
    WWAN_LIST_HEADER SlotMapListHeader; // ElementType 14 (WwanStructDeviceSlotMap): ULONG slot per executor
} WWAN_DEVICE_SLOT_MAPPING_INFO;

typedef enum _WWAN_READY_STATE { WwanReadyStateOff = 0, WwanReadyStateInitialized = 1 } WWAN_READY_STATE;

#define WWAN_SUBSCRIBERID_LEN 16

// The ready state's leading fields; the ICC id, the short-message size and the telephone-number list
// follow (nothing here reads them).
typedef struct _WWAN_READY_INFO {
    ULONG ReadyState;
    ULONG EmergencyMode;
    WCHAR SubscriberId[WWAN_SUBSCRIBERID_LEN];
} WWAN_READY_INFO;

// Two padding bytes follow Status, so Channel sits at offset 4 and ResponseLength at 8. The
// response starts at offset 12, the struct's size.
typedef struct _WWAN_UICC_OPEN_CHANNEL_INFO {
    UCHAR Status[2];
    ULONG Channel;
    ULONG ResponseLength; // the select response follows
} WWAN_UICC_OPEN_CHANNEL_INFO;

// Sw1 and Sw2 take bytes 0 and 1, and ResponseLength is padded to offset 4. The response bytes
// start at offset 8.
typedef struct _WWAN_UICC_APDU_INFO {
    UCHAR Sw1;
    UCHAR Sw2;
    ULONG ResponseLength; // the response bytes follow
} WWAN_UICC_APDU_INFO;

#pragma pack(pop)
