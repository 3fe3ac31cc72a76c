// Where each MBIM control message crossing the driver goes: to the modem, to the bridge, or to both. One
// static table keyed by service UUID and CID, built at device add, decides together with the message
// type.
#pragma once

#include <wdf.h>

#include "MbbDevice.h"

#define MBIM_ROUTE_MODEM 0
#define MBIM_ROUTE_BRIDGE 1
#define MBIM_ROUTE_BOTH 2

// SubType values: on Route 1 who serves the command; on Route 2 each 1 is one copy to the bridge.
#define MBIM_SUBTYPE_BRIDGE 1
#define MBIM_SUBTYPE_COM_PERSIST 2
#define MBIM_SUBTYPE_COM_PLUG 3
#define MBIM_SUBTYPE_NONE 10

#define CID_TABLE_SERVICE_COUNT 8
#define CID_TABLE_ROW_COUNT 31
#define CID_TABLE_END_ROW 0xFFFF

// The classifiers read the service UUID and CID at offsets 20 and 36 of a message.
#define MBIM_ROUTE_MIN_COMMAND_SIZE 40

// Tag of the table's memory.
#define CID_TABLE_TAG 0x6C625463u // 'cTbl'

typedef struct _CID_TABLE_ROW {
    ULONG Cid;
    ULONG Route;
    ULONG SubType;
    ULONG SubType2;
} CID_TABLE_ROW;

// One service: its UUID in GUID memory layout and its rows, ended by a row whose Cid is 0xFFFF.
typedef struct _CID_TABLE_ENTRY {
    GUID ServiceId;
    CID_TABLE_ROW Rows[CID_TABLE_ROW_COUNT];
} CID_TABLE_ENTRY;

typedef struct _CID_TABLE {
    CID_TABLE_ENTRY Services[CID_TABLE_SERVICE_COUNT];
} CID_TABLE;

typedef struct _MBB_DEVICE_PARSER_CONTEXT {
    ULONG ServiceCount;
    CID_TABLE* Table;
} MBB_DEVICE_PARSER_CONTEXT, *PMBB_DEVICE_PARSER_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(MBB_DEVICE_PARSER_CONTEXT, GetMbbDeviceParserContext);

typedef struct _MBIM_ROUTE_INFO {
    ULONG Route;
    ULONG SubType;
    ULONG SubType2;
} MBIM_ROUTE_INFO, *PMBIM_ROUTE_INFO;

// What a message that matches nothing gets: the modem and nobody else.
inline constexpr MBIM_ROUTE_INFO MBIM_ROUTE_DEFAULT = {MBIM_ROUTE_MODEM, MBIM_SUBTYPE_NONE, MBIM_SUBTYPE_NONE};

EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback_Parser;

// A service UUID as messages carry it (big-endian fields) in GUID memory layout, as the table holds it.
GUID MbimWireUuidToGuid(const UCHAR* Wire);

// The lookups read the current device's table; a device without one routes everything to the modem.
MBIM_ROUTE_INFO FindGUID(const GUID* ServiceId, ULONG Cid, ULONG Length);
MBIM_ROUTE_INFO FindCID(ULONG ServiceIndex, ULONG Cid);

// The classifiers take the message's size: a message too short for the fields its type is routed by
// gets the default route.
void MbimParseReq(const void* Message, ULONG Size, PMBIM_ROUTE_INFO Route, PMBB_DEVICE_CONTEXT Context);
void MbimParseRsp(const void* Message, ULONG Size, PMBIM_ROUTE_INFO Route);
