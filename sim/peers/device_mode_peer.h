// The platform's device-mode driver, as a peer for tests of the device-mode client: a small framework
// driver image (DeviceModePeer, built from sim/peers/device_mode_peer/) that the PnP manager loads on a
// simulated platform device of hardware id DEVICE_MODE_PEER_HARDWARE_ID.
//
// What the peer does:
// - Registers the interface GUID_DEVINTERFACE_DEVICE_MODE without a reference string (enabled while the
//   device is started) and accepts every create.
// - Device control, METHOD_BUFFERED codes of device type 0x22; a buffer shorter than its record gives
//   STATUS_INVALID_PARAMETER, another code STATUS_INVALID_DEVICE_REQUEST:
//   IOCTL_CCD_SET_REGULATORY_MODE records its u32; IOCTL_CCD_GET_DEVICE_MODE returns the 16-byte mode
//   data; IOCTL_CCD_GET_REG_MODE_INFO returns {1, 3} for any type; IOCTL_CCD_REGISTER_EVENT takes the
//   8-byte handle of an event of the calling process, resolved on the caller's thread
//   (EvtIoInCallerContext); the event (an older one dropped) is signalled at every mode change and
//   dropped at the registering file's cleanup and at removal; a handle that does not resolve fails
//   the request with the status of the lookup.
// - Any code can be scripted to fail with a status (DeviceModePeer::FailCode), and the two reads to
//   answer with any bytes and status instead of their records (DeviceModePeer::AnswerWith).
//
// A test plugs it like this:
//   sim::peers::DeviceModePeer peer(WWAN_DEVICE_MODE_PEER_IMAGE); // installs the driver
//   ASSERT_EQ(STATUS_SUCCESS, peer.Plug());                         // the interface arrives
//   peer.SetModeData({2, 0, 0, 0x105});                             // stored, the event signalled
//   peer.Unplug();                                                   // or let the destructor remove it
#pragma once

#include <ntdef.h>

#include "ccd_driver.h"

#define DEVICE_MODE_PEER_SERVICE u"DeviceModePeer"
#define DEVICE_MODE_PEER_HARDWARE_ID u"ACPI\\VDMP0001"
#define DEVICE_MODE_PEER_INDEX_VALUE u"PeerIndex"
#define DEVICE_MODE_PEER_INSTANCES 4

#ifndef DEVICE_MODE_PEER_DRIVER

#include <memory>
#include <string>
#include <vector>

namespace sim::peers
{

class DeviceModePeer
{
  public:
    // Installs the driver image at `image` for the hardware id; `index` (below
    // DEVICE_MODE_PEER_INSTANCES) names this instance, so that two can be plugged at once. The device's
    // instance id is <hardware id>\<index>, or <hardware id>\<name> when a name is given (a long one
    // makes an interface path longer than clients expect).
    explicit DeviceModePeer(const char* image, unsigned index = 0, std::u16string name = {});
    // Removes the device when it is still present.
    ~DeviceModePeer();
    DeviceModePeer(const DeviceModePeer&) = delete;
    DeviceModePeer& operator=(const DeviceModePeer&) = delete;

    NTSTATUS Plug();
    NTSTATUS Unplug();
    std::u16string Instance() const;

    // The mode data the peer returns from now on; its registered event (if any) is signalled.
    void SetModeData(const CCDDeviceModeData& data);
    // Requests of `code` fail with `status` from now on (STATUS_SUCCESS: they are served again).
    void FailCode(ULONG code, NTSTATUS status);
    // IOCTL_CCD_GET_DEVICE_MODE or IOCTL_CCD_GET_REG_MODE_INFO answer with `bytes` (cut to the output
    // buffer, which is the Information) and `status` from now on, whatever the record.
    void AnswerWith(ULONG code, NTSTATUS status, std::vector<UCHAR> bytes);
    // The regulatory modes the peer accepted, in order.
    std::vector<uint32_t> RegulatoryModes() const;
    // Whether an event is registered now.
    bool HasEvent() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace sim::peers

#endif
