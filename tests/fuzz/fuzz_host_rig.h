// A rig kept for the whole run, in a host started for it on the first call. It is taken down before the
// main thread leaves the host's clock at exit (the thread's record there goes after the teardown, made
// later): with a driver's or a client's thread still waiting for work, the clock would take the main
// thread's leaving for a hang.
#pragma once

#include <host/host.h>

namespace fuzzcheck {

// `make` returns the rig, made with new; its destructor runs before the host shuts down.
template <typename Rig, typename Make> Rig& HostRig(Make make)
{
    static Rig* rig = nullptr;
    if (rig == nullptr) {
        host::Start(host::Config{});
        struct Teardown {
            ~Teardown()
            {
                delete rig;
                rig = nullptr;
                host::Shutdown();
            }
        };
        static thread_local Teardown teardown;
        (void)teardown;
        rig = make();
    }
    return *rig;
}

} // namespace fuzzcheck
