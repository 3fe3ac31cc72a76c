// The process's trace sink: per-image rings of binary records, subscribers and optional printing.
//
// A line is kept as its format and raw arguments (FormatCapture) in fixed-size slots of its image's ring;
// its text is made (FormatRecord) only when something reads it. Writers take no lock: a line claims its
// slots with one atomic add and publishes each slot under a sequence stamp. Readers copy a slot and keep
// the copy only if its stamp did not change meanwhile. Every word of a slot is accessed atomically, so a
// reader racing a writer drops a torn copy instead of reading half-written memory.
#include <host/trace.h>

#include <host/format.h>
#include <host/image.h>
#include "kernel/snapshot_list.h"
#include <wdm.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace host {
namespace {

// A slot is a stamp and 31 words: the line's header, then a chunk of its arguments. A line whose
// arguments need more claims consecutive slots.
constexpr size_t kSlotWords = 32;
constexpr size_t kHeaderWords = 6;
constexpr size_t kChunkWords = kSlotWords - 1 - kHeaderWords;
constexpr size_t kMaxChunks = 32;
constexpr size_t kMaxRecordWords = kChunkWords * kMaxChunks; // 6400 bytes of arguments

using Words = std::array<uint64_t, kSlotWords - 1>;

// How a line's format is kept.
enum class Kind : uint8_t {
    Literal, // a pointer to a literal: WPP formats, and the sink's own; images stay mapped after unload
    Copied,  // copied at the start of the record (DbgPrint may pass any buffer)
};

struct Header {
    ULONG64 sequence = 0;
    LONGLONG time = 0;
    const char* format = nullptr;   // Literal
    const char* function = nullptr; // a literal: __func__ or the caller's name
    ULONG flags = 0;
    UCHAR level = 0;
    TraceStream stream = TraceStream::Wpp;
    Kind kind = Kind::Literal;
    bool wpp = false;
    uint16_t formatBytes = 0; // Copied: the record's bytes that hold the format
    uint16_t size = 0;        // the record's bytes
    uint8_t chunk = 0;
    uint8_t chunks = 1;
};
static_assert(kMaxRecordWords * 8 <= UINT16_MAX);

void Encode(const Header& h, uint64_t* words)
{
    words[0] = h.sequence;
    words[1] = static_cast<uint64_t>(h.time);
    words[2] = reinterpret_cast<uintptr_t>(h.format);
    words[3] = reinterpret_cast<uintptr_t>(h.function);
    words[4] = h.flags | uint64_t(h.level) << 32 | uint64_t(h.stream) << 40 | uint64_t(h.kind) << 48 |
               uint64_t(h.wpp) << 56;
    words[5] = h.size | uint64_t(h.formatBytes) << 16 | uint64_t(h.chunk) << 32 | uint64_t(h.chunks) << 40;
}

Header Decode(const uint64_t* words)
{
    Header h;
    h.sequence = words[0];
    h.time = static_cast<LONGLONG>(words[1]);
    h.format = reinterpret_cast<const char*>(words[2]);
    h.function = reinterpret_cast<const char*>(words[3]);
    h.flags = static_cast<ULONG>(words[4]);
    h.level = static_cast<UCHAR>(words[4] >> 32);
    h.stream = static_cast<TraceStream>(static_cast<uint8_t>(words[4] >> 40));
    h.kind = static_cast<Kind>(static_cast<uint8_t>(words[4] >> 48));
    h.wpp = (words[4] >> 56) & 1;
    h.size = static_cast<uint16_t>(words[5]);
    h.formatBytes = static_cast<uint16_t>(words[5] >> 16);
    h.chunk = static_cast<uint8_t>(words[5] >> 32);
    h.chunks = static_cast<uint8_t>(words[5] >> 40);
    return h;
}

// Stamps: 0 never written, (position + 1) * 2 holds that position's chunk, plus 1 while being written.
uint64_t StampOf(uint64_t position)
{
    return (position + 1) * 2;
}

struct Slot {
    uint64_t stamp;
    uint64_t words[kSlotWords - 1];
};

template <typename T>
std::atomic_ref<T> Atomic(T& value)
{
    return std::atomic_ref<T>(value);
}

// Zeroed pages from calloc: a large ring costs memory only as lines fill it.
struct Storage {
    explicit Storage(size_t count) : count(count), slots(static_cast<Slot*>(calloc(count, sizeof(Slot))))
    {
        if (slots == nullptr)
            abort();
    }
    ~Storage() { free(slots); }
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    Slot& At(uint64_t position) { return slots[position % count]; }

