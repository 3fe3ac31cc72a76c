// The MBIM wire format: builders, the parser, the fragmenter and the reassembler.
#include "sim/mbim/mbim.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim::mbim
{
namespace
{

// The fixed part of a first (or only) fragment; continuation fragments carry the fragment header only.
size_t FixedSize(uint32_t type)
{
    switch (type) {
    case kClose:
        // Returning 0 for an unknown type is how CheckFragment refuses types it does not know.
        return kHeaderSize;
    case kOpen:
    case kHostError:
    case kOpenDone:
    case kCloseDone:
    case kFunctionError:
        // The header plus one 32-bit word: the max transfer of OPEN, the status of OPEN_DONE and
        // CLOSE_DONE, or the error of HOST_ERROR and FUNCTION_ERROR.
        return kHeaderSize + 4;
    case kCommand:
    case kCommandDone:
        return kCommandInfo;
    case kIndicateStatus:
        return kIndicateInfo;
    default:
        return 0;
    }
}

size_t InfoLengthOffset(uint32_t type)
{
    return type == kIndicateStatus ? kIndicateInfoLength : kCommandInfoLength;
}

Bytes Header(uint32_t type, uint32_t transactionId, size_t length)
{
    // The bytes are zero-filled to the full length. Fragmented types get TotalFragments 1 with
    // CurrentFragment left at 0, so every built message is a whole, single fragment that Parse
    // accepts.
    Bytes bytes(length, 0);
    WriteU32(bytes, 0, type);
    WriteU32(bytes, 4, uint32_t(length));
    WriteU32(bytes, 8, transactionId);
    if (IsFragmented(type))
        WriteU32(bytes, 12, 1);
    return bytes;
}

Bytes WithWord(uint32_t type, uint32_t transactionId, uint32_t word)
{
    Bytes bytes = Header(type, transactionId, kHeaderSize + 4);
    WriteU32(bytes, kHeaderSize, word);
    return bytes;
}

Bytes WithService(uint32_t type, uint32_t transactionId, const Uuid& service, uint32_t cid, View information)
{
    // The information follows the fixed part directly, and MessageLength and
    // InformationBufferLength both come from its size.
    size_t fixed = FixedSize(type);
    Bytes bytes = Header(type, transactionId, fixed + information.size());
    std::copy(service.bytes.begin(), service.bytes.end(), bytes.begin() + kServiceOffset);
    WriteU32(bytes, kCidOffset, cid);
    WriteU32(bytes, InfoLengthOffset(type), uint32_t(information.size()));
    std::copy(information.begin(), information.end(), bytes.begin() + fixed);
    return bytes;
}

bool Fail(std::string* error, std::string text)
{
    // The error text is optional. The result is always false, so callers can write `return
    // Fail(...)` or `ok || Fail(...)`.
    if (error != nullptr)
        *error = std::move(text);
    return false;
}

std::string Hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%X", value);
    return text;
}

} // namespace

std::array<uint8_t, 16> Uuid::GuidLayout() const
{
    // Reverses the byte order of the first three fields (4, 2 and 2 bytes) and leaves the last 8
    // bytes alone. Applying it twice gives back the original, which FromGuidLayout relies on.
    std::array<uint8_t, 16> g = bytes;
    std::reverse(g.begin(), g.begin() + 4);
    std::reverse(g.begin() + 4, g.begin() + 6);
    std::reverse(g.begin() + 6, g.begin() + 8);
    return g;
}

Uuid Uuid::FromGuidLayout(const std::array<uint8_t, 16>& guid)
{
    Uuid u;
    u.bytes = guid;
    // The swap is its own inverse, so running it over the GUID-layout bytes yields the stored
    // order.
    u.bytes = u.GuidLayout();
    return u;
}

uint32_t ReadU32(View bytes, size_t offset)
{
    // Little-endian; a 0 is returned when fewer than 4 bytes remain, so a missing field reads like
    // a real zero. The bytes 01 02 03 04 read as 0x04030201.
    if (offset > bytes.size() || bytes.size() - offset < 4)
        return 0;
    return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16 |
           uint32_t(bytes[offset + 3]) << 24;
}

void WriteU32(uint8_t* at, uint32_t value)
{
    // Not bounds-checked: the caller must supply 4 writable bytes.
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(value >> (8 * i));
}

void WriteU32(Bytes& bytes, size_t offset, uint32_t value)
{
    // Also unchecked; offset + 4 must not exceed bytes.size().
    WriteU32(bytes.data() + offset, value);
}

