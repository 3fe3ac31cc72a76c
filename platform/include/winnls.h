// Code-page queries of the ANSI code page, which the host treats as single-byte here.
#pragma once

#include <windef.h>

extern "C" {

// FALSE for every byte: the single-byte code page has no lead bytes.
BOOL IsDBCSLeadByte(BYTE TestChar);

} // extern "C"