    size_t count;
    Slot* slots;
};

// Writes one chunk at `position`. A slot still being written for an older position is waited for (the
// ring has come round during that write); a slot already holding a newer position keeps it.
void Publish(Slot& slot, uint64_t position, const uint64_t* words, size_t count)
{
    uint64_t mine = StampOf(position);
    uint64_t seen = Atomic(slot.stamp).load(std::memory_order_relaxed);
    for (unsigned spins = 0;; spins++) {
        if ((seen | 1) > (mine | 1))
            return;
        if (seen & 1) {
            if (spins > 64)
                std::this_thread::yield();
            seen = Atomic(slot.stamp).load(std::memory_order_relaxed);
            continue;
        }
        if (Atomic(slot.stamp).compare_exchange_weak(seen, mine | 1, std::memory_order_acquire,
                                                     std::memory_order_relaxed))
            break;
    }
    // Release stores: a reader that loads any of these words then sees the odd stamp (no fences, which
    // ThreadSanitizer does not model).
    for (size_t i = 0; i < count; i++)
        Atomic(slot.words[i]).store(words[i], std::memory_order_release);
    Atomic(slot.stamp).store(mine, std::memory_order_release);
}

// Copies the chunk at `position`; false when the slot holds another position or changed meanwhile.
bool Read(Slot& slot, uint64_t position, Words& words)
{
    uint64_t expected = StampOf(position);
    if (Atomic(slot.stamp).load(std::memory_order_acquire) != expected)
        return false;
    for (size_t i = 0; i < words.size(); i++)
        words[i] = Atomic(slot.words[i]).load(std::memory_order_acquire);
    return Atomic(slot.stamp).load(std::memory_order_relaxed) == expected;
}

// A line already made into text, by the position of its first slot: a published record never changes,
// so a reader makes each line once however often the ring is read (tests poll for a line every step).
struct Rendered {
    TraceLine line;
    uint8_t chunks = 1;
};

// An image's ring. Positions count every slot ever claimed; the storage holds the last `count` of them.
// A resize frees the old storage only once nobody uses it: readers count themselves in `users`, writers
// mark the storage they write in their own thread's mark (below). Writers never touch the rendered
// lines; readers hold `reading` for them. The head, which every writer moves, has a cache line of its own
// so that the storage pointer every writer reads stays shared.
struct Ring {
    Ring(Image* image, size_t count) : image(image), storage(new Storage(count)) {}