bool IsFragmented(uint32_t type)
{
    return type == kCommand || type == kCommandDone || type == kIndicateStatus;
}

Bytes BuildOpen(uint32_t transactionId, uint32_t maxControlTransfer)
{
    return WithWord(kOpen, transactionId, maxControlTransfer);
}
Bytes BuildClose(uint32_t transactionId)
{
    return Header(kClose, transactionId, kHeaderSize);
}
Bytes BuildOpenDone(uint32_t transactionId, uint32_t status)
{
    return WithWord(kOpenDone, transactionId, status);
}
Bytes BuildCloseDone(uint32_t transactionId, uint32_t status)
{
    return WithWord(kCloseDone, transactionId, status);
}
Bytes BuildHostError(uint32_t transactionId, uint32_t error)
{
    return WithWord(kHostError, transactionId, error);
}
Bytes BuildFunctionError(uint32_t transactionId, uint32_t error)
{
    return WithWord(kFunctionError, transactionId, error);
}

Bytes BuildCommand(uint32_t transactionId, const Uuid& service, uint32_t cid, uint32_t commandType, View information)
{
    Bytes bytes = WithService(kCommand, transactionId, service, cid, information);
    WriteU32(bytes, kCommandTypeOffset, commandType);
    return bytes;
}

Bytes BuildCommandDone(uint32_t transactionId, const Uuid& service, uint32_t cid, uint32_t status, View information)
{
    Bytes bytes = WithService(kCommandDone, transactionId, service, cid, information);
    WriteU32(bytes, kCommandDoneStatus, status);
    return bytes;
}

Bytes BuildIndicateStatus(const Uuid& service, uint32_t cid, View information)
{
    // The transaction id is fixed at 0; Build overwrites it when a Message carries another.
    return WithService(kIndicateStatus, 0, service, cid, information);
}

Bytes Build(const Message& m)
{
    switch (m.type) {
    case kOpen:
        return BuildOpen(m.transactionId, m.maxControlTransfer);
    case kClose:
        return BuildClose(m.transactionId);
    case kCommand:
        return BuildCommand(m.transactionId, m.service, m.cid, m.commandType, m.information);
    case kCommandDone:
        return BuildCommandDone(m.transactionId, m.service, m.cid, m.status, m.information);
    case kIndicateStatus: {
        Bytes bytes = BuildIndicateStatus(m.service, m.cid, m.information);
        WriteU32(bytes, 8, m.transactionId);
        return bytes;
    }
    case kOpenDone:
    case kCloseDone:
    case kHostError:
    case kFunctionError:
        return WithWord(m.type, m.transactionId, m.status);
    default:
        // An unknown type builds no bytes at all.
        return {};
    }
}

bool CheckFragment(View bytes, std::string* error)
{
    // The checks run in order: header present, type known, MessageLength equal to the bytes, exact
    // size for unfragmented types, then the fragment header.
    if (bytes.size() < kHeaderSize)
        return Fail(error, "message of " + std::to_string(bytes.size()) + " bytes is shorter than its header");
    uint32_t type = ReadU32(bytes, 0);
    uint32_t length = ReadU32(bytes, 4);
    size_t fixed = FixedSize(type);
    if (fixed == 0)
        return Fail(error, "unknown message type " + Hex(type));
    if (length != bytes.size())
        return Fail(error, "MessageLength " + std::to_string(length) + " of a " + std::to_string(bytes.size()) +
                               "-byte message");
    if (!IsFragmented(type))
        return length == fixed || Fail(error, "message type " + Hex(type) + " of " + std::to_string(length) + " bytes");
    if (length < kFragmentHeaderSize)
        return Fail(error, "fragment of " + std::to_string(length) + " bytes has no fragment header");
    uint32_t total = ReadU32(bytes, 12);
    uint32_t current = ReadU32(bytes, 16);
    // Fragments are numbered from 0, so fragment 3 of 3 is refused, and so is any fragment of a
    // total of 0.
    if (total == 0 || current >= total)
        return Fail(error, "fragment " + std::to_string(current) + " of " + std::to_string(total));
    // Only a first fragment must hold the whole fixed part; a continuation may be just the
    // fragment header plus its share of the body.
    if (current == 0 && length < fixed)
        return Fail(error, "first fragment of type " + Hex(type) + " of " + std::to_string(length) + " bytes");
    return true;
}

