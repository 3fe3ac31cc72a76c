// The modem driver's side of the bridge wire, for tests: what a driver above the bridge sends down its
// default I/O target (framed writes, power notices, held pulls) and what comes back.
#pragma once

#include <wdf.h>
#include <wwan_bridge.h>

#include <cstring>
#include <vector>

namespace bridgetop
{

using Bytes = std::vector<UCHAR>;

constexpr LONGLONG kMs = 10000;
constexpr ULONG kPullSize = 0x8000;

// A header {route, subType, Length}, the message and 8 zero bytes: what the driver writes down.
inline Bytes Framed(ULONG route, const Bytes& message, ULONG subType = 1)
{
    Bytes input(sizeof(TransportMessageHeader) + message.size() + TRANSPORT_MESSAGE_TRAILER, 0);
    TransportMessageHeader header = {route, subType, ULONG(message.size()), 0};
    std::memcpy(input.data(), &header, sizeof(header));
    if (!message.empty())
        std::memcpy(input.data() + sizeof(header), message.data(), message.size());
    return input;
}

// A write or notice sent synchronously (a second at most): its status.
inline NTSTATUS Write(WDFIOTARGET target, ULONG code, const Bytes& input)
{
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_TIMEOUT);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, -1000 * kMs);
    WDF_MEMORY_DESCRIPTOR in;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&in, const_cast<UCHAR*>(input.data()), ULONG(input.size()));
    return WdfIoTargetSendIoctlSynchronously(target, nullptr, code, input.empty() ? nullptr : &in, nullptr, &options,
                                             nullptr);
}

// A pull sent without waiting; its completion is recorded (`completions` counts them).
struct Pull {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    Bytes output;
    WDFMEMORY memory = nullptr;
    WDFREQUEST request = nullptr;
    int completions = 0;
};

// Any other held code can be sent the same way.
inline bool SendPull(WDFIOTARGET target, Pull* pull, ULONG size = kPullSize, ULONG code = IOCTL_IHV_READ_MESSAGE)
{
    WDFREQUEST request;
    if (!NT_SUCCESS(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target, &request)))
        return false;
    PVOID buffer;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = request;
    // A size of 0 sends the pull without an output buffer.
    if ((size != 0 && !NT_SUCCESS(WdfMemoryCreate(&attributes, NonPagedPoolNx, 0x6C6C7570u, size,
                                                  &pull->memory, &buffer))) ||
        !NT_SUCCESS(
            WdfIoTargetFormatRequestForIoctl(target, request, code, nullptr, nullptr, pull->memory, nullptr)))
        return false;
    pull->request = request;
    WdfRequestSetCompletionRoutine(
        request,
        [](WDFREQUEST done, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context) {
            auto* p = static_cast<Pull*>(context);
            p->information = params->IoStatus.Information;
            size_t length = 0;
            auto* bytes = p->memory != nullptr
                              ? static_cast<const UCHAR*>(WdfMemoryGetBuffer(p->memory, &length))
                              : nullptr;
            p->output.assign(bytes, bytes + (p->information <= length ? p->information : 0));
            p->completions++;
            p->request = nullptr;
            __atomic_store_n(&p->status, params->IoStatus.Status, __ATOMIC_RELEASE);
            WdfObjectDelete(done);
        },
        pull);
    return WdfRequestSend(request, target, WDF_NO_SEND_OPTIONS);
}

// Host time passes until the pull completed (at most a second).
inline bool Completed(const Pull& pull)
{
    for (int i = 0; i < 1000 && __atomic_load_n(&pull.status, __ATOMIC_ACQUIRE) == STATUS_PENDING; i++) {
        LARGE_INTEGER step;
        step.QuadPart = -kMs;
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    return __atomic_load_n(&pull.status, __ATOMIC_ACQUIRE) != STATUS_PENDING;
}

} // namespace bridgetop
