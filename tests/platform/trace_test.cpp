// The trace sink and its producers: WPP macros, DbgPrint, per-image rings, subscribers and printing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <host/image.h>
#include <host/trace.h>
#include <wdm.h>

// The control table defines two providers. The bit macros count on across both of them:
// TRACE_DRIVER and TRACE_QUEUE belong to the first provider and TRACE_POWER to the second, which
// is why the first test asserts the values 1, 2 and 4.
#define WPP_CONTROL_GUIDS                                                                                  \
    WPP_DEFINE_CONTROL_GUID(TestTraceGuid, (1, 2, 3, 4, 5), WPP_DEFINE_BIT(TRACE_DRIVER) WPP_DEFINE_BIT(TRACE_QUEUE)) \
    WPP_DEFINE_CONTROL_GUID(OtherTraceGuid, (6, 7, 8, 9, 0), WPP_DEFINE_BIT(TRACE_POWER))
#include <wpp.h>

namespace {

// Each test starts and ends with the same sink settings, so a small ring, a narrow filter or stray
// lines never carry over into the next test.
class Trace : public testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    // Clearing comes first, so no lines survive. The ring then holds 4096 lines per image, and the
    // filter opens every level and every flag (MAXULONG), so any WPP message is recorded unless a
    // test narrows the filter.
    static void Reset()
    {
        host::TraceClear();
        host::TraceSetRingSize(4096);
        host::TraceSetPrintLevel(0);
        host::TraceSetWppFilter(TRACE_LEVEL_VERBOSE, MAXULONG);
    }
    // The texts keep the snapshot's order, so the expectations can compare plain string lists.
    static std::vector<std::string> Texts(const std::vector<host::TraceLine>& lines)
    {
        std::vector<std::string> texts;
        for (const host::TraceLine& line : lines)
            texts.push_back(line.text);
        return texts;
    }
};

// A named function gives %!FUNC! a known value. %!STATUS! prints as 0x with eight hex digits, so
// STATUS_INVALID_PARAMETER with port 3 becomes "OpenQueue failed 0xC000000D on port 3".
void OpenQueue(NTSTATUS status)
{
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "%!FUNC! failed %!STATUS! on port %d", status, 3);
}

TEST_F(Trace, WppMessagesAreRecordedForTheCallingImage)
{
    static_assert(TRACE_DRIVER == 1 && TRACE_QUEUE == 2 && TRACE_POWER == 4);
    OpenQueue(STATUS_INVALID_PARAMETER);
    // DoTraceMessage takes a flag but no level, and its line is recorded at
    // TRACE_LEVEL_INFORMATION, as checked below.
    DoTraceMessage(TRACE_DRIVER, "plain %s", "text");

    std::vector<host::TraceLine> lines = host::TraceSnapshot(host::ImageMain());
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("OpenQueue failed 0xC000000D on port 3", lines[0].text);
    EXPECT_EQ("OpenQueue", lines[0].function);
    EXPECT_EQ(TRACE_LEVEL_ERROR, lines[0].level);
    EXPECT_EQ(ULONG(TRACE_QUEUE), lines[0].flags);
    EXPECT_EQ(host::TraceStream::Wpp, lines[0].stream);
    EXPECT_EQ(host::ImageMain(), lines[0].image);
    EXPECT_EQ(TRACE_LEVEL_INFORMATION, lines[1].level);
    // Sequence numbers strictly increase, but two lines may share a timestamp, so time is only
    // checked as non-decreasing.
    EXPECT_LT(lines[0].sequence, lines[1].sequence);
    EXPECT_LE(lines[0].time, lines[1].time);
}

TEST_F(Trace, DbgPrintGoesToTheDebugStream)
{
    EXPECT_EQ(ULONG(STATUS_SUCCESS), DbgPrint("value %lu %S\n", 7UL, u"w\u00E9"));
    // A format containing %n is not expanded. The call still succeeds, and the line keeps the raw
    // format behind "<bad format> ". DPFLTR_ERROR_LEVEL becomes TRACE_LEVEL_ERROR, and the
    // component id goes into flags.
    EXPECT_EQ(ULONG(STATUS_SUCCESS), DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "bad %n"));
    std::vector<host::TraceLine> lines = host::TraceSnapshot(host::ImageMain());
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("value 7 w\xC3\xA9\n", lines[0].text);
    EXPECT_EQ(host::TraceStream::DbgPrint, lines[0].stream);
    EXPECT_EQ(TRACE_LEVEL_INFORMATION, lines[0].level);
    EXPECT_EQ("<bad format> bad %n", lines[1].text);
    EXPECT_EQ(TRACE_LEVEL_ERROR, lines[1].level);
    EXPECT_EQ(ULONG(DPFLTR_IHVDRIVER_ID), lines[1].flags);
}