    Image* image;
    std::atomic<Storage*> storage;
    alignas(64) std::atomic<uint64_t> head{0}; // the next position to claim
    alignas(64) std::atomic<uint64_t> cleared{0}; // positions before this one were cleared
    std::atomic<int> users{0};
    std::mutex reading;
    std::map<uint64_t, Rendered> rendered; // positions at or after the oldest a reader looked at
};

// A writer's mark: the storage its thread is writing into, on a line of its own. A count shared by the
// ring's writers made every line traced move one cache line between processors twice.
struct alignas(64) WriterMark {
    std::atomic<Storage*> inside{nullptr};
};

struct Marks {
    std::mutex lock;
    std::vector<WriterMark*> all;
};

Marks& TheMarks()
{
    static Marks* marks = new Marks; // lives until exit: threads end at any time
    return *marks;
}

// Trivially destructible, so that a line traced while the thread's own objects are destroyed finds no
// mark and falls back to the ring's count.
thread_local WriterMark* t_mark = nullptr;
thread_local bool t_markGone = false;

struct MarkOwner {
    WriterMark mark;
    MarkOwner()
    {
        std::lock_guard<std::mutex> guard(TheMarks().lock);
        TheMarks().all.push_back(&mark);
    }
    ~MarkOwner()
    {
        t_mark = nullptr;
        t_markGone = true;
        std::lock_guard<std::mutex> guard(TheMarks().lock);
        std::erase(TheMarks().all, &mark);
    }
};

WriterMark* ThreadMark()
{
    if (t_mark == nullptr && !t_markGone) {
        thread_local MarkOwner owner;
        t_mark = &owner.mark;
    }
    return t_mark;
}

// A reader or writer inside a ring's storage. Readers count themselves in the ring's `users`; a writer
// with its thread's mark names the storage there before it reads the pointer again, so that a resize
// either sees the mark or the writer sees the new storage (both sequentially consistent).
class Using {
public:
    explicit Using(Ring& ring, WriterMark* mark = nullptr) : ring_(ring), mark_(mark)
    {
        if (mark_ == nullptr) {
            ring_.users.fetch_add(1, std::memory_order_seq_cst);
            storage_ = ring_.storage.load(std::memory_order_seq_cst);
            return;
        }
        storage_ = ring_.storage.load(std::memory_order_relaxed);
        for (;;) {
            mark_->inside.store(storage_, std::memory_order_seq_cst);
            Storage* now = ring_.storage.load(std::memory_order_seq_cst);
            if (now == storage_)
                break;
            storage_ = now;
        }
    }
    ~Using()
    {
        if (mark_ == nullptr)
            ring_.users.fetch_sub(1, std::memory_order_release);
        else
            mark_->inside.store(nullptr, std::memory_order_release);
    }
    Using(const Using&) = delete;
    Using& operator=(const Using&) = delete;
    Storage& storage() const { return *storage_; }

private:
    Ring& ring_;
    WriterMark* mark_;
    Storage* storage_;
};

// Waits until no reader or writer is inside `old`, which the ring no longer points to.
void WaitUnused(Ring& ring, Storage* old)
{
    while (ring.users.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
    std::lock_guard<std::mutex> guard(TheMarks().lock);
    for (WriterMark* mark : TheMarks().all)
        while (mark->inside.load(std::memory_order_seq_cst) == old)
            std::this_thread::yield();
}

// The first position a reader looks at.
uint64_t Oldest(const Ring& ring, const Storage& storage, uint64_t head)
{
    uint64_t start = head > storage.count ? head - storage.count : 0;
    return std::max(start, ring.cleared.load(std::memory_order_acquire));
}

// A subscriber is called outside the sink's lock; its call lock lets an unsubscribe wait for a delivery
// under way, so that the subscriber's owner may be gone once it returns. Recursive: a subscriber may trace.
struct Subscriber {
    TraceSubscriber call;
    std::recursive_mutex calling;
    bool gone = false;
};

// Rings are never freed (a cleared ring is emptied), so that writers hold no lock to find theirs. The
// first kTableRings are found without a lock; the table's entries are set before `rings` counts them.
constexpr size_t kTableRings = 256;

// The sink's lock guards making rings and the ring size.
struct Sink {
    std::mutex lock;
    std::array<std::pair<const Image*, Ring*>, kTableRings> table{};
    std::atomic<size_t> rings{0};
    std::unordered_map<const Image*, Ring*> overflow;
    std::atomic<size_t> ringSize{4096};
    SnapshotList<std::shared_ptr<Subscriber>> subscriptions;
    std::atomic<UCHAR> printLevel{0};
    // Last and on a line of its own: every line traced moves it, and every writer reads the fields above.
    alignas(64) std::atomic<ULONG64> sequence{0};

    Sink() { ReadEnvironment(); }

    void ReadEnvironment()
    {
        const char* value = getenv("WWAN_TRACE");
        long level = value ? strtol(value, nullptr, 10) : 0;
        if (level == 1)
            level = 5; // "on": every level up to verbose
        printLevel.store(static_cast<UCHAR>(std::clamp(level, 0L, 255L)));
    }

    // Slots per ring: a line's chunks always fit beside the lines kept.
    size_t SlotCount() const { return ringSize.load() + kMaxChunks; }

    Ring* Find(const Image* image)
    {
        size_t count = rings.load(std::memory_order_acquire);
        for (size_t i = 0; i < count; i++)
            if (table[i].first == image)
                return table[i].second;
        if (count < kTableRings)
            return nullptr;
        std::lock_guard<std::mutex> guard(lock);
        auto found = overflow.find(image);
        return found == overflow.end() ? nullptr : found->second;
    }

    Ring& Get(Image* image)
    {
        if (Ring* ring = Find(image))
            return *ring;
        std::lock_guard<std::mutex> guard(lock);
        size_t count = rings.load(std::memory_order_relaxed);
        for (size_t i = 0; i < count; i++)
            if (table[i].first == image)
                return *table[i].second;
        auto* ring = new Ring(image, SlotCount());
        if (count < kTableRings) {
            table[count] = {image, ring};
            rings.store(count + 1, std::memory_order_release);
        } else {
            auto [entry, made] = overflow.emplace(image, ring);
            if (!made) {
                delete ring;
                ring = entry->second;
            }
        }
        return *ring;
    }

    // Under the lock.
    std::vector<Ring*> All() const
    {
        std::vector<Ring*> all;
        for (size_t i = 0; i < rings.load(std::memory_order_relaxed); i++)
            all.push_back(table[i].second);
        for (const auto& [image, ring] : overflow)
            all.push_back(ring);
        return all;
    }
};

Sink& TheSink()
{
    static Sink* sink = new Sink; // lives until exit: lines arrive from any thread
    return *sink;
}

// The text of a record; a Copied format is read back first.
std::string Render(const Header& h, const uint64_t* record)
{
    std::string copied;
    const char* format = h.format;
    const uint64_t* args = record;
    size_t size = h.size;
    if (h.kind == Kind::Copied) {
        copied = Render(Header{.format = "%s", .size = h.formatBytes}, record);
        format = copied.c_str();
        args += h.formatBytes / sizeof(uint64_t);
        size -= h.formatBytes;
    }
    FormatOptions options{.wpp = h.wpp, .function = h.function};
    char stack[512];
    size_t length = FormatRecord(stack, sizeof(stack), format, args, size, options);
    if (length == kFormatRefused) // a copied format cut short
        return std::string("<bad format> ") + format;
    if (length < sizeof(stack))
        return std::string(stack, length);
    std::string text(length, '\0');
    FormatRecord(text.data(), length + 1, format, args, size, options);
    return text;
}

TraceLine MakeLine(Image* image, const Header& h, const uint64_t* record)
{
    TraceLine line;
    line.sequence = h.sequence;
    line.time = h.time;
    line.image = image;
    line.stream = h.stream;
    line.level = h.level;
    line.flags = h.flags;
    line.function = h.function ? h.function : "";
    line.text = Render(h, record);
    return line;
}

void Print(const TraceLine& line)
{
    const std::string& image = line.image ? ImageName(line.image) : std::string();
    fprintf(stderr, "[%12.6f] %s %s L%u %s%s%s\n", line.time / 1e7, image.c_str(), TraceStreamName(line.stream),
            line.level, line.function.c_str(), line.function.empty() ? "" : ": ", line.text.c_str());
}

// Claims the line's slots in its image's ring and publishes them.
void Store(Ring& ring, Header h, const uint64_t* record)
{
    size_t words = (h.size + sizeof(uint64_t) - 1) / sizeof(uint64_t);
    h.chunks = static_cast<uint8_t>(std::max<size_t>(1, (words + kChunkWords - 1) / kChunkWords));
    Using use(ring, ThreadMark());
    uint64_t position = ring.head.fetch_add(h.chunks, std::memory_order_relaxed);
    for (h.chunk = 0; h.chunk < h.chunks; h.chunk++) {
        uint64_t slot[kSlotWords - 1];
        Encode(h, slot);
        size_t offset = h.chunk * kChunkWords;
        size_t count = std::min(kChunkWords, words - std::min(words, offset));
        std::copy_n(record + offset, count, slot + kHeaderWords);
        Publish(use.storage().At(position + h.chunk), position + h.chunk, slot, kHeaderWords + count);
    }
}

// Records a line whose record is already captured, then prints it and hands it to subscribers.
void Write(Image* image, Header h, const uint64_t* record)
{
    Sink& sink = TheSink();
    h.time = static_cast<LONGLONG>(KeQueryInterruptTime());
    h.sequence = sink.sequence.fetch_add(1, std::memory_order_relaxed) + 1;
    Store(sink.Get(image), h, record);

    bool print = sink.printLevel.load(std::memory_order_relaxed) >= std::max<UCHAR>(h.level, 1);
    bool deliver = !sink.subscriptions.Empty();
    if (!print && !deliver)
        return;
    TraceLine line = MakeLine(image, h, record);
    if (print)
        Print(line);
    if (!deliver)
        return;
    // Held for the whole walk: an unsubscribe meanwhile replaces the list, and the last holder frees it.
    const auto subscriptions = sink.subscriptions.Snapshot();
    for (const auto& subscription : *subscriptions) {
        Subscriber& subscriber = *subscription.second;
        std::lock_guard<std::recursive_mutex> calling(subscriber.calling);
        if (!subscriber.gone)
            subscriber.call(line);
    }
}

size_t CaptureArgs(uint64_t* record, size_t capacity, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    size_t used = FormatCapture(record, capacity, format, args, {.literal = true});
    va_end(args);
    return used;
}

// The lines of one ring that `keep` takes, oldest first, of at most the ring size's newest lines. Each
// line is made into text once; later reads take it from `rendered`.
template <typename Keep> std::vector<TraceLine> Lines(Ring& ring, Keep keep)
{
    std::lock_guard<std::mutex> guard(ring.reading);
    std::vector<const TraceLine*> found;
    {
        Using use(ring);
        Storage& storage = use.storage();
        uint64_t head = ring.head.load(std::memory_order_acquire);
        uint64_t start = Oldest(ring, storage, head);
        auto known = ring.rendered.begin();
        while (known != ring.rendered.end() && known->first < start)
            known = ring.rendered.erase(known);
        Words words;
        uint64_t record[kMaxRecordWords];
        for (uint64_t position = start; position < head;) {
            while (known != ring.rendered.end() && known->first < position)
                ++known;
            if (known != ring.rendered.end() && known->first == position) {
                found.push_back(&known->second.line);
                position += known->second.chunks;
                continue;
            }
            // Not made yet: a line's chunks are read whole, each checked to be this line's own.
            if (!Read(storage.At(position), position, words)) {
                position++;
                continue;
            }
            Header h = Decode(words.data());
            if (h.chunk != 0 || h.chunks > kMaxChunks || position + h.chunks > head) {
                position++;
                continue;
            }
            bool whole = true;
            for (size_t c = 0; c < h.chunks && whole; c++) {
                if (c != 0) {
                    Header part;
                    whole = Read(storage.At(position + c), position + c, words) &&
                            (part = Decode(words.data()), part.sequence == h.sequence && part.chunk == c);
                }
                std::copy_n(words.data() + kHeaderWords, kChunkWords, record + c * kChunkWords);
            }
            if (!whole) {
                position++;
                continue;
            }
            known = ring.rendered.emplace_hint(known, position, Rendered{MakeLine(ring.image, h, record), h.chunks});
            found.push_back(&known->second.line);
            position += h.chunks;
        }
    }
    // Writers take positions and sequences apart; the ring size bounds the lines, not the slots.
    std::sort(found.begin(), found.end(),
              [](const TraceLine* a, const TraceLine* b) { return a->sequence < b->sequence; });
    size_t limit = TheSink().ringSize.load();
    size_t first = found.size() > limit ? found.size() - limit : 0;
    std::vector<TraceLine> lines;
    for (size_t i = first; i < found.size(); i++)
        if (keep(*found[i]))
            lines.push_back(*found[i]);
    return lines;
}

void Clear(Ring& ring)
{
    uint64_t head = ring.head.load(std::memory_order_acquire);
    uint64_t cleared = ring.cleared.load(std::memory_order_relaxed);
    while (cleared < head && !ring.cleared.compare_exchange_weak(cleared, head, std::memory_order_release))
        ;
}

// Moves a ring to storage of `count` slots, keeping its newest `lines` lines; under the sink's lock.
void Resize(Ring& ring, size_t count, size_t lines)
{
    auto* fresh = new Storage(count);
    Storage* old = ring.storage.exchange(fresh, std::memory_order_seq_cst);
    WaitUnused(ring, old);
    uint64_t head = ring.head.load(std::memory_order_acquire);
    uint64_t oldest = Oldest(ring, *old, head);
    Words words;
    uint64_t first = head;
    for (size_t found = 0; first > oldest && found < lines; first--)
        if (Read(old->At(first - 1), first - 1, words) && Decode(words.data()).chunk == 0)
            found++;
    // Oldest first: where two positions share a slot of the new storage, the newer stays.
    for (uint64_t position = first; position < head; position++)
        if (Read(old->At(position), position, words))
            Publish(fresh->At(position), position, words.data(), words.size());
    delete old;
    // The lines dropped here may still be rendered: they are made again from what the storage keeps.
    std::lock_guard<std::mutex> guard(ring.reading);
    ring.rendered.clear();
}

} // namespace

const char* TraceStreamName(TraceStream stream)
{
    switch (stream) {
    case TraceStream::Wpp: return "wpp";
    case TraceStream::DbgPrint: return "debug";
    case TraceStream::Etw: return "etw";
    }
    return "?";
}

void TraceWrite(Image* image, TraceStream stream, UCHAR level, ULONG flags, const char* function,
                std::string_view text)
{
    uint64_t record[kMaxRecordWords];
    ANSI_STRING counted{};
    counted.Length = counted.MaximumLength = static_cast<USHORT>(std::min<size_t>(text.size(), MAXUSHORT));
    counted.Buffer = const_cast<char*>(text.data());
    Header h{.format = "%Z", .function = function, .flags = flags, .level = level, .stream = stream};
    h.size = static_cast<uint16_t>(CaptureArgs(record, sizeof(record), h.format, &counted));
    Write(image, h, record);
}

void TraceWriteV(Image* image, TraceStream stream, UCHAR level, ULONG flags, const char* function, bool wpp,
                 const char* format, va_list args)
{
    uint64_t record[kMaxRecordWords];
    Header h{.format = format, .function = function, .flags = flags, .level = level, .stream = stream, .wpp = wpp};
    size_t used;
    if (wpp) {
        used = FormatCapture(record, sizeof(record), format, args, {.wpp = true, .function = function, .literal = true});
    } else {
        h.kind = Kind::Copied;
        h.formatBytes = static_cast<uint16_t>(CaptureArgs(record, sizeof(record), "%s", format));
        used = FormatCapture(record + h.formatBytes / sizeof(uint64_t), sizeof(record) - h.formatBytes, format, args);
        if (used != kFormatRefused)
            used += h.formatBytes;
    }
    if (used == kFormatRefused) {
        h = Header{.format = "<bad format> %s", .function = function, .flags = flags, .level = level,
                   .stream = stream};
        used = CaptureArgs(record, sizeof(record), h.format, format);
    }
    h.size = static_cast<uint16_t>(used);
    Write(image, h, record);
}

namespace {

// The lines `keep` takes of one image or (null) of every image, oldest first.
template <typename Keep> std::vector<TraceLine> Collect(const Image* image, Keep keep)
{
    Sink& sink = TheSink();
    if (image != nullptr) {
        Ring* ring = sink.Find(image);
        return ring ? Lines(*ring, keep) : std::vector<TraceLine>();
    }
    std::vector<Ring*> rings;
    {
        std::lock_guard<std::mutex> guard(sink.lock);
        rings = sink.All();
    }
    std::vector<TraceLine> lines;
    for (Ring* ring : rings) {
        std::vector<TraceLine> own = Lines(*ring, keep);
        lines.insert(lines.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    }
    std::sort(lines.begin(), lines.end(),
              [](const TraceLine& a, const TraceLine& b) { return a.sequence < b.sequence; });
    return lines;
}

} // namespace

std::vector<TraceLine> TraceSnapshot(const Image* image)
{
    return Collect(image, [](const TraceLine&) { return true; });
}

std::vector<TraceLine> TraceFind(std::string_view substring, const Image* image)
{
    return Collect(image, [&](const TraceLine& line) { return line.text.find(substring) != std::string::npos; });
}

std::vector<TraceLine> TraceMatch(const std::regex& pattern, const Image* image)
{
    return Collect(image, [&](const TraceLine& line) { return std::regex_search(line.text, pattern); });
}

void TraceClear(const Image* image)
{
    Sink& sink = TheSink();
    if (image != nullptr) {
        if (Ring* ring = sink.Find(image))
            Clear(*ring);
        return;
    }
    std::lock_guard<std::mutex> guard(sink.lock);
    for (Ring* ring : sink.All())
        Clear(*ring);
}

void TraceSetRingSize(size_t lines)
{
    Sink& sink = TheSink();
    std::lock_guard<std::mutex> guard(sink.lock);
    size_t kept = std::min(sink.ringSize.load(), std::max<size_t>(lines, 1));
    sink.ringSize.store(std::max<size_t>(lines, 1));
    for (Ring* ring : sink.All())
        Resize(*ring, sink.SlotCount(), kept);
}

size_t TraceRingSize() { return TheSink().ringSize.load(); }

int TraceSubscribe(TraceSubscriber subscriber)
{
    auto entry = std::make_shared<Subscriber>();
    entry->call = std::move(subscriber);
    return TheSink().subscriptions.Add(std::move(entry));
}

void TraceUnsubscribe(int id)
{
    std::shared_ptr<Subscriber> removed = TheSink().subscriptions.Remove(id);
    if (removed) {
        std::lock_guard<std::recursive_mutex> calling(removed->calling);
        removed->gone = true;
    }
}

void TraceSetPrintLevel(UCHAR level) { TheSink().printLevel.store(level); }
UCHAR TracePrintLevel() { return TheSink().printLevel.load(); }
void TraceReadEnvironment() { TheSink().ReadEnvironment(); }

} // namespace host
