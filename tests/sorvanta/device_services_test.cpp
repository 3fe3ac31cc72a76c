// The device-services record over byte images, the UUID conversions, and the rebuild of the modem's
// DEVICE_SERVICES answer that the host receives.
#include "core_fixture.h"
#include "running_core.h"
#include "device_services_info.h"
#include "device_services_list.h"
#include "ril_core_handlers_mdm.h"

#include "wwan_guids.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using devsrv::Build;
using devsrv::CommandDone;
using devsrv::Get;
using devsrv::Put;
using devsrv::Service;

constexpr GUID kA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kB = {0x44444444, 0x5555, 0x6666, {9, 10, 11, 12, 13, 14, 15, 16}};
constexpr GUID kC = {0x77777777, 0x8888, 0x9999, {17, 18, 19, 20, 21, 22, 23, 24}};

// A record holding `info` as the rebuild copies it, without growth.
void Load(DeviceServicesInfo& record, const std::vector<uint8_t>& info, uint32_t extra = 148)
{
    ASSERT_EQ(0, record.SetDeviceSrvHeader(info.data(), static_cast<uint32_t>(info.size()),
                                           static_cast<uint32_t>(info.size()) + extra));
    ASSERT_EQ(0, record.SetDeviceSrvElemsToDataBuffer(info.data(), static_cast<uint32_t>(info.size())));
}

std::vector<uint8_t> Image(const DeviceServicesInfo& record)
{
    return std::vector<uint8_t>(record.Buffer(), record.Buffer() + record.getInfoBufLength());
}

TEST(DeviceServicesRecord, AddingAPairMovesEveryElementAndPointsBehindTheLast)
{
    std::vector<uint8_t> info = Build({{kA, {1}}, {kB, {1, 2}}});
    ASSERT_EQ(24u, Get(info, 8));
    ASSERT_EQ(56u, Get(info, 16));
    DeviceServicesInfo record;
    ASSERT_EQ(0, record.SetDeviceSrvHeader(info.data(), static_cast<uint32_t>(info.size()), 300));
    ASSERT_EQ(24u, record.getInfoBufLength());
    ASSERT_EQ(0, record.AddServiceToHeader(7));
    std::vector<uint8_t> header = Image(record);
    EXPECT_EQ(3u, Get(header, 0));
    std::vector<uint32_t> pairs;
    for (size_t i = 8; i < header.size(); i += 4)
        pairs.push_back(Get(header, i));
    EXPECT_EQ((std::vector<uint32_t>{32, 32, 64, 36, 100, 56}), pairs);
    EXPECT_EQ(32u, record.getInfoBufLength());
}

