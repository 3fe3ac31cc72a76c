// The installation check: the package unpacked, the INF's version read, compared with the recorded
// version, and the tools run in the order the comparison and the presence test decide; the command
// runner and the reading of the driver-store listing.
#include "FilterInstall.h"
#include "StateWork.h"
#include "service_fixture.h"
#include "system_tools.h"

#include <host/driver_store.h>
#include <host/host.h>
#include <host/loader.h>
#include <host/ndis.h>
#include <host/programs.h>

namespace brennicktest {
namespace {

constexpr char kInf[] = "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nDriverVer = 11/27/2025,2.1.3.0\r\n"
                        "[Manufacturer]\r\n";
// The filter key, which holds the recorded version as its QuenmarkVersion value.
const std::u16string kVersionKey = kFilterKernelKey;

// The command lines created so far, in order (the tools' own creations included); a creation that
// failed carries its error.
std::vector<std::string> CommandLines()
{
    std::vector<std::string> lines;
    // Only a failed creation gets the suffix, so a successful run compares equal to the plain
    // command-line constants below.
    for (const host::ProcessCreation& creation : host::ProcessCreations())
        lines.push_back(creation.commandLine +
                        (creation.error != ERROR_SUCCESS ? " -> error " + std::to_string(creation.error) : ""));
    return lines;
}

std::optional<std::u16string> StoredVersion()
{
    auto value = host::RegistryGetValue(kVersionKey, u"QuenmarkVersion");
    // A missing value and a value that is not a string both read as nullopt, so an expectation can
    // tell a DWORD left in place from a stored version.
    if (!value || value->type != REG_SZ)
        return std::nullopt;
    // The value's bytes are UTF-16, so the length in code units is half the byte count, and an odd
    // trailing byte is dropped.
    std::u16string text(reinterpret_cast<const char16_t*>(value->data.data()), value->data.size() / 2);
    // A stored REG_SZ ends with its zero, which is cut here; if there is no zero, find gives npos
    // and the whole text is kept.
    return text.substr(0, text.find(u'\0'));
}

class FilterInstallTest : public ServiceFiles
{
  protected:
    void SetUp() override
    {
        ServiceFiles::SetUp();
        std::string image = QUENMARK_IMAGE;
        // Points the Quenmark service at the image the build supplies.
        host::RegistrySetString(std::u16string(host::kServicesKey) + u"\\Quenmark", u"ImagePath",
                                std::u16string(image.begin(), image.end()));
        peers::tools::InstallSystemTools();
        // Every test works on the one instance GetInstance returns; its m_runPath is the directory
        // the package is unpacked into, C:\Brennick.
        work_ = CStateWork::GetInstance();
    }
    void TearDown() override
    {
        // A test that installed the filter, or whose check installed it, leaves a Quenmark driver
        // behind; it is uninstalled so the next test starts with the filter absent.
        if (host::DriverFind(u"Quenmark") != nullptr)
            host::ndis::FilterUninstall(u"Quenmark");
        ServiceFiles::TearDown();
    }

    static void WritePackage(const std::vector<ziptest::TestEntry>& entries)
    {
        // Overwrites the package at the fixed path the check unpacks. Entries land relative to
        // C:\Brennick, so x64\quenmark.sys becomes C:\Brennick\x64\quenmark.sys.
        ziptest::WriteFileBytes("C:\\Brennick\\QuenmarkFlz.flz", ziptest::BuildArchive(entries));
    }
    static void WriteDefaultPackage(const std::string& inf = kInf)
    {
        // The 3000-byte driver file is read back by tests to show that the package was unpacked
        // even when no tool ran.
        WritePackage({{"quenmark.inf", inf}, {"x64\\quenmark.sys", std::string(3000, 'S')}});
    }