std::optional<Message> Parse(View bytes, std::string* error)
{
    if (!CheckFragment(bytes, error))
        return std::nullopt;
    Message m;
    m.type = ReadU32(bytes, 0);
    m.transactionId = ReadU32(bytes, 8);
    switch (m.type) {
    case kOpen:
        m.maxControlTransfer = ReadU32(bytes, kOpenMaxControlTransfer);
        return m;
    case kClose:
        return m;
    case kOpenDone:
    case kCloseDone:
    case kHostError:
    case kFunctionError:
        m.status = ReadU32(bytes, kDoneStatus);
        return m;
    default:
        break;
    }
    // A message in several fragments has to pass through the Reassembler before it can be parsed.
    if (ReadU32(bytes, 12) != 1) {
        Fail(error, "fragment of a " + std::to_string(ReadU32(bytes, 12)) + "-fragment message is not whole");
        return std::nullopt;
    }
    size_t fixed = FixedSize(m.type);
    uint32_t infoLength = ReadU32(bytes, InfoLengthOffset(m.type));
    // InformationBufferLength must match the trailing bytes exactly, with no padding or shortfall.
    if (infoLength != bytes.size() - fixed) {
        Fail(error, "InformationBufferLength " + std::to_string(infoLength) + " with " +
                        std::to_string(bytes.size() - fixed) + " bytes of information");
        return std::nullopt;
    }
    std::copy_n(bytes.begin() + kServiceOffset, 16, m.service.bytes.begin());
    m.cid = ReadU32(bytes, kCidOffset);
    if (m.type == kCommand)
        m.commandType = ReadU32(bytes, kCommandTypeOffset);
    if (m.type == kCommandDone)
        m.status = ReadU32(bytes, kCommandDoneStatus);
    m.information.assign(bytes.begin() + fixed, bytes.end());
    return m;
}

std::vector<Bytes> Fragment(View whole, size_t maxFragment)
{
    if (!CheckFragment(whole))
        return {};
    uint32_t type = ReadU32(whole, 0);
    if (!IsFragmented(type))
        return {Bytes(whole.begin(), whole.end())};
    // The input must be a whole message, and maxFragment must leave room for at least one body
    // byte and for the first fragment's fixed part.
    if (ReadU32(whole, 12) != 1 || maxFragment <= kFragmentHeaderSize || maxFragment < FixedSize(type))
        return {};
    // The body is everything after the fragment header, including the first fragment's service,
    // CID and length fields. For example, with a chunk of 40 a 100-byte body splits into 40, 40
    // and 20.
    View body = whole.subspan(kFragmentHeaderSize);
    size_t chunk = maxFragment - kFragmentHeaderSize;
    // The max keeps one fragment even for an empty body.
    size_t count = std::max<size_t>(1, (body.size() + chunk - 1) / chunk);
    std::vector<Bytes> fragments;
    fragments.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        View piece = body.subspan(i * chunk, std::min(chunk, body.size() - i * chunk));
        // Each fragment copies the original fragment header, then gets its own length, count and
        // index.
        Bytes fragment(whole.begin(), whole.begin() + kFragmentHeaderSize);
        fragment.insert(fragment.end(), piece.begin(), piece.end());
        WriteU32(fragment, 4, uint32_t(fragment.size()));
        WriteU32(fragment, 12, uint32_t(count));
        WriteU32(fragment, 16, uint32_t(i));
        fragments.push_back(std::move(fragment));
    }
    return fragments;
}

bool Reassembler::Reset()
{
    // Reports whether a reassembly was in progress, which lets discard stay silent when nothing is
    // lost.
    bool was = expected_ != 0;
    partial_.clear();
    expected_ = 0;
    type_ = total_ = transactionId_ = 0;
    return was;
}