TEST(DeviceServicesRecord, AddAndDeleteACidKeepEveryOffsetConsistent)
{
    std::vector<uint8_t> info = Build({{kA, {1}}, {kB, {5}}, {kC, {9}}});
    DeviceServicesInfo record;
    Load(record, info);
    ASSERT_EQ(info, Image(record));

    ASSERT_EQ(0, record.AddCIDtoService(kB, 7));
    EXPECT_EQ(Build({{kA, {1}}, {kB, {5, 7}}, {kC, {9}}}), Image(record));
    ASSERT_EQ(0, record.DelCIDtoService(kB, 7));
    EXPECT_EQ(info, Image(record));

    // Refusals leave the image as it was.
    EXPECT_EQ(-1, record.DelCIDtoService(kB, 8));
    EXPECT_EQ(-1, record.DelCIDtoService(kA, 5));
    EXPECT_EQ(info, Image(record));
    // The element that ends at the used length is neither found nor edited (kept as it always was).
    EXPECT_EQ(-1, DeviceServicesInfo::FindUuidServiceDetails(record.Buffer(), record.getInfoBufLength(), kC, nullptr,
                                                             nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, record.AddCIDtoService(kC, 10));
    EXPECT_EQ(info, Image(record));
}

TEST(DeviceServicesRecord, DeletesTheLastOccurrenceOnly)
{
    DeviceServicesInfo record;
    Load(record, Build({{kA, {2, 1, 2, 3}}, {kB, {}}}));
    ASSERT_EQ(0, record.DelCIDtoService(kA, 2));
    EXPECT_EQ(Build({{kA, {2, 1, 3}}, {kB, {}}}), Image(record));
}

TEST(DeviceServicesRecord, RoomIsCheckedBeforeEveryWrite)
{
    std::vector<uint8_t> info = Build({{kA, {1}}, {kB, {}}});
    DeviceServicesInfo record;
    Load(record, info, 0);
    EXPECT_EQ(-1, record.AddServiceToHeader(1));
    EXPECT_EQ(-1, record.AddCIDtoService(kA, 2));
    EXPECT_EQ(-1, record.AddUuidServiceToDataBuffer(kC, sizeof(GUID), nullptr, 0));
    EXPECT_EQ(info, Image(record));

    // A buffer too small even for the counts.
    DeviceServicesInfo tiny;
    EXPECT_EQ(-1, tiny.SetDeviceSrvHeader(info.data(), 2, 2));
    EXPECT_EQ(-1, tiny.AddServiceToHeader(1));
    EXPECT_EQ(-1, tiny.AddUuidServiceToDataBuffer(kC, sizeof(GUID), nullptr, 0));
    EXPECT_EQ(-1, tiny.AddCIDtoService(kA, 2));
    EXPECT_EQ(0u, tiny.getInfoBufLength());
}

TEST(DeviceServicesRecord, UuidsConvertToMbimOrderAndBack)
{
    const uint8_t wire[16] = {0xA2, 0x89, 0xCC, 0x33, 0xBC, 0xBB, 0x8B, 0x4F,
                              0xB6, 0xB0, 0x13, 0x3E, 0xC2, 0xAA, 0xE6, 0xDF};
    uint8_t stream[16] = {};
    ASSERT_EQ(0, UUIDT::Convert_GUID_toBigE(stream, sizeof(stream), MBIM_UUID_BASIC_CONNECT));
    EXPECT_EQ(0, memcmp(stream, wire, sizeof(wire)));
    GUID back{};
    ASSERT_EQ(0, UUIDT::Convert_BigE_toGUID(&back, wire, 16));
    EXPECT_TRUE(IsEqualGUID(back, MBIM_UUID_BASIC_CONNECT));
    EXPECT_EQ(-1, UUIDT::Convert_BigE_toGUID(&back, wire, 15));
    EXPECT_EQ(-1, UUIDT::Convert_GUID_toBigE(stream, 15, MBIM_UUID_BASIC_CONNECT));

    // The two-GUID form converts its input too: callers hand it a copy.
    GUID copy = MBIM_UUID_BASIC_CONNECT, out{};
    UUIDT::Convert_GUID_toBigE(&out, &copy);
    EXPECT_EQ(0, memcmp(&out, wire, 16));
    EXPECT_EQ(0, memcmp(&copy, wire, 16));
    UUIDT uuid(MBIM_UUID_BASIC_CONNECT);
    EXPECT_EQ(0, memcmp(uuid.stream, wire, 16));
    EXPECT_TRUE(IsEqualGUID(uuid.guid, MBIM_UUID_BASIC_CONNECT));
}

TEST(DeviceServicesRecord, HostileListsAreRefusedWithoutStrayAccess)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> good = Build({{kA, {1}}, {kB, {1, 2}}, {kC, {}}});
    auto with = [&](size_t at, uint32_t value, size_t length = 0) {
        std::vector<uint8_t> bytes = good;
        Put(bytes, at, value);
        if (length != 0)
            bytes.resize(length);
        return bytes;
    };
    const Case cases[] = {
        {"count wraps 8 * count", with(0, 0x20000000)},
        {"count beyond the pairs", with(0, 40)},
        {"offset beyond the buffer", with(16, 0xFFFFFFF0)},
        {"offset plus size wraps", with(20, 0xFFFFFFFF)},
        {"CidCount disagrees with the size", with(good.size() - 4 /* C's CidCount */, 5)},
        {"element shorter than its fixed part", with(12, 8)},
        {"truncated", with(0, 3, good.size() - 1)},
        {"shorter than the counts", std::vector<uint8_t>(good.begin(), good.begin() + 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Exactly sized copies, so that a stray read or write is seen by the sanitizers.
        std::vector<uint8_t> bytes = c.bytes;
        EXPECT_FALSE(DeviceServicesInfo::IsWellFormedList(bytes.data(), static_cast<uint32_t>(bytes.size())));
        DeviceServicesInfo::FindUuidServiceDetails(bytes.data(), static_cast<uint32_t>(bytes.size()), kB, nullptr,
                                                   nullptr, nullptr, nullptr);
        DeviceServicesInfo record;
        record.SetDeviceSrvHeader(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                  static_cast<uint32_t>(bytes.size()) + 8);
        record.SetDeviceSrvElemsToDataBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
        record.AddCIDtoService(kA, 3);
        record.DelCIDtoService(kB, 2);
    }
    EXPECT_TRUE(DeviceServicesInfo::IsWellFormedList(good.data(), static_cast<uint32_t>(good.size())));
}

// ---- the rebuild ---------------------------------------------------------------------------------

const Service kBasic = {MBIM_UUID_BASIC_CONNECT, {1, 2, 3, 16}};
const Service kVendor = {MBIM_MODEM_VENDOR_SERVICE, {1, 2, 3, 4, 7, 8, 9}};
const Service kPlug = {MBIM_COM_PLUG_SERVICE, {1}};
const Service kPersist = {MBIM_COM_PERSIST_SERVICE, {1}};

Service Auth(std::vector<uint32_t> cids)
{
    return {MBIM_UUID_AUTH, std::move(cids)};
}

Service Oem(std::vector<uint32_t> cids)
{
    return {MBIM_REVAD_OEM_CUST_SERVICE, std::move(cids)};
}

class DeviceServicesRebuild : public coretest::CoreTest {
protected:
    void TearDown() override
    {
        akap_disable_action = 0;
        CoreTest::TearDown();
    }

    // The host's answer to a modem list.
    coretest::CompleteCall Rebuild(const std::vector<uint8_t>& info)
    {
        int id = mdmril_get_free_ctxt_id(coretest::Token(0x5EED));
        std::vector<uint8_t> message = CommandDone(info);
        mbim_Device_Services_handle_mdm_response(message.data(), static_cast<uint32_t>(info.size()), id);
        ril_free_context_and_return(id);
        std::vector<coretest::CompleteCall> calls = coretest::Completions();
        EXPECT_EQ(1u, calls.size());
        EXPECT_EQ(coretest::Token(0x5EED), calls.back().token);
        return calls.back();
    }
};

TEST_F(DeviceServicesRebuild, AddsThePackageServicesAndHonoursDisableAkap)
{
    struct Case {
        const char* what;
        uint32_t akap;
        std::vector<Service> modem;
        std::vector<Service> host;
    } cases[] = {
        {"the example", 0, {kBasic, Auth({1, 2, 3}), Oem({50})},
         {kBasic, Auth({1, 2, 3}), Oem({50, 3}), kVendor, kPlug, kPersist}},
        {"the example without AKAP", 1, {kBasic, Auth({1, 2, 3}), Oem({50})},
         {kBasic, Auth({1, 3}), Oem({50, 3}), kVendor, kPlug, kPersist}},
        {"no OEM service: 144 bytes more", 0, {kBasic, Auth({1, 2, 3})},
         {kBasic, Auth({1, 2, 3}), kVendor, kPlug, kPersist}},
        {"CID 3 already listed is listed twice", 0, {Oem({3}), kBasic},
         {Oem({3, 3}), kBasic, kVendor, kPlug, kPersist}},
        {"AUTH without AKAP stays", 1, {Auth({1, 3}), kBasic}, {Auth({1, 3}), kBasic, kVendor, kPlug, kPersist}},
        {"AKAP listed twice loses the last", 1, {Auth({2, 1, 2}), kBasic},
         {Auth({2, 1}), kBasic, kVendor, kPlug, kPersist}},
        {"a list without services", 0, {}, {kVendor, kPlug, kPersist}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        coretest::ForgetRecords();
        akap_disable_action = c.akap;
        std::vector<uint8_t> modem = Build(c.modem);
        coretest::CompleteCall answer = Rebuild(modem);
        EXPECT_EQ(0, answer.error);
        EXPECT_EQ(Build(c.host), answer.response);
    }
    EXPECT_EQ(152u, Build({kVendor, kPlug, kPersist}).size());
}

// The services an answer lists from pair `from` on, each read at its own pair; an element outside the
// answer or of a size its CidCount does not give fails the test.
std::vector<std::pair<GUID, std::vector<uint32_t>>> Listed(const std::vector<uint8_t>& info, uint32_t from = 0)
{
    std::vector<std::pair<GUID, std::vector<uint32_t>>> listed;
    for (uint32_t i = from; i < Get(info, 0); ++i) {
        uint32_t offset = Get(info, 8 + 8 * i), size = Get(info, 12 + 8 * i);
        if (size < 28 || uint64_t{offset} + size > info.size() || Get(info, offset + 24) * 4 + 28 != size) {
            ADD_FAILURE() << "element " << i << " {" << offset << ", " << size << "}";
            break;
        }
        std::vector<uint32_t> cids;
        for (uint32_t k = 0; k < Get(info, offset + 24); ++k)
            cids.push_back(Get(info, offset + 28 + 4 * k));
        listed.emplace_back(mbim_uuid_from_wire(info.data() + offset), cids);
    }
    return listed;
}

std::vector<std::pair<GUID, std::vector<uint32_t>>> Listed(const std::vector<Service>& services)
{
    return Listed(Build(services));
}

// Valid lists laid out otherwise than in pair order without gaps get every step, each element read at
// its own pair: the added services go behind the furthest element, and a CID added or removed moves
// the elements behind it in the buffer, whatever their pairs' order.
TEST_F(DeviceServicesRebuild, AListLaidOutOtherwiseGetsEveryStep)
{
    const std::vector<Service> modem = {kBasic, Auth({1, 2, 3}), Oem({50})};
    auto swapped = [](std::vector<uint8_t> list) { // pairs in the reverse order of their elements
        uint64_t first;
        memcpy(&first, list.data() + 8, 8);
        memmove(list.data() + 8, list.data() + 24, 8);
        memcpy(list.data() + 24, &first, 8);
        return list;
    };
    auto gapped = [](std::vector<uint8_t> list) { // four spare bytes in front of the second element
        uint32_t at = Get(list, 16);
        list.insert(list.begin() + at, 4, 0xEE);
        Put(list, 16, at + 4);
        Put(list, 24, Get(list, 24) + 4);
        return list;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> list;
        std::vector<Service> host;
    } cases[] = {
        {"pairs out of order", swapped(Build(modem)),
         {Oem({50, 3}), Auth({1, 3}), kBasic, kVendor, kPlug, kPersist}},
        {"a gap between elements", gapped(Build(modem)),
         {kBasic, Auth({1, 3}), Oem({50, 3}), kVendor, kPlug, kPersist}},
    };
    akap_disable_action = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        coretest::ForgetRecords();
        coretest::CompleteCall answer = Rebuild(c.list);
        EXPECT_EQ(0, answer.error);
        EXPECT_EQ(Listed(c.host), Listed(answer.response));
        EXPECT_EQ(c.list.size() + 144, answer.response.size()) << "three services and CID 3 in, AKAP out";
    }
}

// A step that cannot run is skipped and the others still run; a list whose reference list lies beyond
// the bytes received leaves nothing to rebuild and reaches the host as the modem sent it.
TEST_F(DeviceServicesRebuild, OnlyTheStepThatFailsIsSkipped)
{
    std::vector<uint8_t> cut = Build({kBasic, Oem({50}), kBasic});
    cut.resize(cut.size() - 4); // the last element runs past the bytes received: no element is copied
    coretest::CompleteCall answer = Rebuild(cut);
    EXPECT_EQ(0, answer.error);
    EXPECT_EQ(6u, Get(answer.response, 0));
    EXPECT_EQ(Listed({kVendor, kPlug, kPersist}), Listed(answer.response, 3));

    std::vector<uint8_t> unreadable = Build({kBasic, Oem({50}), kBasic});
    Put(unreadable, 0, 0x20000000);
    for (const std::vector<uint8_t>& list : {unreadable, std::vector<uint8_t>(unreadable.begin(), unreadable.begin() + 6)}) {
        coretest::ForgetRecords();
        answer = Rebuild(list);
        EXPECT_EQ(0, answer.error);
        EXPECT_EQ(list, answer.response);
    }
}

TEST_F(DeviceServicesRebuild, NoMemoryOrNoMessageIsAFailure)
{
    const std::vector<uint8_t> failure = {2, 0, 0, 0};
    memutil_inject_failure(0);
    coretest::CompleteCall answer = Rebuild(Build({kBasic}));
    EXPECT_EQ(2, answer.error);
    EXPECT_EQ(failure, answer.response);

    coretest::ForgetRecords();
    int id = mdmril_get_free_ctxt_id(coretest::Token(7));
    mbim_Device_Services_handle_mdm_response(nullptr, 0, id);
    ASSERT_EQ(1u, coretest::Completions().size());
    EXPECT_EQ(failure, coretest::Completions()[0].response);
    ril_free_context_and_return(id);
}

} // namespace