    CStateWork* work_ = nullptr;
};

// These are the expected command lines: install from the unpacked INF, remove by hardware id, list
// the driver store into a temporary file through cmd, and the PnPUtil line that cmd itself
// creates.
const std::string kInstall = "netcfg -v -l \"C:\\Brennick\\quenmark.inf\" -c s -i WwanFilterHardwareId";
const std::string kRemove = "netcfg -v -u WwanFilterHardwareId";
const std::string kListing = "cmd /c PnPUtil /enum-drivers > \"C:\\Brennick\\enum_inf.tmp\"";
const std::string kListingInner = "PnPUtil /enum-drivers";

std::string Deletion(const std::string& published)
{
    // Builds the command the check runs for each store copy of the filter's INF. Callers pass the
    // published name in lower case, as the check emits it.
    return "pnputil.exe /delete-driver " + published + " /reboot /uninstall /force";
}

struct InfCase {
    const char* name;
    std::string text; // empty: no file
    // 0 when a version was found and -1 otherwise; the version is expected to stay empty on every
    // failure.
    int result;
    std::string version;
};

// Names the case in test output instead of printing its raw members.
void PrintTo(const InfCase& infCase, std::ostream* out) { *out << infCase.name; }

class InfVersion : public ServiceFiles, public testing::WithParamInterface<InfCase>
{
};

TEST_P(InfVersion, IsTheTextAfterTheCommaUpToTheLineEnd)
{
    // An empty text writes no file, which is how the NoFile case gets its missing INF.
    if (!GetParam().text.empty())
        ziptest::WriteFileBytes("C:\\Brennick\\quenmark.inf",
                                ziptest::Bytes(GetParam().text.begin(), GetParam().text.end()));
    std::string version;
    // On -1 the version is left empty, as every failing case expects.
    EXPECT_EQ(GetParam().result, ParseWwanFilterInfFile("C:\\Brennick\\quenmark.inf", version));
    EXPECT_EQ(GetParam().version, version);
}

// In FirstOccurrenceEvenInAComment the first DriverVer is inside the comment, so the text after
// its comma, 9, wins over 1.0 on the next line. BlankKept shows that only the line end is trimmed.
// A version of 2047 characters is taken, and one of 2048 fails.
INSTANTIATE_TEST_SUITE_P(
    Texts, InfVersion,
    testing::Values(InfCase{"CarriageReturn", "DriverVer = 11/27/2025,2.1.3.0\r\n[x]\r\n", 0, "2.1.3.0"},
                    InfCase{"BlankKept", "DriverVer=06/01/2025, 1.0.0.1\r\n", 0, " 1.0.0.1"},
                    InfCase{"LineFeedOnly", "DriverVer=06/01/2025,3.0\n[Strings]\nx=y\n", 0, "3.0"},
                    InfCase{"EndOfFile", "; c\r\nDriverVer=06/01/2025,4.5", 0, "4.5"},
                    InfCase{"FirstOccurrenceEvenInAComment", "; DriverVer,9\r\nDriverVer=1/1/2025,1.0\r\n", 0, "9"},
                    InfCase{"NoDriverVer", "[Version]\r\nClass=Net\r\n", -1, ""},
                    InfCase{"NoComma", "DriverVer = 11/27/2025\r\n", -1, ""},
                    InfCase{"NoFile", "", -1, ""},
                    InfCase{"LongestVersion", "DriverVer=1/1/2025," + std::string(2047, '7'), 0, std::string(2047, '7')},
                    InfCase{"VersionTooLong", "DriverVer=1/1/2025," + std::string(2048, '7') + "\r\n", -1, ""}),
    [](const testing::TestParamInfo<InfCase>& info) { return std::string(info.param.name); });

// What the filter key holds before the comparison, and what the comparison gives, stores and logs.
struct RegCase {
    const char* name;
    std::function<void()> before;
    // 1 when no version is on record, 2 when the recorded one differs, and 0 when it is equal or
    // cannot be read; the install follows 1 and 2.
    int result;
    // nullopt when the value is afterwards absent or not a string.
    std::optional<std::u16string> stored;
    // The log messages the comparison leaves, in order.
    std::vector<std::string> lines;
};

void PrintTo(const RegCase& regCase, std::ostream* out) { *out << regCase.name; }

class RecordedVersion : public ServiceFiles, public testing::WithParamInterface<RegCase>
{
};

TEST_P(RecordedVersion, DecidesAndRecords)
{
    // Each case shapes the filter key first. The fixture leaves the key present without the value,
    // which is why NoValue does nothing.
    GetParam().before();
    // The new version is the one kInf declares.
    EXPECT_EQ(GetParam().result, ParseRegValueAndReturnResult("2.1.3.0"));
    EXPECT_EQ(GetParam().stored, StoredVersion());
    EXPECT_EQ(GetParam().lines, LogMessages());
}

void SetStored(const std::u16string& text)
{
    // Writes the recorded version as a string value, the same value StoredVersion reads.
    host::RegistrySetString(kVersionKey, u"QuenmarkVersion", text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordedVersion,
    testing::Values(
        RegCase{"NoKey",
                [] { host::RegistryDeleteTree(kVersionKey); },
                1,
                u"2.1.3.0",
                {"RegCreateKeyEx 0", "RegSetValueEx 0"}},
        // No key, and none may be made: the install is still asked for and nothing is stored.
        RegCase{"KeyCannotBeCreated",
                [] {
                    host::RegistryDeleteTree(kVersionKey);
                    // Writes are denied on the key's parent, found by cutting at the last
                    // backslash, so the filter key cannot be created again.
                    host::RegistryDenyWrites(kVersionKey.substr(0, kVersionKey.rfind(u'\\')));
                },
                1,
                std::nullopt,
                {"RegCreateKeyEx 5"}},
        RegCase{"NoValue",
                [] {},
                1,
                u"2.1.3.0",
                {"RegQueryValueExA 2", "QuenmarkVersion is not exits, create new and write value\n", "RegSetValueEx 0"}},
        // The longest version with its zero is read at most: a longer value is a read error, and nothing
        // is decided on it.
        RegCase{"ValueTooLong",
                [] { SetStored(std::u16string(2048, u'8')); },
                0,
                std::u16string(2048, u'8'),
                {"RegQueryValueExA 234", "query QuenmarkVersion fail(234)\n"}},
        RegCase{"NotAString",
                [] { host::RegistrySetDword(kVersionKey, u"QuenmarkVersion", 7); },
                0,
                std::nullopt,
                {"RegQueryValueExA 0", "query QuenmarkVersion fail(0)\n"}},
        RegCase{"Equal", [] { SetStored(u"2.1.3.0"); }, 0, u"2.1.3.0",
                {"RegQueryValueExA 0", "RegQueryValueExA 2.1.3.0-8-7\n"}},
        // Compared as text: a stored prefix of the version is not equal.
        RegCase{"Different",
                [] { SetStored(u"2.1.3"); },
                2,
                u"2.1.3.0",
                {"RegQueryValueExA 0", "RegQueryValueExA 2.1.3-6-7\n", "memcpy_s is not equal, sync new ver info\n"}}),
    [](const testing::TestParamInfo<RegCase>& info) { return std::string(info.param.name); });

// The longest version an INF may give is recorded whole and read back by the next checks: equal to
// itself, and a change from it asks for the reinstall.
TEST_F(FilterInstallTest, TheLongestVersionIsReadBackAsRecorded)
{
    const std::string longest(kFilterVersionMax, '7');
    SetStored(u"2.1.3.0");
    EXPECT_EQ(2, ParseRegValueAndReturnResult(longest));
    EXPECT_EQ(std::u16string(longest.begin(), longest.end()), StoredVersion());
    EXPECT_EQ(0, ParseRegValueAndReturnResult(longest));
    EXPECT_EQ(2, ParseRegValueAndReturnResult("2.1.3.0"));
    EXPECT_EQ(u"2.1.3.0", StoredVersion());
}

TEST_F(FilterInstallTest, EqualVersionsWithTheFilterPresentRunNoTool)
{
    WriteDefaultPackage();
    SetStored(u"2.1.3.0");
    // The filter is installed directly, so the check finds it present.
    ASSERT_EQ(STATUS_SUCCESS, host::ndis::FilterInstall(u"Quenmark"));
    work_->CheckFilterInstallation();
    // Equal versions with the filter present decide against every tool, yet the package is still
    // unpacked.
    EXPECT_TRUE(CommandLines().empty());
    EXPECT_EQ(std::string(3000, 'S'), ziptest::ReadFileText("C:\\Brennick\\x64\\quenmark.sys"));
    EXPECT_TRUE(LogHas("[Infomation][CStateWork::Work] ParseRegValueAndReturnResult indicate that need not "
                       "reinstall filter driver"));
}

TEST_F(FilterInstallTest, EqualVersionsWithoutTheFilterRemoveEveryCopyPauseAndInstall)
{
    WriteDefaultPackage();
    SetStored(u"2.1.3.0");
    // Three store copies, two of them the filter's INF in different letter case; only those two
    // are deleted.
    host::DriverStoreAdd({"oem3.inf", "quenmark.inf"});
    host::DriverStoreAdd({"oem4.inf", "other.inf"});
    host::DriverStoreAdd({"oem9.inf", "QuenMark.INF"});
    work_->CheckFilterInstallation();
    EXPECT_EQ((std::vector<std::string>{kRemove, kListing, kListingInner, Deletion("oem3.inf"), Deletion("oem9.inf"),
                                        kInstall}),
              CommandLines());
    auto creations = host::ProcessCreations();
    // The check pauses 5000 ms between the last deletion and the install.
    EXPECT_EQ(5000 * kMs, creations.back().time - creations[creations.size() - 2].time);
    // The installed filter is the only copy of its INF in the store; the listing is gone.
    auto store = host::DriverStore();
    // oem4.inf stays, and the fresh install adds the second entry.
    ASSERT_EQ(2u, store.size());
    EXPECT_EQ("oem4.inf", store[0].publishedName);
    EXPECT_EQ("quenmark.inf", store[1].originalName);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("C:\\Brennick\\enum_inf.tmp"));
    // The filter's device can be opened after the install, and no process handle stays open once
    // the tools have run.
    HANDLE device = CreateFileA("\\\\.\\KvWwanFilter", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, device);
    CloseHandle(device);
    EXPECT_EQ(0, host::ProcessHandlesOpen());
}

TEST_F(FilterInstallTest, WithoutTheKeyTheVersionIsRecordedAndOnlyTheInstallRuns)
{
    host::RegistryDeleteTree(kFilterKernelKey);
    WriteDefaultPackage();
    work_->CheckFilterInstallation();
    // With no key the comparison gives 1, so there is no removal and no store listing, only the
    // install.
    EXPECT_EQ((std::vector<std::string>{kInstall}), CommandLines());
    EXPECT_EQ(u"2.1.3.0", StoredVersion());
    // value_or(9) makes a missing QuenmarkUninstall value fail; the check writes it as 0.
    EXPECT_EQ(0u, hosttest::RegistryDword(kFilterKernelKey, u"QuenmarkUninstall").value_or(9));
}

// The new version is recorded before the removal starts.
TEST_F(FilterInstallTest, ANewVersionIsRecordedBeforeTheOldFilterIsRemoved)
{
    WriteDefaultPackage();
    SetStored(u"2.0.0.0");
    std::vector<std::u16string> seen;
    // netcfg is replaced by a recorder that reads the stored version at each of its runs, the
    // removal and the install.
    host::ProgramInstall(u"C:\\Windows\\System32\\netcfg.exe", [&seen](const host::ProgramRun&) {
        seen.push_back(StoredVersion().value_or(u"none"));
        return DWORD{0};
    });
    work_->CheckFilterInstallation();
    // The store is empty here, so the listing yields no deletion line.
    EXPECT_EQ((std::vector<std::string>{kRemove, kListing, kListingInner, kInstall}), CommandLines());
    EXPECT_EQ((std::vector<std::u16string>{u"2.1.3.0", u"2.1.3.0"}), seen);
}

// A damaged package never reaches the tools; an entry that only cannot be written is logged.
TEST_F(FilterInstallTest, ADamagedEntryEndsTheCheckButEveryOtherEntryIsExtracted)
{
    ziptest::TestEntry damaged("middle.bin", "payload");
    // A wrong CRC makes only this entry fail its check; the entries around it stay sound.
    damaged.crc = 0x1234;
    WritePackage({{"quenmark.inf", kInf}, damaged, {"last.txt", "last"}});
    work_->CheckFilterInstallation();
    EXPECT_TRUE(CommandLines().empty());
    // Extraction goes on past the bad entry and writes last.txt, but it reports failure (Done:0),
    // which stops the check before any tool runs.
    EXPECT_EQ("last", ziptest::ReadFileText("C:\\Brennick\\last.txt"));
    EXPECT_TRUE(LogHas("[Info]unzipFlzPackage Done:0"));
    EXPECT_TRUE(LogHas("[Infomation][CStateWork::Work] unzipWwanFilterFlzFile Fail"));
    EXPECT_EQ(1u, LogCount("[Error]UnzipItemToFile middle.bin fail(0x700):Zipfile is corrupt or not a zipfile"));
}

TEST_F(FilterInstallTest, AnEntryThatCannotBeWrittenIsOnlyLogged)
{
    ASSERT_TRUE(CreateDirectoryA("C:\\Brennick\\readme.txt", nullptr)); // in the way, as a leftover could be
    WritePackage({{"readme.txt", "x"}, {"quenmark.sys", "s"}});
    // A write failure does not fail the extraction: it returns true, writes quenmark.sys and logs
    // readme.txt once.
    EXPECT_TRUE(unzipWwanFilterFlzFile(work_->m_runPath));
    EXPECT_EQ("s", ziptest::ReadFileText("C:\\Brennick\\quenmark.sys"));
    EXPECT_EQ(1u, LogCount("[Error]UnzipItemToFile readme.txt fail(0x200):Couldn't create/open file"));
}

TEST_F(FilterInstallTest, AMissingPackageOrAPathTooLongIsNotExtracted)
{
    // Nothing has written the package yet, so the access check fails with 2 and nothing is
    // unpacked.
    EXPECT_FALSE(unzipWwanFilterFlzFile(work_->m_runPath));
    EXPECT_TRUE(LogHas("_access fail:2"));
    std::string longName = std::string(250, 'n') + ".txt"; // with C:\Brennick\ beyond MAX_PATH
    WritePackage({{"short.txt", "s"}, {longName, "l"}});
    EXPECT_TRUE(unzipWwanFilterFlzFile(work_->m_runPath));
    EXPECT_EQ(1u, LogCount("[Error]unzip target path too long, skipped:" + longName));
    EXPECT_EQ("s", ziptest::ReadFileText("C:\\Brennick\\short.txt"));
}

struct ListingCase {
    const char* name;
    std::string listing;
    // true in every case that has a deletion, false in those with none.
    bool result;
    std::vector<std::string> commands;
};

void PrintTo(const ListingCase& listingCase, std::ostream* out) { *out << listingCase.name; }

class Listing : public FilterInstallTest, public testing::WithParamInterface<ListingCase>
{
};

TEST_P(Listing, DeletesEachCopyNamedOnTheLineBeforeTheFiltersInf)
{
    // The listing is passed as text. Each line that contains the filter's INF name, in any case,
    // deletes the published name found on the line before it.
    EXPECT_EQ(GetParam().result, work_->ParaseAndDeleteFilterOemInf(GetParam().listing));
    EXPECT_EQ(GetParam().commands, CommandLines());
}

// In TwoMixedCasePairs, OEM12.INF above QuenMark.inf and oem7.inf above quenmark.INF are deleted
// as oem12.inf and oem7.inf, and oem5.inf above other.inf is kept. A filter INF on the first line
// has no line before it, so nothing is deleted.
INSTANTIATE_TEST_SUITE_P(
    Listings, Listing,
    testing::Values(ListingCase{"TwoMixedCasePairs",
                                "Published Name: OEM12.INF\r\nOriginal Name:  QuenMark.inf\r\nProvider: x\r\n\r\n"
                                "Published Name: oem5.inf\nOriginal Name: other.inf\n"
                                "Published Name: oem7.inf\nOriginal Name: quenmark.INF\n",
                                true,
                                {Deletion("oem12.inf"), Deletion("oem7.inf")}},
                    ListingCase{"NoPair", "Published Name: oem1.inf\nOriginal Name: other.inf\n", false, {}},
                    ListingCase{"FilterInfOnTheFirstLine", "Original Name: quenmark.inf\n", false, {}},
                    // "inf" is looked for after the "oem".
                    ListingCase{"InfBeforeOem", "inf: oem8.inf\nquenmark.inf\n", true, {Deletion("oem8.inf")}},
                    // A line longer than the line buffer is read in pieces; nothing is cut into a command.
                    ListingCase{"VeryLongLine",
                                std::string(9000, 'x') + "oem1.inf\nquenmark.inf\n" + "oem" + std::string(600, '2') +
                                    ".inf\nquenmark.inf\n",
                                true,
                                {Deletion("oem1.inf")}},
                    // Only a published name, oem<digits>.inf, is taken: a NUL would cut the command and
                    // blanks would add arguments to it.
                    ListingCase{"NotAPublishedName",
                                std::string("Published Name: oem12\x81\0\xA3.inf\nOriginal Name; quenmark.inf\n", 57) +
                                    "Published Name: oem3 /force x.inf\nquenmark.inf\n"
                                    "Published Name: oem.inf\nquenmark.inf\n",
                                false,
                                {}}),
    [](const testing::TestParamInfo<ListingCase>& info) { return std::string(info.param.name); });

TEST_F(FilterInstallTest, ExecuteCmdCapturesBothStreamsUntilEveryHolderClosedThem)
{
    // The program hands its output on to a child that writes after the program has ended.
    host::ProgramInstall(u"C:\\Brennick\\late.exe", [](const host::ProgramRun& run) {
        Sleep(100);
        host::ProgramPrint(run.standardOutput, "late\n");
        return DWORD{0};
    });
    host::ProgramInstall(u"C:\\Brennick\\talk.exe", [](const host::ProgramRun& run) {
        host::ProgramPrint(run.standardOutput, "out\n");
        host::ProgramPrint(run.standardError, "err\n");
        STARTUPINFOA startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = run.standardOutput;
        startup.hStdError = run.standardError;
        PROCESS_INFORMATION process{};
        // CreateProcessA takes a non-const command line, so a writable array is passed.
        char line[] = "late";
        // Inheriting handles passes talk.exe's output handles to late.exe, which keeps them open
        // after talk.exe returns.
        if (CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
        return DWORD{0};
    });
    // ExecuteCmd appends to what output already holds, so before: stays in front.
    std::string output = "before:";
    EXPECT_EQ(1, work_->ExecuteCmd("TALK", output));
    // late is written after talk.exe has ended, so it is captured only because reading goes on
    // until late.exe closes its copies.
    EXPECT_EQ("before:out\nerr\nlate\n", output);
    auto creations = host::ProcessCreations();
    ASSERT_EQ(2u, creations.size());
    // The tool runs with a hidden window and redirected standard handles, and with no creation
    // flags.
    EXPECT_EQ(static_cast<DWORD>(STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES), creations[0].startupFlags);
    EXPECT_EQ(SW_HIDE, creations[0].showWindow);
    EXPECT_EQ(0u, creations[0].creationFlags);
    EXPECT_TRUE(Settle([] { return host::ProgramsRunning() == 0; }));
    EXPECT_EQ(0, host::ProcessHandlesOpen());

    output.clear();
    // A command that cannot be started gives 0, leaves output empty and logs the CreateProcess
    // error.
    EXPECT_EQ(0, work_->ExecuteCmd("nosuch -x", output));
    EXPECT_EQ("", output);
    EXPECT_TRUE(LogHas("[Infomation][CStateWork::ExecuteCmd] CreateProcess failed (2).\n"));
}

} // namespace
} // namespace brennicktest
