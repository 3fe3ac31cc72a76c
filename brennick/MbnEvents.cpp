/*
 * Connects the worker to mobile broadband events. Two COM sinks, one for interfaces arriving and
 * leaving and one for radio state changes, are created, stored in fields of the CStateWork
 * singleton, and advised on connection points reached through freshly created interface managers.
 * Work calls the two Register functions once, after the start event. The interface sink talks back
 * to the worker only by setting or resetting its interface-monitor event. The radio sink writes
 * the software radio state under the filter key. Arrival and removal also share g_uninstallHandled
 * with the worker's registry watch.
 */
#include "MbnEvents.h"

#include "Log.h"
#include "StateWork.h"

#include <objbase.h>

#include <new>

#include <string>

namespace
{

// Both sinks answer IUnknown and their own event interface with themselves.
template <class Sink>
HRESULT SinkQueryInterface(Sink* sink, REFIID own, REFIID riid, void** object)
{
    // A null out-pointer is rejected before anything is written; an unknown interface id sets the
    // out-pointer to null.
    if (object == nullptr)
        return E_POINTER;
    if (riid != IID_IUnknown && riid != own) {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    *object = sink;
    // The same object answers both accepted ids, and the reference taken here belongs to the
    // caller.
    sink->AddRef();
    return S_OK;
}

// The new count; at 0 the caller deletes the sink, after its line is logged.
template <class Sink>
ULONG SinkRelease(Sink* sink, std::atomic<LONG>& count, const char* releaseLine)
{
    // The count is atomic, so concurrent releases each see a distinct result and only the one that
    // reaches 0 deletes the sink.
    LONG left = --count;
    if (left == 0) {
        // Logged while the sink still exists. The line goes in as a %s argument, so a '%' in it is
        // printed as it is.
        CLog::GetInstance()->WriteLog(2, "%s", releaseLine);
        delete sink;
    }
    return static_cast<ULONG>(left);
}

// The interface's id as ANSI text (empty when it cannot be read).
std::string InterfaceIdText(IMbnInterface* item)
{
    BSTR id = nullptr;
    std::string text;
    if (item != nullptr && SUCCEEDED(item->get_InterfaceID(&id)) && id != nullptr) {
        // The first call measures the converted length, including the terminator, because the
        // input length is -1. A 10-character id gives 11: the string is sized to 11 for the second
        // call, then cut to 10 to drop the terminator.
        int size = WideCharToMultiByte(CP_THREAD_ACP, 0, id, -1, nullptr, 0, nullptr, nullptr);
        if (size > 0) {
            text.resize(static_cast<size_t>(size));
            WideCharToMultiByte(CP_THREAD_ACP, 0, id, -1, text.data(), size, nullptr, nullptr);
            text.resize(static_cast<size_t>(size) - 1);
        }
    }
    // SysFreeString accepts null, so it runs whether or not an id was read.
    SysFreeString(id);
    return text;
}

// One event interface's fields of the worker and the lines of its registration's failures.
struct SinkRegistration {
    const IID& events;
    // Bound to the worker's own fields, so the container, point and cookie that the COM calls
    // return land there directly and stay after RegisterSink returns.
    IConnectionPointContainer*& container;
    IConnectionPoint*& point;
    DWORD& cookie;
    // Each failure line is a printf format whose one argument is the failing HRESULT, shown with
    // %x.
    const char* createFailed;
    const char* containerFailed;
    const char* findFailed;
    const char* adviseFailed;
};

// Creates a manager, finds the events' connection point, stores a new sink (one reference for the
// worker) and advises it. The manager made here is released on every path; what was stored stays.
template <class Sink>
HRESULT RegisterSink(const SinkRegistration& registration, Sink*& sinkField)
{
    IMbnInterfaceManager* manager = nullptr;
    HRESULT result = CoCreateInstance(CLSID_MbnInterfaceManager, nullptr, CLSCTX_ALL, IID_IMbnInterfaceManager,
                                      reinterpret_cast<void**>(&manager));
    if (FAILED(result)) {
        CLog::GetInstance()->WriteLog(2, registration.createFailed, result);
        return result;
    }
    result = manager->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&registration.container));
    if (FAILED(result)) {
        CLog::GetInstance()->WriteLog(2, registration.containerFailed, result);
    } else if (FAILED(result = registration.container->FindConnectionPoint(registration.events, &registration.point))) {
        CLog::GetInstance()->WriteLog(2, registration.findFailed, result);
    } else if (Sink* sink = new (std::nothrow) Sink(); sink == nullptr) {
        result = E_OUTOFMEMORY; // no sink to advise: the registration fails as an advise would
        CLog::GetInstance()->WriteLog(2, registration.adviseFailed, result);
    } else {
        // This reference belongs to the worker's field; the connection point takes its own when
        // Advise succeeds.
        sink->AddRef();
        // A sink stored by an earlier registration is released before it is replaced, so a second
        // call drops the first sink's field reference.
        if (sinkField != nullptr)
            sinkField->Release();
        sinkField = sink;
        // If Advise fails, the new sink stays stored. OnStopEvent unadvises only when the cookie
        // is nonzero.
        result = registration.point->Advise(sink, &registration.cookie);
        if (FAILED(result))
            CLog::GetInstance()->WriteLog(2, registration.adviseFailed, result);
    }
    manager->Release();
    return result;
}

} // namespace

