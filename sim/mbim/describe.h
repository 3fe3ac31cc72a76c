// One line of text per MBIM message, for the simulator's event log: the road it took, its type, service
// and CID by name, query or set, transaction id (and the one the miniport moved it to), the status of an
// answer, its route and how many fragments it came in. The bytes come from outside: every field is read
// within the bytes given, and whatever they hold the result is a line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/mbim/mbim.h"

namespace sim::mbim
{

// Where a message crossed. "Library" is the translation library behind the bridge; "miniport" stands
// for the COM-function services the miniport answers itself.
enum class Road {
    HostToModem,
    HostToLibrary,
    HostToMiniport,
    LibraryToModem,
    LibraryToHost,
    ModemToHost,
    ModemToLibrary,
    ModemToLibraryCopy,
    MiniportToHost,
};

struct Crossing {
    Road road = Road::HostToModem;
    std::optional<uint32_t> route;     // 0 modem, 1 bridge, 2 both
    std::optional<uint32_t> movedId;   // the id the message went on with, when it differs
    uint32_t fragments = 0;            // 0: what the message's own fragment header says
};

const char* RoadName(Road road);
// "COMMAND", "COMMAND_DONE", ...; "TYPE 0x..." for an unknown type.
std::string TypeName(uint32_t type);
// By name where the system knows the service, otherwise the UUID's text.
std::string ServiceName(const Uuid& service);
// By name where the service's CID is known, otherwise its number.
std::string CidName(const Uuid& service, uint32_t cid);
// The status of a COMMAND_DONE (or OPEN_DONE, CLOSE_DONE) by name, or its number.
std::string StatusName(uint32_t status);
// The error of a HOST_ERROR or FUNCTION_ERROR by name, or its number.
std::string ErrorName(uint32_t error);

// The line for one message (or the first fragment of one). A continuation fragment is described as such.
std::string Describe(View message, const Crossing& crossing);

// The AT text an AT-service or modem-event message carries (its information, as far as the bytes hold
// it); nothing for other messages.
std::optional<std::string> AtTextOf(View message);

// Whether the bytes are a continuation fragment (CurrentFragment above 0) of a fragmented type: a view
// describes a message once, at its first fragment.
bool IsContinuation(View message);

} // namespace sim::mbim
