// The simulator's raw pseudo-terminals (see raw_pty.h).
#include "sim/peers/raw_pty.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace sim::peers
{

RawPty::~RawPty()
{
    Close();
}

void RawPty::Close()
{
    // Closes the slave before the master and resets both to -1, so a second Close, such as the
    // destructor after a failed Open, does nothing.
    if (slave_ >= 0)
        close(slave_);
    if (master_ >= 0)
        close(master_);
    slave_ = master_ = -1;
    path_.clear();
}

bool RawPty::Open(std::string* error)
{
    Close();
    // The message reads errno before Close runs, so close cannot change the reported error.
    auto fail = [this, error](const char* what) {
        if (error != nullptr)
            *error = std::string(what) + ": " + strerror(errno);
        Close();
        return false;
    };
    char name[64];
    termios settings{};
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0)
        return fail("posix_openpt");
    // F_SETFL replaces the status flags; the master becomes non-blocking so the serving thread can
    // poll it without stalling.
    if (fcntl(master_, F_SETFD, FD_CLOEXEC) != 0 || fcntl(master_, F_SETFL, O_NONBLOCK) != 0)
        return fail("fcntl");
    if (grantpt(master_) != 0 || unlockpt(master_) != 0)
        return fail("grantpt/unlockpt");
    if (ptsname_r(master_, name, sizeof(name)) != 0)
        return fail("ptsname_r");
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0)
        return fail("open slave");
    if (tcgetattr(slave_, &settings) != 0)
        return fail("tcgetattr");
    // Raw mode is set before path_ is filled, so Path() stays empty until the slave's settings are
    // final.
    cfmakeraw(&settings);
    if (tcsetattr(slave_, TCSANOW, &settings) != 0)
        return fail("tcsetattr");
    path_ = name;
    return true;
}

NTSTATUS StartChannelThread(PKSTART_ROUTINE routine, PVOID context, PVOID* thread)
{
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context);
    if (!NT_SUCCESS(status))
        return status;
    // The thread object is referenced so it can still be waited on after the handle is closed.
    ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, thread, nullptr);
    ZwClose(handle);
    return STATUS_SUCCESS;
}

bool JoinChannelThread(PVOID* thread, LONGLONG timeout)
{
    if (*thread == nullptr)
        return true;
    LARGE_INTEGER limit;
    // Negative means a relative wait in 100 ns units: 10'000'000 waits one second. Zero passes no
    // limit and waits until the thread ends.
    limit.QuadPart = -timeout;
    if (KeWaitForSingleObject(*thread, Executive, KernelMode, FALSE, timeout == 0 ? nullptr : &limit) != STATUS_SUCCESS)
        return false;
    ObDereferenceObject(*thread);
    *thread = nullptr;
    return true;
}

} // namespace sim::peers