// Binds the worker's interface-manager event fields: the manager container, point, cookie and
// sink.
HRESULT RegisterMbnInterfaceMonitorEvent()
{
    CStateWork* work = CStateWork::GetInstance();
    return RegisterSink(SinkRegistration{IID_IMbnInterfaceManagerEvents, work->m_managerContainer,
                                         work->m_managerPoint, work->m_managerCookie,
                                         "CoCreateInstance IID_IMbnInterfaceManager Failed(%x)",
                                         "IConnectionPointContainer Failed(%x)",
                                         "FindConnectionPoint IID_IMbnInterfaceManagerEvents Failed(%x)",
                                         "Advise CIMbnInterfaceManagerEventsMonitor Failed(%x)"},
                        work->m_managerSink);
}

// Uses a separate set of worker fields for radio events, so either registration can fail without
// touching the other's container, point, cookie or sink.
HRESULT RegisterRadioStateCallback()
{
    CStateWork* work = CStateWork::GetInstance();
    return RegisterSink(SinkRegistration{IID_IMbnRadioEvents, work->m_radioContainer, work->m_radioPoint,
                                         work->m_radioCookie, "CoCreateInstance IID_IMbnInterfaceManager Failed(%x)\n",
                                         "query radioEventPointContainter Failed(%x)\n",
                                         "FindConnectionPoint IID_IMbnRadioEvents Failed(%x)\n",
                                         "Advise CMbnRadioEvents Failed(%x)\n"},
                        work->m_radioSink);
}

HRESULT CMbnInterfaceManagerEventsMonitor::QueryInterface(REFIID riid, void** object)
{
    return SinkQueryInterface(this, IID_IMbnInterfaceManagerEvents, riid, object);
}

ULONG CMbnInterfaceManagerEventsMonitor::AddRef()
{
    return static_cast<ULONG>(++m_refCount);
}

ULONG CMbnInterfaceManagerEventsMonitor::Release()
{
    return SinkRelease(this, m_refCount, "CMbnInterfaceManagerEventsMonitor::Release Complete");
}

// While g_uninstallHandled is 0, an arriving interface sets the worker's interface-monitor event,
// and Work then runs the radio initialisation and the filter check again. After
// OnRegChangeNotifyEvent has set the flag to 1, arrivals are only logged.
HRESULT CMbnInterfaceManagerEventsMonitor::OnInterfaceArrival(IMbnInterface* newInterface)
{
    CLog::GetInstance()->WriteLog(2, "CMbnConnectionManagerEventsMonitor::OnInterfaceArrival");
    CLog::GetInstance()->WriteLog(2, "OnInterfaceArrival:%s", InterfaceIdText(newInterface).c_str());
    if (g_uninstallHandled == 0) {
        CLog::GetInstance()->WriteLog(2, "Retry TriggerMbbInterfaceMonitorEvent");
        CStateWork::GetInstance()->TriggerMbbInterfaceMonitorEvent(1);
    }
    return S_OK;
}

HRESULT CMbnInterfaceManagerEventsMonitor::OnInterfaceRemoval(IMbnInterface* oldInterface)
{
    CLog::GetInstance()->WriteLog(2, "CMbnConnectionManagerEventsMonitor::OnInterfaceRemoval");
    std::string id = InterfaceIdText(oldInterface);
    int handled = 1;
    // Clears the uninstall flag only when it is 1; a 0 stays 0. The next arrival therefore
    // triggers the check again.
    g_uninstallHandled.compare_exchange_strong(handled, 0);
    CLog::GetInstance()->WriteLog(2, "OnInterfaceRemoval:%s", id.c_str());
    // A signal the worker has not taken yet is withdrawn.
    CStateWork::GetInstance()->TriggerMbbInterfaceMonitorEvent(0);
    return S_OK;
}

HRESULT CMbnRadioEvents::QueryInterface(REFIID riid, void** object)
{
    return SinkQueryInterface(this, IID_IMbnRadioEvents, riid, object);
}

ULONG CMbnRadioEvents::AddRef()
{
    return static_cast<ULONG>(++m_refCount);
}

ULONG CMbnRadioEvents::Release()
{
    return SinkRelease(this, m_refCount, "CMbnRadioEvents Release Complete");
}

// The hardware state is only logged; the software state is the user's wish that the filter follows.
HRESULT CMbnRadioEvents::OnRadioStateChange(IMbnRadio* radio)
{
    CLog::GetInstance()->WriteLog(2, "CMbnRadioEvents::OnRadioStateChange");
    MBN_RADIO software = MBN_RADIO_OFF;
    MBN_RADIO hardware = MBN_RADIO_OFF;
    // The software state is read first. If either read fails, the handler returns that failure and
    // writes nothing to the registry.
    HRESULT result = radio->get_SoftwareRadioState(&software);
    if (FAILED(result)) {
        CLog::GetInstance()->WriteLog(2, "get_SoftwareRadioState Failed(%x)", result);
        return result;
    }
    result = radio->get_HardwareRadioState(&hardware);
    if (FAILED(result)) {
        CLog::GetInstance()->WriteLog(2, "get_HardwareRadioState Failed(%x)", result);
        return result;
    }
    CLog::GetInstance()->WriteLog(2, "CMbnRadioEvents::software radio:%d---hardware radio:%d", software, hardware);
    // Writes the software state as a DWORD to the radio-state subkey of the filter key. An open
    // failure is logged with the first format; otherwise the second logs RegSetKeyValueA's status.
    WriteFilterSubkeyDword(kRadioStateSubkey, static_cast<DWORD>(software), "Error in RegOpenKeyEx (%d).",
                           "RegSetValueEx REG_RADIO_STATE_KEY %d");
    return result;
}

// The completion and its result argument are only logged.
HRESULT CMbnRadioEvents::OnSetSoftwareRadioStateComplete(IMbnRadio*, ULONG, HRESULT)
{
    CLog::GetInstance()->WriteLog(2, "CMbnRadioEvents::OnSetSoftwareRadioStateComplete");
    return S_OK;
}