TEST_F(Trace, RingsAreBoundedPerImageAndSearchable)
{
    host::Image* other = host::ImageRegister("other", reinterpret_cast<const void*>(&strlen));
    // Three lines per image: of main's five lines only "main 2" to "main 4" stay, while the other
    // image keeps its own ring.
    host::TraceSetRingSize(3);
    for (int i = 0; i < 5; i++)
        DbgPrint("main %d", i);
    host::TraceWrite(other, host::TraceStream::Etw, TRACE_LEVEL_WARNING, 0, "Fn", "other 0");

    using Lines = std::vector<std::string>;
    EXPECT_EQ((Lines{"main 2", "main 3", "main 4"}), Texts(host::TraceSnapshot(host::ImageMain())));
    EXPECT_EQ((Lines{"other 0"}), Texts(host::TraceSnapshot(other)));
    // Without an image, the snapshot merges every ring in sequence order, so "other 0", written
    // last, comes last.
    EXPECT_EQ((Lines{"main 2", "main 3", "main 4", "other 0"}), Texts(host::TraceSnapshot()));
    // TraceFind matches a substring across all images: "3" occurs only in "main 3".
    EXPECT_EQ((Lines{"main 3"}), Texts(host::TraceFind("3")));
    // The pattern is anchored at both ends, so "main 4" and any "other <digit>" match, and nothing
    // else.
    EXPECT_EQ((Lines{"main 4", "other 0"}), Texts(host::TraceMatch(std::regex("^(main 4|other \\d)$"))));
    EXPECT_TRUE(host::TraceFind("main", other).empty());

    host::TraceSetRingSize(2); // shrinking keeps the newest
    EXPECT_EQ((Lines{"main 3", "main 4"}), Texts(host::TraceSnapshot(host::ImageMain())));
    // Clearing one image empties only its ring; the other image's single line remains in the
    // merged snapshot.
    host::TraceClear(host::ImageMain());
    EXPECT_TRUE(host::TraceSnapshot(host::ImageMain()).empty());
    EXPECT_EQ(1u, host::TraceSnapshot().size());
}

TEST_F(Trace, LongLinesAreKeptWhole)
{
    std::string payload(3000, 'x');
    // %!bool! prints true as "true". The 3000-character argument is stored without truncation.
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_DRIVER, "[%s] %!bool!", payload.c_str(), true);
    EXPECT_EQ("[" + payload + "] true", host::TraceSnapshot(host::ImageMain()).at(0).text);
}

// A line keeps what its arguments held when it was traced, even when its format was a caller's buffer.
// Lines longer than a record keep their start and the values after the cut string.
TEST_F(Trace, LinesKeepTheirArgumentsAsTraced)
{
    // The format sits in a writable array so it can be overwritten after the call; the recorded
    // line must not depend on it afterwards.
    char format[] = "%s %wZ %d";
    char name[] = "before";
    WCHAR wide[] = u"counted";
    // Length is 14 bytes, which is the seven UTF-16 units of "counted". MaximumLength is the
    // array's 16 bytes, which include the terminator.
    UNICODE_STRING counted = {14, sizeof(wide), wide};
    UCHAR mac[6] = {1, 2, 3, 4, 5, 6};
    // %!MACADDR! reads six bytes and prints each as two hex digits joined by dashes:
    // 01-02-03-04-05-06.
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "%s %wZ %!MACADDR!", name, &counted, mac);
    DbgPrint(format, name, &counted, 3);
    // Every source the two lines read from is changed after tracing; the expected texts still show
    // the old values.
    strcpy(format, "%d");
    strcpy(name, "after!");
    wide[0] = u'X';
    mac[0] = 0xFF;
    std::vector<host::TraceLine> lines = host::TraceSnapshot(host::ImageMain());
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("before counted 01-02-03-04-05-06", lines[0].text);
    EXPECT_EQ("before counted 3", lines[1].text);

    std::string huge(20000, 'y');
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "[%s] %d %!STATUS!", huge.c_str(), 5, STATUS_TIMEOUT);
    std::string text = host::TraceSnapshot(host::ImageMain()).back().text;
    ASSERT_GT(text.size(), 4000u);
    // The count of 'y's is the text size minus 15: one for "[" and fourteen for "] 5 0x00000102".
    // STATUS_TIMEOUT prints as 0x00000102, and the 5 after the cut string survives.
    EXPECT_EQ("[" + std::string(text.size() - 15, 'y') + "] 5 0x00000102", text);
}

