/*
 * Finds which OMAP generation the processor reports by searching /proc/cpuinfo. The modem
 * non-volatile-memory start and stop entries and the platform hooks only trace or return 0 at
 * once.
 */
#include "platform_probes.h"

#include "ril_trace.h"

#include <stdio.h>
#include <string.h>

namespace {

// The generation detect_omap_version last recorded (3, 2 or 1). It stays 0 until a probe matches,
// and a later call that finds none keeps the earlier value.
int g_omap_generation = 0;

} // namespace

int proc_cpuinfo_contains(const char* text)
{
    FILE* file = fopen("/proc/cpuinfo", "r");
    if (file == nullptr)
        return 0;
    char line[256];
    // The text is searched within each piece of at most 255 characters that fgets returns, never
    // across two pieces of one long line.
    while (fgets(line, sizeof(line), file) != nullptr) {
        if (strstr(line, text) != nullptr) {
            fclose(file);
            return 1;
        }
    }
    fclose(file);
    return 0;
}

int detect_omap_version(void)
{
    // Ordered most specific first: any line naming OMAP4 or OMAP5 also contains "OMAP", so testing
    // "OMAP" first would record 1 for them. Each probe reads the file again.
    static const struct {
        const char* name;
        int generation;
    } kProbes[] = {{"OMAP5", 3}, {"OMAP4", 2}, {"OMAP", 1}};
    for (const auto& probe : kProbes) {
        if (proc_cpuinfo_contains(probe.name)) {
            g_omap_generation = probe.generation;
            break;
        }
    }
    switch (g_omap_generation) {
    case 3:
        RIL_TRACE(RIL_MASK_FLOW, "OMAP5 is used\n");
        break;
    case 2:
        RIL_TRACE(RIL_MASK_FLOW, "OMAP4 is used\n");
        break;
    case 1:
        RIL_TRACE(RIL_MASK_FLOW, "OMAP3 is used\n");
        break;
    default:
        RIL_TRACE(RIL_MASK_FLOW, "No OMAP detected\n");
        break;
    }
    return g_omap_generation;
}

int modem_nvm_start(void)
{
    RIL_TRACE(RIL_MASK_FUNC, "%s++\n", __func__);
    RIL_TRACE(RIL_MASK_FUNC, "%s--\n", __func__);
    return 0;
}

int modem_nvm_shutdown(void)
{
    RIL_TRACE(RIL_MASK_FUNC, "%s++\n", __func__);
    RIL_TRACE(RIL_MASK_FUNC, "%s--\n", __func__);
    return 0;
}

// Example: "key=value" becomes "key", and the returned pointer is where '=' stood, so the value
// starts one character past it.
char* cut_at_equals(char* text)
{
    char* equals = text != nullptr ? strchr(text, '=') : nullptr;
    if (equals != nullptr)
        *equals = '\0';
    return equals;
}

int mdm_platform_hook_init(void)
{
    return 0;
}

int mdm_platform_hook_open(void)
{
    return 0;
}

int mdm_platform_hook_power(void)
{
    return 0;
}

void mdm_platform_hook_reset(void) {}

void mdm_platform_hook_release(void) {}

void mdm_platform_hook_close(void) {}