Reassembler::Result Reassembler::Feed(View fragment)
{
    Result result;
    auto discard = [&](const std::string& why) {
        // The id is taken before Reset clears it. An error is set only when a partial message is
        // actually thrown away.
        std::string id = std::to_string(transactionId_);
        if (Reset())
            result.error = "reassembly of transaction " + id + " discarded: " + why;
    };
    std::string why;
    if (!CheckFragment(fragment, &why)) {
        discard(why);
        if (result.error.empty())
            result.error = "fragment refused: " + why;
        return result;
    }
    uint32_t type = ReadU32(fragment, 0);
    uint32_t tid = ReadU32(fragment, 8);
    if (!IsFragmented(type)) {
        // An unfragmented message ends any reassembly and passes through unchanged, so the result
        // can carry both an error and a message.
        discard("interrupted by message type " + Hex(type));
        result.message = Bytes(fragment.begin(), fragment.end());
        return result;
    }
    uint32_t total = ReadU32(fragment, 12);
    uint32_t current = ReadU32(fragment, 16);
    if (expected_ != 0) {
        // A fragment is accepted only with the same tid, type and total and the next index; only
        // its body after the fragment header is appended.
        if (tid == transactionId_ && type == type_ && total == total_ && current == expected_) {
            partial_.insert(partial_.end(), fragment.begin() + kFragmentHeaderSize, fragment.end());
            ++expected_;
        } else {
            // After a mismatch the partial is dropped and expected_ is 0. The same fragment then
            // falls through and can start a new reassembly if it is a first fragment.
            discard("fragment " + std::to_string(current) + "/" + std::to_string(total) + " of transaction " +
                    std::to_string(tid) + " where fragment " + std::to_string(expected_) + " was due");
        }
    }
    if (expected_ == 0) {
        if (current != 0) {
            // This error is set only when discard has not already set one, so the first cause is
            // the one reported.
            if (result.error.empty())
                result.error = "fragment " + std::to_string(current) + " of transaction " + std::to_string(tid) +
                               " without its first fragment";
            return result;
        }
        // The first fragment is kept whole, header included; later fragments add only their
        // bodies.
        partial_.assign(fragment.begin(), fragment.end());
        type_ = type;
        transactionId_ = tid;
        total_ = total;
        expected_ = 1;
    }
    // A message with a total of 1 completes on its first fragment. The header is rewritten to the
    // full length and to fragment 0 of 1, so Parse accepts the result.
    if (expected_ == total_) {
        WriteU32(partial_, 4, uint32_t(partial_.size()));
        WriteU32(partial_, 12, 1);
        WriteU32(partial_, 16, 0);
        result.message = std::move(partial_);
        Reset();
    }
    return result;
}

void InfoBuilder::U32(size_t offset, uint32_t value)
{
    WriteU32(fixed_, offset, value);
}

void InfoBuilder::Uuid(size_t offset, const sim::mbim::Uuid& uuid)
{
    std::copy(uuid.bytes.begin(), uuid.bytes.end(), fixed_.begin() + offset);
}

void InfoBuilder::Data(size_t pairOffset, View data)
{
    if (data.empty()) {
        U32(pairOffset, 0);
        U32(pairOffset + 4, 0);
        return;
    }
    // Offsets count from the start of the whole information, fixed part included. For example,
    // with a 60-byte fixed part and no data yet, 5 bytes get offset 60 and size 5, then padding
    // brings the data to 8, so the next item starts at 68.
    U32(pairOffset, uint32_t(fixed_.size() + data_.size()));
    U32(pairOffset + 4, uint32_t(data.size()));
    data_.insert(data_.end(), data.begin(), data.end());
    // Each item is padded to a multiple of 4 bytes with zeros.
    data_.resize((data_.size() + 3) & ~size_t(3), 0);
}

void InfoBuilder::String(size_t pairOffset, std::u16string_view text)
{
    Bytes utf16;
    // UTF-16 little-endian with no terminator; an empty text gets offset 0 and size 0.
    for (char16_t c : text) {
        utf16.push_back(uint8_t(c));
        utf16.push_back(uint8_t(c >> 8));
    }
    Data(pairOffset, utf16);
}

Bytes InfoBuilder::Take()
{
    // The fixed part is moved out, so this is meant to be called once per builder.
    Bytes info = std::move(fixed_);
    info.insert(info.end(), data_.begin(), data_.end());
    data_.clear();
    return info;
}

std::optional<View> ReadPair(View info, size_t pairOffset)
{
    // The sum is taken in 64 bits so that a huge offset plus size cannot wrap past the check.
    // Offset 0 with size 0 gives an empty view.
    if (pairOffset > info.size() || info.size() - pairOffset < 8)
        return std::nullopt;
    uint64_t offset = ReadU32(info, pairOffset);
    uint64_t size = ReadU32(info, pairOffset + 4);
    if (offset + size > info.size())
        return std::nullopt;
    return info.subspan(size_t(offset), size_t(size));
}

std::optional<std::u16string> ReadString(View info, size_t pairOffset)
{
    std::optional<View> data = ReadPair(info, pairOffset);
    // An odd byte count cannot be UTF-16, so the string is refused.
    if (!data || data->size() % 2 != 0)
        return std::nullopt;
    std::u16string text;
    for (size_t i = 0; i < data->size(); i += 2)
        text.push_back(char16_t((*data)[i] | (*data)[i + 1] << 8));
    return text;
}

