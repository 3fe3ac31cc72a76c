// The device-mode client over arbitrary answers of the device-mode driver to its two reads (the mode
// data, 0x220008, and the regulatory information, 0x22000C), read on a caller's request or on the
// driver's signal: only a successful answer as long as its record is taken, whole; any other leaves
// the stored mode data as they were and refuses the regulatory information; the client stays ready and
// reports each accepted signalled read once.
//
// Input: records of [what] [status pick] [length] [bytes...]; what bit 0 picks the read, bit 1 makes a
// mode-data read the driver's signal instead of a caller's request.
#include "devicemode/ccd_client.h"

#include "sim/peers/device_mode_peer.h"

#include <host/host.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_host_rig.h"

using fuzzcheck::Check;

namespace {

struct Reports {
    std::mutex lock;
    std::vector<CCDDeviceModeData> seen;
};

Reports& Reported()
{
    static Reports reports;
    return reports;
}

void Report(CCDDeviceModeData* data)
{
    std::lock_guard<std::mutex> guard(Reported().lock);
    Reported().seen.push_back(*data);
}

size_t ReportCount()
{
    std::lock_guard<std::mutex> guard(Reported().lock);
    return Reported().seen.size();
}

struct Rig {
    sim::peers::DeviceModePeer peer{WWAN_DEVICE_MODE_PEER_IMAGE};
    CCDDeviceModeData stored{};

    // The client goes before its driver.
    ~Rig()
    {
        CCDShutdown();
        host::ClockAdvance(0);
    }
};

Rig& TheRig()
{
    return fuzzcheck::HostRig<Rig>([] {
        auto* rig = new Rig;
        Check(rig->peer.Plug() == STATUS_SUCCESS);
        uint32_t state = 0;
        Check(CCDInitialize(nullptr, 0, nullptr, &state) == 1);
        host::ClockAdvance(0);
        Check(CCDGetState() == CCD_STATE_READY);
        Check(CCDRegisterDeviceModeCB(Report) == 1);
        host::ClockAdvance(0);
        return rig;
    });
}

// Statuses a driver may answer with; the two that make the client give up its handle are left to the
// unit tests.
NTSTATUS PickStatus(uint8_t pick)
{
    static const NTSTATUS statuses[] = {STATUS_SUCCESS,          STATUS_BUFFER_OVERFLOW,   STATUS_UNSUCCESSFUL,
                                        STATUS_INVALID_PARAMETER, STATUS_DEVICE_NOT_READY, STATUS_BUFFER_TOO_SMALL,
                                        STATUS_SUCCESS,           STATUS_SUCCESS};
    return statuses[pick % (sizeof(statuses) / sizeof(statuses[0]))];
}

template <typename Record> bool Whole(NTSTATUS status, const std::vector<UCHAR>& bytes, Record* record)
{
    if (!NT_SUCCESS(status) || bytes.size() < sizeof(Record))
        return false;
    memcpy(record, bytes.data(), sizeof(Record));
    return true;
}

void ReadMode(Rig& rig, NTSTATUS status, const std::vector<UCHAR>& bytes, bool signalled)
{
    rig.peer.AnswerWith(IOCTL_CCD_GET_DEVICE_MODE, status, bytes);
    CCDDeviceModeData answer{};
    bool taken = Whole(status, bytes, &answer);
    if (signalled) {
        size_t before = ReportCount();
        // The driver's signal: the data it holds are not what it answers with.
        rig.peer.SetModeData(CCDDeviceModeData{0xEE, 0xEE, 0xEE, 0xEE});
        host::ClockAdvance(0);
        Check(ReportCount() == before + (taken ? 1 : 0));
        if (taken) {
            std::lock_guard<std::mutex> guard(Reported().lock);
            Check(memcmp(&Reported().seen.back(), &answer, sizeof(answer)) == 0);
            Reported().seen.clear();
        }
    } else {
        CCDDeviceModeData data{};
        Check(CCDGetDeviceMode(&data) == 1);
        Check(memcmp(&data, taken ? &answer : &rig.stored, sizeof(data)) == 0);
    }
    if (taken)
        rig.stored = answer;
}

void ReadRegulatory(Rig& rig, NTSTATUS status, const std::vector<UCHAR>& bytes, uint32_t type)
{
    rig.peer.AnswerWith(IOCTL_CCD_GET_REG_MODE_INFO, status, bytes);
    CCDRegModeInfo answer{};
    bool taken = Whole(status, bytes, &answer);
    CCDRegModeInfo info = {0xA5A5A5A5, 0x5A5A5A5A};
    CCDRegModeInfo untouched = info;
    Check(CCDGetRegDeviceModeInfo(type, &info) == (taken ? 1 : -1));
    Check(memcmp(&info, taken ? &answer : &untouched, sizeof(info)) == 0);
}

} // namespace

// Each read stands alone but for the stored mode data: a few records reach every sequence a long one does.
constexpr int kRecordsPerInput = 16;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Rig& rig = TheRig();
    size_t at = 0;
    for (int record = 0; record < kRecordsPerInput && size - at >= 3; record++) {
        uint8_t what = data[at];
        NTSTATUS status = PickStatus(data[at + 1]);
        size_t length = std::min<size_t>(data[at + 2], size - at - 3);
        std::vector<UCHAR> bytes(data + at + 3, data + at + 3 + length);
        at += 3 + length;
        if (what & 1)
            ReadRegulatory(rig, status, bytes, what >> 2);
        else
            ReadMode(rig, status, bytes, (what & 2) != 0);
        Check(CCDGetState() == CCD_STATE_READY);
    }
    return 0;
}
