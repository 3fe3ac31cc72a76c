// The framework's device-map key, value removal, text values read into a caller's buffer and the
// allocated property query, on a plain framework device.
#include <gtest/gtest.h>

#include <host/registry.h>

#include "plain_device.h"

#include <string>

namespace
{

// Each test adds a plain device for its own instance, and TearDown removes it again.
class WdfRegistry : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        device_ = plaindevice::Add(u"RegistryTest", u"TEST\\REGISTRY", u"TEST\\REGISTRY\\0");
        ASSERT_NE(nullptr, device_);
    }
    void TearDown() override { EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(u"TEST\\REGISTRY\\0")); }

    WDFDEVICE device_ = nullptr;
};

TEST_F(WdfRegistry, TheDeviceMapKeyIsCreatedAndItsValuesWrittenAndRemoved)
{
    // Opened under HARDWARE\DEVICEMAP, as path below shows.
    UNICODE_STRING keyName = RTL_CONSTANT_STRING(u"SERIALTEST");
    WDFKEY key;
    ASSERT_EQ(STATUS_SUCCESS,
              WdfDeviceOpenDevicemapKey(device_, &keyName, KEY_SET_VALUE, WDF_NO_OBJECT_ATTRIBUTES, &key));
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\00000007");
    UNICODE_STRING data = RTL_CONSTANT_STRING(u"COM7");
    EXPECT_EQ(STATUS_SUCCESS, WdfRegistryAssignUnicodeString(key, &name, &data));
    // The host registry is read directly, so the check does not depend on the framework's own
    // query.
    const std::u16string path = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALTEST";
    EXPECT_TRUE(host::RegistryGetValue(path, u"\\Device\\00000007").has_value());
    EXPECT_EQ(STATUS_SUCCESS, WdfRegistryRemoveValue(key, &name));
    EXPECT_FALSE(host::RegistryGetValue(path, u"\\Device\\00000007").has_value());
    // Removing the value a second time fails, because it is gone.
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, WdfRegistryRemoveValue(key, &name));
    WdfRegistryClose(key);
}

TEST_F(WdfRegistry, AStringThatDoesNotFitWithItsTerminatorOverflows)
{
    WDFKEY key;
    ASSERT_EQ(STATUS_SUCCESS, WdfDeviceOpenRegistryKey(device_, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS,
                                                       WDF_NO_OBJECT_ATTRIBUTES, &key));
    struct Case {
        const char16_t* text;
        NTSTATUS status;
    };
    // A 20-byte buffer: nine characters and the NUL fit, ten do not.
    for (const Case& c : {Case{u"COM123456", STATUS_SUCCESS}, Case{u"COM1234567", STATUS_BUFFER_OVERFLOW}}) {
        UNICODE_STRING name = RTL_CONSTANT_STRING(u"PortName");
        UNICODE_STRING data;
        RtlInitUnicodeString(&data, c.text);
        // The same value name is written in both cases, so the second case overwrites the first.
        ASSERT_EQ(STATUS_SUCCESS, WdfRegistryAssignUnicodeString(key, &name, &data));
        WCHAR buffer[10] = {};
        // Length 0 and MaximumLength 20 bytes. "COM123456" needs 9 * 2 + 2 = 20 bytes and fits.
        // "COM1234567" needs 22 and overflows.
        UNICODE_STRING read = {0, sizeof(buffer), buffer};
        EXPECT_EQ(c.status, WdfRegistryQueryUnicodeString(key, &name, nullptr, &read));
        if (c.status == STATUS_SUCCESS) {
            // On success Length excludes the terminator, so Length / 2 gives the character count.
            EXPECT_EQ(std::u16string(c.text), std::u16string(read.Buffer, read.Length / sizeof(WCHAR)));
        }
    }
    WdfRegistryClose(key);
}

TEST_F(WdfRegistry, TheAllocatedPropertyHoldsThePhysicalDeviceObjectsName)
{
    WDFMEMORY memory;
    ASSERT_EQ(STATUS_SUCCESS,
              WdfDeviceAllocAndQueryProperty(device_, DevicePropertyPhysicalDeviceObjectName, NonPagedPoolNx,
                                             WDF_NO_OBJECT_ATTRIBUTES, &memory));
    size_t size = 0;
    // The string is read up to its first NUL, while size is the allocation the framework reports.
    std::u16string name(static_cast<const char16_t*>(WdfMemoryGetBuffer(memory, &size)));
    // rfind with a start position of 0 matches only at the beginning, so 0 means the name starts
    // with \Device\.
    EXPECT_EQ(0u, name.rfind(u"\\Device\\", 0));
    // The allocation holds the name plus one terminating WCHAR.
    EXPECT_EQ((name.size() + 1) * sizeof(WCHAR), size);
    WdfObjectDelete(memory);
}

} // namespace