namespace
{
// Fields at 0 and 4, three 8-byte string pairs at 8, 16 and 24, words at 32, 36 and 40, and a
// 16-byte UUID at 44: 44 + 16 = 60.
constexpr size_t kConnectSetFixed = 60;

sim::mbim::Uuid ReadUuid(View info, size_t offset)
{
    sim::mbim::Uuid u;
    // Unchecked: callers check the size first, as ParseConnectSetInfo does with 60 bytes against a
    // UUID that ends at 60.
    std::copy_n(info.begin() + offset, 16, u.bytes.begin());
    return u;
}
} // namespace

Bytes BuildConnectSetInfo(const ConnectSet& set)
{
    InfoBuilder b(kConnectSetFixed);
    b.U32(0, set.sessionId);
    b.U32(4, set.activationCommand);
    // The strings' data follows the fixed part in this order: access string, user name, password.
    b.String(8, set.accessString);
    b.String(16, set.userName);
    b.String(24, set.password);
    b.U32(32, set.compression);
    b.U32(36, set.authProtocol);
    b.U32(40, set.ipType);
    b.Uuid(44, set.contextType);
    return b.Take();
}

std::optional<ConnectSet> ParseConnectSetInfo(View info)
{
    if (info.size() < kConnectSetFixed)
        return std::nullopt;
    ConnectSet set;
    set.sessionId = ReadU32(info, 0);
    set.activationCommand = ReadU32(info, 4);
    auto access = ReadString(info, 8);
    auto user = ReadString(info, 16);
    auto password = ReadString(info, 24);
    // A single bad string pair refuses the whole record.
    if (!access || !user || !password)
        return std::nullopt;
    set.accessString = *access;
    set.userName = *user;
    set.password = *password;
    set.compression = ReadU32(info, 32);
    set.authProtocol = ReadU32(info, 36);
    set.ipType = ReadU32(info, 40);
    set.contextType = ReadUuid(info, 44);
    return set;
}

Bytes BuildConnectInfo(const ConnectInfo& c)
{
    InfoBuilder b(kConnectInfoSize);
    b.U32(0, c.sessionId);
    b.U32(4, c.activationState);
    b.U32(8, c.voiceCallState);
    b.U32(12, c.ipType);
    b.Uuid(16, c.contextType);
    b.U32(32, c.networkError);
    return b.Take();
}

std::optional<ConnectInfo> ParseConnectInfo(View info)
{
    if (info.size() < kConnectInfoSize)
        return std::nullopt;
    ConnectInfo c;
    c.sessionId = ReadU32(info, 0);
    c.activationState = ReadU32(info, 4);
    c.voiceCallState = ReadU32(info, 8);
    c.ipType = ReadU32(info, 12);
    c.contextType = ReadUuid(info, 16);
    c.networkError = ReadU32(info, 32);
    return c;
}

namespace
{

// The elements of a {count, offset} array (or one element at an offset): nothing when they leave the
// record or overlap its fixed part. Counts and offsets are 32-bit, so the sums are taken in 64 bits.
template <size_t N> std::optional<std::vector<std::array<uint8_t, N>>> ReadArray(View info, uint64_t count, uint64_t offset)
{
    std::vector<std::array<uint8_t, N>> elements;
    // An empty array is accepted whatever its offset says.
    if (count == 0)
        return elements;
    // An offset inside the fixed part, or elements that run past the end, refuse the array. Here
    // count * N cannot overflow, since count is below 2^32 and N is at most 20.
    if (offset < kIpConfigurationSize || offset + count * N > info.size())
        return std::nullopt;
    for (uint64_t i = 0; i < count; ++i) {
        std::array<uint8_t, N> element;
        std::copy_n(info.begin() + ptrdiff_t(offset + i * N), N, element.begin());
        elements.push_back(element);
    }
    return elements;
}

template <size_t N> std::vector<PrefixedAddress<N>> Addresses(const std::vector<std::array<uint8_t, N + 4>>& elements)
{
    std::vector<PrefixedAddress<N>> addresses;
    for (const auto& e : elements) {
        PrefixedAddress<N> a;
        // Each element is a 4-byte prefix length followed by the N-byte address.
        a.prefixLength = ReadU32(e, 0);
        std::copy_n(e.begin() + 4, N, a.address.begin());
        addresses.push_back(a);
    }
    return addresses;
}

// Appends one element of an array (a prefix length first when it has one).
template <size_t N> void Append(Bytes& info, const std::array<uint8_t, N>& bytes, std::optional<uint32_t> prefix = {})
{
    if (prefix) {
        // The prefix length comes before the address bytes, matching what Addresses reads back.
        info.resize(info.size() + 4);
        WriteU32(info, info.size() - 4, *prefix);
    }
    info.insert(info.end(), bytes.begin(), bytes.end());
}

} // namespace

