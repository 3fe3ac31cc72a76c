// Stands in for what prepare-hardware takes from outside a device that is no PCI function: the
// framework's default I/O target, which a test may take away, and the IPC glue's start, which answers as
// the test sets it without starting anything (the framework's target and the real start otherwise).
// Wraps: WdfDeviceGetIoTarget IpcInit
#pragma once

#include <wdf.h>

#include <optional>

namespace doubles
{

struct PrepareSteps {
    bool noIoTarget = false;
    std::optional<NTSTATUS> ipcInit;
    int ipcInits = 0;
};

// Reset by each test that uses it.
PrepareSteps& Prepare();

} // namespace doubles
