// Probes and hooks carried over from handset platforms: OMAP processor detection from the processor
// description, the modem non-volatile-memory service's start and stop, and placeholder hooks. Nothing
// in this system calls the probes.
#pragma once

// Records the generation of the first of "OMAP5", "OMAP4", "OMAP" found in /proc/cpuinfo (3, 2, 1),
// leaving it as it was when none is; returns the recorded generation.
int detect_omap_version(void);
// 1 when a line of /proc/cpuinfo contains `text`; 0 otherwise or without the file.
int proc_cpuinfo_contains(const char* text);
int modem_nvm_start(void);
int modem_nvm_shutdown(void);
// Ends `text` at its first '=' and returns where it stood; null without one.
char* cut_at_equals(char* text);

int mdm_platform_hook_init(void);
int mdm_platform_hook_open(void);
int mdm_platform_hook_power(void);
void mdm_platform_hook_reset(void);
void mdm_platform_hook_release(void);
void mdm_platform_hook_close(void);