Bytes BuildIpConfigurationInfo(const IpConfiguration& c)
{
    Bytes info(kIpConfigurationSize, 0);
    WriteU32(info, 0, c.sessionId);
    WriteU32(info, 4, c.ipv4Available);
    WriteU32(info, 8, c.ipv6Available);
    // Each array starts where the previous one ended; an empty one has offset 0.
    auto start = [&info](size_t offsetField, size_t count) {
        // The offset is the current size, so start has to be called before that array's elements
        // are appended.
        WriteU32(info, offsetField, count == 0 ? 0 : uint32_t(info.size()));
    };
    WriteU32(info, 12, uint32_t(c.ipv4Addresses.size()));
    start(16, c.ipv4Addresses.size());
    for (const Ipv4Address& a : c.ipv4Addresses)
        Append(info, a.address, a.prefixLength);
    WriteU32(info, 20, uint32_t(c.ipv6Addresses.size()));
    start(24, c.ipv6Addresses.size());
    for (const Ipv6Address& a : c.ipv6Addresses)
        Append(info, a.address, a.prefixLength);
    // Gateways have no count field: a nonzero offset means there is one.
    start(28, c.ipv4Gateway ? 1 : 0);
    if (c.ipv4Gateway)
        Append(info, *c.ipv4Gateway);
    start(32, c.ipv6Gateway ? 1 : 0);
    if (c.ipv6Gateway)
        Append(info, *c.ipv6Gateway);
    WriteU32(info, 36, uint32_t(c.ipv4Dns.size()));
    start(40, c.ipv4Dns.size());
    for (const Ipv4& d : c.ipv4Dns)
        Append(info, d);
    WriteU32(info, 44, uint32_t(c.ipv6Dns.size()));
    start(48, c.ipv6Dns.size());
    for (const Ipv6& d : c.ipv6Dns)
        Append(info, d);
    WriteU32(info, 52, c.ipv4Mtu);
    WriteU32(info, 56, c.ipv6Mtu);
    return info;
}

std::optional<IpConfiguration> ParseIpConfigurationInfo(View info)
{
    if (info.size() < kIpConfigurationSize)
        return std::nullopt;
    IpConfiguration c;
    c.sessionId = ReadU32(info, 0);
    c.ipv4Available = ReadU32(info, 4);
    c.ipv6Available = ReadU32(info, 8);
    uint32_t v4Gateway = ReadU32(info, 28);
    uint32_t v6Gateway = ReadU32(info, 32);
    auto v4 = ReadArray<8>(info, ReadU32(info, 12), ReadU32(info, 16));
    auto v6 = ReadArray<20>(info, ReadU32(info, 20), ReadU32(info, 24));
    // The gateway's count is derived from its offset, 1 when nonzero, matching how the builder
    // writes it.
    auto g4 = ReadArray<4>(info, v4Gateway != 0, v4Gateway);
    auto g6 = ReadArray<16>(info, v6Gateway != 0, v6Gateway);
    auto d4 = ReadArray<4>(info, ReadU32(info, 36), ReadU32(info, 40));
    auto d6 = ReadArray<16>(info, ReadU32(info, 44), ReadU32(info, 48));
    if (!v4 || !v6 || !g4 || !g6 || !d4 || !d6)
        return std::nullopt;
    // Addresses<4> takes the 8-byte elements and Addresses<16> the 20-byte ones, splitting each
    // into a prefix length and an address.
    c.ipv4Addresses = Addresses<4>(*v4);
    c.ipv6Addresses = Addresses<16>(*v6);
    if (!g4->empty())
        c.ipv4Gateway = g4->front();
    if (!g6->empty())
        c.ipv6Gateway = g6->front();
    c.ipv4Dns = std::move(*d4);
    c.ipv6Dns = std::move(*d6);
    c.ipv4Mtu = ReadU32(info, 52);
    c.ipv6Mtu = ReadU32(info, 56);
    return c;
}

} // namespace sim::mbim
