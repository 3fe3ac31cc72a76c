// A service executable that counts its starts in a global: each start of a process must see it at 0.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace
{
int g_starts = 0;
}

EXPORT int main(int, char**)
{
    return ++g_starts;
}
