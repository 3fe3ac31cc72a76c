// The probes carried over from handset platforms: the OMAP generation from the processor description
// (the sandbox's \proc\cpuinfo, absent unless written) and the cut at an equals sign.
#include "MdmRil/ril/extension/platform_probes.h"

#include <host/files.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

class Probes : public ::testing::Test {
protected:
    void WriteCpuInfo(const std::string& text)
    {
        std::filesystem::path dir = sandbox_.Root() / "C" / "proc";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "cpuinfo", std::ios::binary) << text;
    }
    host::FilesTemporarySandbox sandbox_;
};

TEST_F(Probes, TheGenerationComesFromTheFirstMatchingProbeAndStaysWithoutOne)
{
    EXPECT_EQ(0, proc_cpuinfo_contains("OMAP"));
    EXPECT_EQ(0, detect_omap_version()) << "no processor description";

    WriteCpuInfo("processor\t: 0\nHardware\t: OMAP4460 Panda board\n");
    EXPECT_EQ(1, proc_cpuinfo_contains("OMAP4"));
    EXPECT_EQ(2, detect_omap_version()) << "OMAP5 fails first, OMAP4 matches";

    WriteCpuInfo("processor\t: 0\nHardware\t: generic\n");
    EXPECT_EQ(2, detect_omap_version()) << "kept when nothing matches";
}

TEST(CutAtEquals, EndsTheTextAtItsFirstEqualsSign)
{
    char text[] = "a=b=c";
    char* at = cut_at_equals(text);
    EXPECT_EQ(text + 1, at);
    EXPECT_STREQ("a", text);
    char none[] = "abc";
    EXPECT_EQ(nullptr, cut_at_equals(none));
    EXPECT_STREQ("abc", none);
}

} // namespace
