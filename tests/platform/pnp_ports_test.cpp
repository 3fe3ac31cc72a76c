// The ports class installer the PnP manager plays: port names from the arbiter's bitmap, kept per
// instance, and the friendly name that carries them.
#include <gtest/gtest.h>

#include <host/pnp.h>
#include <host/registry.h>

#include "plain_device.h"

#include <string>
#include <vector>

namespace
{

// Hardware id the test driver is installed for, and the one every added instance carries.
constexpr std::u16string_view kHardwareId = u"TEST\\PORT";

class PortsInstaller : public ::testing::Test
{
  protected:
    // Each case starts from an empty registry: names and the arbiter's bitmap stay with their instances.
    void SetUp() override
    {
        // Cleared here and in TearDown, so port names and the arbiter's bitmap from one case never
        // reach the next.
        host::RegistryClear();
        host::DriverRegisterBuiltin(u"PortTest", plaindevice::Entry);
        ASSERT_EQ(STATUS_SUCCESS, host::PnpInstallDriver(kHardwareId, u"PortTest"));
        // The ports class on the match key is what makes these devices get port names, and
        // DeviceDesc is the text the friendly name starts with, as in "Test Port (COM3)".
        ASSERT_EQ(STATUS_SUCCESS,
                  host::RegistrySetString(host::PnpMatchKey(kHardwareId), u"ClassGuid", host::kPortsClass));
        ASSERT_EQ(STATUS_SUCCESS,
                  host::RegistrySetString(host::PnpMatchKey(kHardwareId), u"DeviceDesc", u"Test Port"));
    }

    // The instance suffix is a single character, so n only covers 0 through 9.
    static std::u16string Instance(int n) { return u"TEST\\PORT\\" + std::u16string(1, char16_t(u'0' + n)); }
    static std::u16string EnumKey(int n) { return std::u16string(host::kEnumKey) + u"\\" + Instance(n); }
    static NTSTATUS Add(int n)
    {
        return host::PnpAddDevice({Instance(n), {std::u16string(kHardwareId)}, {}});
    }
    static std::u16string Text(const std::u16string& key, std::u16string_view name)
    {
        auto value = host::RegistryGetValue(key, name);
        if (!value || value->type != REG_SZ)
            return u"<none>";
        std::u16string text(reinterpret_cast<const char16_t*>(value->data.data()), value->data.size() / 2);
        while (!text.empty() && text.back() == u'\0')
            text.pop_back();
        return text;
    }
    // The port name is kept under the instance's Device Parameters key.
    static std::u16string PortName(int n) { return Text(EnumKey(n) + u"\\Device Parameters", u"PortName"); }
    static std::vector<UCHAR> Bitmap()
    {
        // The raw ComDB bytes, or an empty vector when the value does not exist yet.
        auto value = host::RegistryGetValue(host::kComNameArbiterKey, u"ComDB");
        return value ? value->data : std::vector<UCHAR>();
    }
    void TearDown() override { host::RegistryClear(); }
};

TEST_F(PortsInstaller, PortsGetTheFirstFreeNamesFromCom3AndKeepThemAcrossReplugs)
{
    // Two ports added in order take COM3 and COM4 in that order.
    ASSERT_EQ(STATUS_SUCCESS, Add(0));
    ASSERT_EQ(STATUS_SUCCESS, Add(1));
    EXPECT_EQ(u"COM3", PortName(0));
    EXPECT_EQ(u"COM4", PortName(1));
    EXPECT_EQ(u"Test Port (COM3)", Text(EnumKey(0), u"FriendlyName"));
    ASSERT_FALSE(Bitmap().empty());
    EXPECT_EQ(0x0C, Bitmap()[0]);
    // The name stays with its instance: a new port does not take it while the first is unplugged.
    ASSERT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(Instance(0)));
    // With instance 0 removed, the new instance 2 gets COM5, not COM3, and adding instance 0 again
    // gives it COM3 back with the same friendly name.
    ASSERT_EQ(STATUS_SUCCESS, Add(2));
    EXPECT_EQ(u"COM5", PortName(2));
    ASSERT_EQ(STATUS_SUCCESS, Add(0));
    EXPECT_EQ(u"COM3", PortName(0));
    EXPECT_EQ(u"Test Port (COM3)", Text(EnumKey(0), u"FriendlyName"));
    for (int n : {0, 1, 2})
        EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(Instance(n)));
}

TEST_F(PortsInstaller, ASeededNameIsKeptAndMarkedTaken)
{
    // Seeding a name before the device is added: instance 0 keeps COM3 and instance 1 skips it to
    // COM4, so the seeded name counts as taken.
    ASSERT_EQ(STATUS_SUCCESS,
              host::RegistrySetString(EnumKey(0) + u"\\Device Parameters", u"PortName", u"COM3"));
    ASSERT_EQ(STATUS_SUCCESS, Add(0));
    ASSERT_EQ(STATUS_SUCCESS, Add(1));
    EXPECT_EQ(u"COM3", PortName(0));
    EXPECT_EQ(u"COM4", PortName(1));
    EXPECT_EQ(u"Test Port (COM3)", Text(EnumKey(0), u"FriendlyName"));
    for (int n : {0, 1})
        EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(Instance(n)));
}

TEST_F(PortsInstaller, DevicesOfOtherClassesGetNoPortName)
{
    // A class other than the ports class: the device is still added but gets neither a PortName
    // nor a FriendlyName.
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetString(host::PnpMatchKey(kHardwareId), u"ClassGuid",
                                                      u"{4d36e97d-e325-11ce-bfc1-08002be10318}"));
    ASSERT_EQ(STATUS_SUCCESS, Add(0));
    EXPECT_EQ(u"<none>", PortName(0));
    EXPECT_EQ(u"<none>", Text(EnumKey(0), u"FriendlyName"));
    EXPECT_EQ(STATUS_SUCCESS, host::PnpRemoveDevice(Instance(0)));
}

} // namespace