// Short and long lines wrap round a small ring: the newest lines stay, each whole.
TEST_F(Trace, RingsWrapWithLinesOfAnyLength)
{
    host::TraceSetRingSize(5);
    // Every third i (0, 3, 6, ...) gets 1500 characters and the rest get 3, with the letter
    // cycling through a to z, so long and short lines interleave.
    auto fill = [](int i) { return std::string(i % 3 == 0 ? 1500 : 3, char('a' + i % 26)); };
    auto text = [&](int i) { return std::to_string(i) + " " + fill(i); };
    for (int i = 0; i < 40; i++) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "%d %s", i, fill(i).c_str());
        // Read as the ring wraps: lines read before and overwritten since are not read again.
        std::vector<host::TraceLine> lines = host::TraceSnapshot(host::ImageMain());
        // Until the ring fills, the snapshot holds i + 1 lines; after that it holds five. The
        // oldest is i - size + 1, for example text(3) when i is 7.
        ASSERT_EQ(std::min(i + 1, 5), static_cast<int>(lines.size()));
        EXPECT_EQ(text(i - static_cast<int>(lines.size()) + 1), lines.front().text);
        EXPECT_EQ(text(i), lines.back().text);
    }
    std::vector<host::TraceLine> lines = host::TraceSnapshot(host::ImageMain());
    ASSERT_EQ(5u, lines.size());
    for (int i = 35; i < 40; i++)
        EXPECT_EQ(text(i), lines[i - 35].text);
    host::TraceSetRingSize(100); // growing keeps what is there
    EXPECT_EQ(5u, host::TraceSnapshot(host::ImageMain()).size());
}

TEST_F(Trace, FilterDropsDisabledMessages)
{
    // Level WARNING with only the TRACE_DRIVER bit: VERBOSE lies above WARNING, and TRACE_QUEUE's
    // bit is off, so each macro below answers by both tests.
    host::TraceSetWppFilter(TRACE_LEVEL_WARNING, TRACE_DRIVER);
    EXPECT_TRUE(WPP_FLAG_ENABLED(TRACE_DRIVER));
    EXPECT_FALSE(WPP_LEVEL_ENABLED(TRACE_QUEUE));
    EXPECT_FALSE(WPP_LEVEL_FLAGS_ENABLED(TRACE_LEVEL_VERBOSE, TRACE_DRIVER));
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "kept");
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_DRIVER, "too verbose");
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "flag off");
    // Only the message that passes both the level test and the flag test is recorded.
    EXPECT_EQ(std::vector<std::string>{"kept"}, Texts(host::TraceSnapshot(host::ImageMain())));
}

TEST_F(Trace, InitAndCleanupInBothForms)
{
    UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\Test");
    auto* driver = reinterpret_cast<struct _DRIVER_OBJECT*>(&path); // only its identity matters
    EXPECT_FALSE(host::TraceWppActive(host::ImageMain()));
    // Tracing is set up in two forms: with a driver object and registry path, and with a service
    // name alone. Each form is paired with its own cleanup, and TraceWppActive follows the main
    // image's state through both.
    WPP_INIT_TRACING(driver, &path);
    EXPECT_TRUE(host::TraceWppActive(host::ImageMain()));
    WPP_CLEANUP(driver);
    EXPECT_FALSE(host::TraceWppActive(host::ImageMain()));
    WPP_INIT_TRACING(u"TestService");
    EXPECT_TRUE(host::TraceWppActive(host::ImageMain()));
    WPP_CLEANUP();
    EXPECT_FALSE(host::TraceWppActive(host::ImageMain()));
}

