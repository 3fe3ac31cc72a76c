// What the COM port driver's fuzz targets share: a rig built once per process on a started host, and
// taken down before the main thread leaves the host's clock at exit (its thread-local record goes after
// this one): with the port's host process still waiting for work, the clock would take the main thread's
// leaving for a hang.
#pragma once

#include <host/host.h>

namespace vandrelfuzz
{

template <typename Rig> struct Teardown {
    Rig** rig;
    ~Teardown()
    {
        delete *rig;
        *rig = nullptr;
        host::Shutdown();
    }
};

// `setUp` runs once, on the new rig.
template <typename Rig, typename SetUp> Rig& TheRig(SetUp setUp)
{
    static Rig* rig = nullptr;
    if (rig == nullptr) {
        host::Start(host::Config{});
        static thread_local Teardown<Rig> teardown{&rig};
        (void)teardown;
        rig = new Rig;
        setUp(*rig);
    }
    return *rig;
}

} // namespace vandrelfuzz
