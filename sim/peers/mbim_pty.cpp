// The raw MBIM control channel on a pseudo-terminal (see mbim_pty.h).
#include "sim/peers/mbim_pty.h"

#include <host/host.h>

#include <cstdarg>
#include <cstdio>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace sim::peers
{

namespace
{

using namespace sim::mbim;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    char line[200];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    return line;
}

} // namespace

MbimPty::MbimPty(MbimHost& host, Options options) : host_(host), options_(std::move(options)) {}

std::unique_ptr<MbimPty> MbimPty::Open(MbimHost& host, Options options, std::string* error)
{
    std::unique_ptr<MbimPty> pty(new MbimPty(host, std::move(options)));
    if (!pty->tty_.Open(error))
        return nullptr;
    pty->raw_ = host.OpenRawClient();
    pty->lastInput_ = host::ClockNow();

    NTSTATUS status = StartChannelThread(Serve, pty.get(), &pty->thread_);
    if (!NT_SUCCESS(status)) {
        if (error != nullptr)
            *error = Format("PsCreateSystemThread: 0x%08X", unsigned(status));
        return nullptr;
    }
    return pty;
}

std::unique_ptr<MbimPty> MbimPty::Open(MbimHost& host)
{
    return Open(host, Options{});
}

MbimPty::~MbimPty()
{
    stopping_ = true;
    JoinChannelThread(&thread_);
    raw_.reset();
}

std::string MbimPty::PathLine() const
{
    return "MBIM control channel: " + tty_.Path();
}

MbimPty::Counters MbimPty::Query() const
{
    std::lock_guard<std::mutex> guard(countersLock_);
    return counters_;
}

void MbimPty::Report(const std::string& line)
{
    if (options_.report)
        options_.report(line);
    else
        DbgPrint("%s", line.c_str());
}

void MbimPty::Serve(PVOID context)
{
    auto* self = static_cast<MbimPty*>(context);
    LARGE_INTEGER poll;
    poll.QuadPart = -self->options_.poll;
    while (!self->stopping_) {
        bool busy = self->TakeInput();
        busy = self->GiveOutput() || busy;
        if (busy)
            continue;
        // Nothing moved: wait for the host's next fragment, or, while the client is not reading what it
        // was given, for the terminal to take more.
        if (self->out_.empty()) {
            if (std::optional<Bytes> fragment = self->raw_->Read(self->options_.poll)) {
                self->out_ = std::move(*fragment);
                self->outDone_ = 0;
            }
        } else {
            KeDelayExecutionThread(KernelMode, FALSE, &poll);
        }
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

bool MbimPty::TakeInput()
{
    uint8_t bytes[4096];
    ssize_t n = read(tty_.Master(), bytes, sizeof(bytes));
    LONGLONG now = host::ClockNow();
    if (n <= 0) {
        if (framer_.Waiting() && now - lastInput_ >= options_.staleAfter)
            if (std::optional<StreamFramer::Dropped> dropped = framer_.Quiet())
                Dropped(*dropped, "an unfinished fragment");
        return false;
    }
    lastInput_ = now;
    StreamFramer::Result framed = framer_.Feed(View(bytes, size_t(n)));
    for (const Bytes& fragment : framed.fragments)
        Handle(fragment);
    for (const StreamFramer::Dropped& dropped : framed.dropped)
        Dropped(dropped, dropped.length < kHeaderSize ? "shorter than a message header"
                                                      : "longer than the channel's largest fragment");
    return true;
}

void MbimPty::Dropped(const StreamFramer::Dropped& dropped, const char* why)
{
    {
        std::lock_guard<std::mutex> guard(countersLock_);
        ++counters_.dropped;
    }
    Report(Format("MBIM control channel: dropped %zu bytes (MessageLength %u): %s", dropped.bytes,
                  dropped.length, why));
}

void MbimPty::Handle(const Bytes& fragment)
{
    uint32_t type = ReadU32(fragment, 0);
    if (type == kOpen) {
        // A client starting its session: what the one before left unread and is still there (a fragment
        // half written, above all) is not for it.
        tcflush(tty_.Slave(), TCIFLUSH);
        out_.clear();
        outDone_ = 0;
    }
    bool taken = raw_->Write(fragment);
    {
        std::lock_guard<std::mutex> guard(countersLock_);
        ++(taken ? counters_.fragmentsIn : counters_.refused);
    }
    if (!taken) {
        Report(Format("MBIM control channel: the host refused a fragment (type 0x%X, %zu bytes)", type,
                      fragment.size()));
    } else if (type == kOpen) {
        if (host_.IsOpen())
            Report(Format("MBIM control channel: OPEN answered by the host, the function being open "
                          "(MaxControlTransfer %zu)",
                          raw_->MaxControlTransfer()));
        else
            Report("MBIM control channel: OPEN answered by the host with a failure: the function is closed");
    } else if (type == kClose) {
        Report("MBIM control channel: CLOSE answered by the host; the function stays open for the other "
               "clients");
    }
}

bool MbimPty::ClientReadAll() const
{
    // A write to the master reaches the slave's input queue on a kernel worker, a little later; a poll of
    // the slave waits for what is on its way, so that the count that follows holds all of it.
    pollfd slave = {tty_.Slave(), POLLIN, 0};
    poll(&slave, 1, 0);
    int queued = 0;
    return ioctl(tty_.Slave(), FIONREAD, &queued) == 0 && queued == 0;
}

bool MbimPty::GiveOutput()
{
    if (out_.empty()) {
        std::optional<Bytes> fragment = raw_->Read(0);
        if (!fragment)
            return false;
        out_ = std::move(*fragment);
        outDone_ = 0;
    }
    // One fragment per read: the next one goes only once the client has read all of the one before.
    if (outDone_ == 0 && !ClientReadAll())
        return false;
    ssize_t n = write(tty_.Master(), out_.data() + outDone_, out_.size() - outDone_);
    if (n <= 0)
        return false; // the terminal is full: the client is not reading
    outDone_ += size_t(n);
    if (outDone_ == out_.size()) {
        out_.clear();
        outDone_ = 0;
        std::lock_guard<std::mutex> guard(countersLock_);
        ++counters_.fragmentsOut;
    }
    return true;
}

} // namespace sim::peers