TEST_F(Trace, SubscribersSeeLinesAsTheyCome)
{
    std::vector<std::string> seen;
    // The id returned is the handle for TraceUnsubscribe; the callback receives each line after it
    // is recorded.
    int id = host::TraceSubscribe([&](const host::TraceLine& line) {
        seen.push_back(line.text);
        // Tracing from inside the callback re-enters the sink, and the nested line reaches this
        // subscriber too, so seen gets two entries.
        if (line.text == "first")
            DbgPrint("from the subscriber"); // called outside the sink's lock
    });
    DbgPrint("first");
    host::TraceUnsubscribe(id);
    // This line is still recorded (three lines in the snapshot) but no longer delivered.
    DbgPrint("after");
    EXPECT_EQ((std::vector<std::string>{"first", "from the subscriber"}), seen);
    EXPECT_EQ(3u, host::TraceSnapshot().size());
}

// An unsubscribe waits for a delivery under way on another thread, so the subscriber's owner may go
// once it returns; and a line traced after it reaches no one. The delivery goes on after the
// unsubscribe began, for as long as it does not return: one that returns early finds it unfinished.
TEST_F(Trace, UnsubscribeWaitsForADeliveryUnderWay)
{
    std::atomic<bool> inside{false}, unsubscribing{false}, returned{false}, delivered{false};
    std::atomic<int> calls{0};
    int id = host::TraceSubscribe([&](const host::TraceLine&) {
        calls++;
        inside = true;
        // The delivery holds until the unsubscribe has begun. It then yields up to 10000 times,
        // stopping early if the unsubscribe has returned; in that case delivered is still false
        // when the unsubscriber reads it.
        while (!unsubscribing)
            std::this_thread::yield();
        for (int i = 0; i < 10000 && !returned; i++)
            std::this_thread::yield();
        delivered = true;
    });
    std::thread tracer([] { DbgPrint("slow delivery"); });
    while (!inside)
        std::this_thread::yield();
    bool deliveredAtReturn = false;
    std::thread unsubscriber([&] {
        unsubscribing = true;
        host::TraceUnsubscribe(id);
        // Delivered is read before returned is set, so the value shows whether the delivery
        // finished before the unsubscribe returned.
        deliveredAtReturn = delivered.load();
        returned = true;
    });
    unsubscriber.join();
    tracer.join();
    EXPECT_TRUE(deliveredAtReturn) << "the unsubscribe returned during the delivery";
    DbgPrint("after");
    // The count stays at one because "after" is traced once the subscriber is gone.
    EXPECT_EQ(1, calls.load());
}

// A delivery walks the subscriber list it began with to its end, although subscribers that come and go
// meanwhile replace the list (under the address sanitizer a freed list shows at once).
TEST_F(Trace, SubscribersComingAndGoingLeaveADeliveryUnderWayWhole)
{
    std::atomic<bool> inside{false}, changed{false};
    std::atomic<int> secondCalls{0};
    // The first subscriber keeps the delivery inside the list it began with until the list has
    // been replaced.
    int first = host::TraceSubscribe([&](const host::TraceLine&) {
        inside = true;
        while (!changed)
            std::this_thread::yield();
    });
    int second = host::TraceSubscribe([&](const host::TraceLine&) { secondCalls++; });
    std::thread tracer([] { DbgPrint("delivered while the list changes"); });
    while (!inside)
        std::this_thread::yield();
    for (int i = 0; i < 3; i++)
        host::TraceUnsubscribe(host::TraceSubscribe([](const host::TraceLine&) {}));
    changed = true;
    tracer.join();
    // The second subscriber, reached after the list changed, still gets the line exactly once.
    EXPECT_EQ(1, secondCalls.load());
    host::TraceUnsubscribe(first);
    host::TraceUnsubscribe(second);
}

TEST_F(Trace, QuietByDefaultAndWwanTracePrints)
{
    // One error line and one verbose line are traced, and the stderr text they produce is
    // returned.
    auto printed = [](const char* text) {
        testing::internal::CaptureStderr();
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "%s error", text);
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_DRIVER, "%s verbose", text);
        return testing::internal::GetCapturedStderr();
    };
    unsetenv("WWAN_TRACE");
    // The variable takes effect only when TraceReadEnvironment runs, so every change here is
    // followed by a call to it.
    host::TraceReadEnvironment();
    EXPECT_EQ("", printed("quiet"));

    setenv("WWAN_TRACE", "1", 1);
    host::TraceReadEnvironment();
    std::string all = printed("on");
    // A printed line gives the image name, the stream, the level as L<n> (L2 for
    // TRACE_LEVEL_ERROR), the function, and then the text. Here the function is the lambda's
    // operator().
    EXPECT_NE(std::string::npos, all.find("main wpp L2 operator(): on error\n")) << all;
    EXPECT_NE(std::string::npos, all.find("on verbose")) << all;

    setenv("WWAN_TRACE", "2", 1);
    host::TraceReadEnvironment();
    // With "2" the error line is printed but the verbose one is not.
    std::string errors = printed("level");
    EXPECT_NE(std::string::npos, errors.find("level error")) << errors;
    EXPECT_EQ(std::string::npos, errors.find("level verbose")) << errors;
    // Unsetting the variable here keeps it from reaching later tests.
    unsetenv("WWAN_TRACE");
}

