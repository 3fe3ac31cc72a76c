/*
 * Serves the MAC's register window to both the host and the modem. Reads and writes land in a flat
 * register array, except interrupt status, mask, power and grant, which map onto separate fields.
 * Status is the latched bits ORed with the source levels, and Evaluate turns it into a line level
 * or the set of newly pending message bits. Writes to the address-translation tables decode the
 * enabled entries again into an atomic array under a sequence counter, so Translate runs without
 * the modem's lock and retries whenever a decode overlapped it. PowerOn resets everything except
 * the registers the modem itself owns.
 */
#include "sim/modem/mac.h"

#include "sim/modem/address_map.h"

#include <algorithm>
#include <thread>

namespace sim::modem {
namespace {

using namespace mac;

// Registers the modem's own logic sets: the host reads them and its writes are dropped; they outlive a
// power loss because the test or the firmware model, not the host, owns them.
constexpr ULONG kDeviceOwned[] = {kLowAckOnly, kLinkStatus, kDebug0, kDebug1, kDebug2, kResumeState};

bool DeviceOwned(ULONG offset)
{
    for (ULONG owned : kDeviceOwned)
        if (owned == offset)
            return true;
    return false;
}

// The size code of an ATR entry's first word sits in bits 1-6.
constexpr ULONG kSizeCodeShift = 1;
constexpr ULONG kSizeCodeMask = 0x3F;

} // namespace

ULONG Mac::Read(ULONG offset) const
{
    switch (offset) {
    case kLegacyStatus:
    case kMsixStatus: return Status();
    // Reads as the unmasked bits: a mask of 0x0000000F reads 0xFFFFFFF0.
    case kMsixEnabled: return ~mask_;
    case kGrant: return granted_ ? kGrantValue : 0;
    case kPowerSet:
    case kPowerClear: return power_;
    case kLegacyUnmask:
    case kLegacyMask:
    case kMsixUnmask:
    case kMsixMask:
    case kLowStatusClear: return 0; // write-only
    default: return offset < kRegisterSpan ? Reg(offset) : 0;
    }
}

// A cleared bit whose source still holds its level is set again at once, and counts as new: the host
// acknowledged one event and the source already has the next.
void Mac::Write(ULONG offset, ULONG value)
{
    switch (offset) {
    // Only bits 0-7 clear through this register: writing 0x1FF clears bits 0-7 and leaves bit 8.
    case kLowStatusClear: value &= 0xFF; [[fallthrough]];
    case kLegacyStatus:
    case kMsixStatus:
        latched_ &= ~value;
        // Clearing active_ lets Evaluate send the bit again while a held level keeps it in Status.
        active_ &= ~value;
        return;
    case kLegacyUnmask:
    case kMsixUnmask: mask_ &= ~value; return;
    case kLegacyMask:
    case kMsixMask: mask_ |= value; return;
    case kPowerSet: power_ |= value; return;
    case kPowerClear: power_ &= ~value; return;
    case kMsixEnabled:
    case kGrant: return;
    // Only bits 28-31 come from the host: a register holding 0x00000005 and written with
    // 0xA0000000 becomes 0xA0000005.
    case kBootStatus: Reg(kBootStatus) = (Reg(kBootStatus) & ~kBootStatusHostMark) | (value & kBootStatusHostMark); return;
    default:
        if (offset < kRegisterSpan && !DeviceOwned(offset))
            Store(offset, value);
    }
}

void Mac::SetLevel(ULONG source, bool asserted)
{
    if (source >= 8)
        return;
    ULONG bit = 1u << (kSourceBitBase + source);
    levels_ = asserted ? levels_ | bit : levels_ & ~bit;
}

void Mac::Set(ULONG offset, ULONG value)
{
    if (offset < kRegisterSpan)
        Store(offset, value);
}

void Mac::Store(ULONG offset, ULONG value)
{
    Reg(offset) = value;
    // The ATR block spans 0x600 up to AtrEntry(6, 0) = 0xC00, and any write there decodes every
    // entry again.
    if (offset >= kAtr && offset < AtrEntry(kAtrPorts, 0))
        DecodeWindows();
}

void Mac::DecodeWindows()
{
    // Release stores: a translation that reads any of them also sees the sequence made odd before it.
    constexpr auto release = std::memory_order_release;
    ULONG sequence = windowsSequence_.load(std::memory_order_relaxed);
    // An odd sequence makes Translate wait; the final sequence + 2 is even and differs from any
    // value an overlapping reader saw.
    windowsSequence_.store(sequence + 1, std::memory_order_relaxed);
    size_t count = 0;
    for (ULONG port = 0; port < kAtrPorts; port++)
        for (ULONG table = 0; table < kAtrTables; table++) {
            Window w = Entry(port, table);
            if (!w.enabled)
                continue;
            Decoded& d = windows_[count++];
            d.source.store(w.source, release);
            d.translated.store(w.translated, release);
            d.size.store(w.size, release);
            d.port.store(port, release);
            d.transparent.store(w.transparent, release);
        }
    windowCount_.store(count, release);
    windowsSequence_.store(sequence + 2, release);
}

bool Mac::ResourceRequested() const
{
    return (power_ & kPowerResourceBit) != 0 || (Reg(kResourceRequest) & kResourceRequestBit) != 0;
}

ULONG Mac::Vectors() const
{
    ULONG code = Reg(kVectorCount);
    // Odd codes 1-11 give 2^((code-1)/2) vectors: 1 gives 1, 7 gives 8, 11 gives 32; any other
    // code gives 32.
    return code % 2 == 1 && code <= 11 ? 1u << (code - 1) / 2 : 32;
}

Delivery Mac::Evaluate(bool messageMode, ULONG messages)
{
    Delivery delivery;
    const bool output = (Reg(kOutputDisable) & 1) == 0;
    if (!messageMode) {
        delivery.line = output && (Status() & Reg(kLegacyEnable) & ~mask_) != 0;
        return delivery;
    }
    ULONG active = output ? Status() & ~mask_ : 0;
    // Only bits not yet sent count; storing the new set forgets bits that went inactive or masked,
    // so they fire again when they return.
    ULONG fresh = active & ~active_;
    active_ = active;
    const ULONG vectors = Vectors();
    for (ULONG bit = 0; fresh != 0; bit++, fresh >>= 1) {
        if ((fresh & 1) == 0)
            continue;
        // With 4 vectors, bit 6 maps to message 2; if only 2 messages are granted, that bit is
        // counted as lost instead.
        ULONG message = messages == 1 ? 0 : bit % vectors;
        if (message < messages)
            delivery.messages |= 1u << message;
        else
            lost_++;
    }
    return delivery;
}

Mac::Window Mac::Entry(ULONG port, ULONG table) const
{
    const ULONG at = AtrEntry(port, table);
    const ULONG word0 = Reg(at);
    const ULONG code = (word0 >> kSizeCodeShift) & kSizeCodeMask;
    Window window;
    window.enabled = (word0 & 1) != 0;
    window.transparent = code == kAtrTransparent;
    // The low 12 bits of each address's low word are dropped, so windows are 4 KiB aligned.
    window.source = ULONG64(Reg(at + 4)) << 32 | (word0 & 0xFFFFF000);
    window.translated = ULONG64(Reg(at + 0xC)) << 32 | (Reg(at + 8) & 0xFFFFF000);
    // Code c gives 2^(c+1) bytes, e.g. code 11 gives 4096.
    window.size = window.transparent ? 0 : 1ull << (code + 1);
    return window;
}

std::optional<ULONG64> Mac::Translate(ULONG firstPort, ULONG lastPort, ULONG64 address, SIZE_T length) const
{
    // Acquire loads: the sequence is read again only after them (see DecodeWindows).
    constexpr auto acquire = std::memory_order_acquire;
    for (;;) {
        ULONG sequence = windowsSequence_.load(std::memory_order_acquire);
        if ((sequence & 1) != 0) { // being decoded, under the modem's lock: a few register reads
            std::this_thread::yield();
            continue;
        }
        std::optional<ULONG64> found;
        size_t count = std::min(windowCount_.load(acquire), windows_.size());
        for (size_t i = 0; i < count; i++) {
            const Decoded& w = windows_[i];
            ULONG port = w.port.load(acquire);
            if (port < firstPort || port > lastPort)
                continue;
            if (w.transparent.load(acquire)) {
                found = address;
                break;
            }
            ULONG64 source = w.source.load(acquire);
            ULONG64 size = w.size.load(acquire);
            ULONG64 into = address - source;
            // The address >= source test guards the wrap of into, and length <= size - into avoids
            // overflow. For source 0x10000, size 0x1000, address 0x10FF0 and length 0x20, only
            // 0x10 bytes remain, so there is no match.
            if (address >= source && into < size && length <= size - into) {
                found = w.translated.load(acquire) + into;
                break;
            }
        }
        // A moved sequence means a decode overlapped these loads, so the result is dropped and the
        // search repeats.
        if (windowsSequence_.load(std::memory_order_relaxed) == sequence)
            return found;
    }
}

std::optional<ULONG64> Mac::TranslateInbound(ULONG64 address) const { return Translate(0, 0, address, 4); }

std::optional<ULONG64> Mac::TranslateOutbound(ULONG64 address, SIZE_T length) const
{
    return Translate(1, kAtrPorts - 1, address, length);
}

void Mac::PowerOn()
{
    // Device-owned values are saved, the array is zeroed, then they are restored; levels_ and
    // lost_ are left as they are.
    std::array<ULONG, std::size(kDeviceOwned)> kept;
    for (size_t i = 0; i < kept.size(); i++)
        kept[i] = Reg(kDeviceOwned[i]);
    regs_.fill(0);
    for (size_t i = 0; i < kept.size(); i++)
        Reg(kDeviceOwned[i]) = kept[i];
    latched_ = 0;
    mask_ = 0;
    power_ = 0;
    active_ = 0;
    granted_ = false;
    // Publishes an empty table, since every entry is now disabled.
    DecodeWindows();
}

} // namespace sim::modem