// Writers of two images record side by side (a ring each): every line kept, each ring and the merged
// snapshot in sequence order, no sequence given twice.
TEST_F(Trace, ConcurrentWritersKeepEveryLine)
{
    host::Image* other = host::ImageRegister("other", reinterpret_cast<const void*>(&strlen));
    // Each image gets 4 × 500 = 2000 lines and the merged snapshot 4000, all within the 4096-line
    // ring set by Reset.
    constexpr int kThreads = 4, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, other] {
            for (int i = 0; i < kLines; i++) {
                TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "thread %d line %d", t, i);
                host::TraceWrite(other, host::TraceStream::Etw, TRACE_LEVEL_INFORMATION, 0, "Fn", "other");
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (const host::Image* image : {static_cast<const host::Image*>(host::ImageMain()),
                                     static_cast<const host::Image*>(other)}) {
        std::vector<host::TraceLine> lines = host::TraceSnapshot(image);
        ASSERT_EQ(size_t(kThreads * kLines), lines.size());
        for (size_t i = 1; i < lines.size(); i++)
            EXPECT_LT(lines[i - 1].sequence, lines[i].sequence);
    }
    std::vector<host::TraceLine> all = host::TraceSnapshot();
    ASSERT_EQ(size_t(2 * kThreads * kLines), all.size());
    for (size_t i = 1; i < all.size(); i++)
        EXPECT_LT(all[i - 1].sequence, all[i].sequence);
    // The trailing space limits the search to thread 2's lines, each of which matches once.
    EXPECT_EQ(size_t(kLines), host::TraceFind("thread 2 ").size());
}

// Readers, resizes and clears run beside writers that lap a small ring: every line read is whole.
TEST_F(Trace, ReadersBesideWritersSeeOnlyWholeLines)
{
    // Sixteen lines against 6000 writes: the writers lap the ring many times.
    host::TraceSetRingSize(16);
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; t++)
        writers.emplace_back([t] {
            // Writer 0 writes 600-character fills and the others write 10, so lines of two sizes
            // wrap the ring together.
            std::string fill(t == 0 ? 600 : 10, char('a' + t));
            for (int i = 0; i < 2000; i++)
                TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DRIVER, "w%d %d %s", t, i, fill.c_str());
        });
    auto whole = [](const std::string& text) {
        int t = -1, i = -1, used = 0;
        // %n stores how many characters were consumed and is not counted in sscanf's result, so a
        // good prefix returns 2. Everything after it must be exactly the fill for t, or the line
        // is torn.
        if (sscanf(text.c_str(), "w%d %d %n", &t, &i, &used) != 2 || t < 0 || t > 2)
            return false;
        return text.substr(used) == std::string(t == 0 ? 600 : 10, char('a' + t));
    };
    std::thread reader([&] {
        for (int round = 0; !done; round++) {
            for (const host::TraceLine& line : host::TraceSnapshot(host::ImageMain()))
                EXPECT_TRUE(whole(line.text)) << line.text;
            // A resize every seventh round, alternating between 8 and 32, and a clear every
            // eleventh round, both run beside the writers.
            if (round % 7 == 3)
                host::TraceSetRingSize(round % 2 ? 8 : 32);
            if (round % 11 == 5)
                host::TraceClear(host::ImageMain());
        }
    });
    for (std::thread& writer : writers)
        writer.join();
    done = true;
    reader.join();
    DbgPrint("last");
    // After all the resizes and clears, a new line still lands at the ring's newest end.
    EXPECT_EQ("last", host::TraceSnapshot(host::ImageMain()).back().text);
}

} // namespace
