// The user-mode bounded string functions that the deliverables call (header-only, as the SDK's are).
#pragma once

#include <windef.h>
#include <winerror.h>

#include <stddef.h>

#define STRSAFE_MAX_CCH 2147483647
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057L)

// Copies `pszSrc` into `cchDest` characters; a text that does not fit is cut to cchDest - 1 characters
// (terminated) and reported with STRSAFE_E_INSUFFICIENT_BUFFER.
inline HRESULT StringCchCopyW(WCHAR* pszDest, size_t cchDest, const WCHAR* pszSrc)
{
    if (pszDest == nullptr || cchDest == 0 || cchDest > STRSAFE_MAX_CCH)
        return STRSAFE_E_INVALID_PARAMETER;
    if (pszSrc == nullptr)
        pszSrc = u"";
    size_t i = 0;
    for (; i + 1 < cchDest && pszSrc[i] != 0; ++i)
        pszDest[i] = pszSrc[i];
    pszDest[i] = 0;
    return pszSrc[i] == 0 ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

inline HRESULT StringCchCopyA(char* pszDest, size_t cchDest, const char* pszSrc)
{
    if (pszDest == nullptr || cchDest == 0 || cchDest > STRSAFE_MAX_CCH)
        return STRSAFE_E_INVALID_PARAMETER;
    if (pszSrc == nullptr)
        pszSrc = "";
    size_t i = 0;
    for (; i + 1 < cchDest && pszSrc[i] != 0; ++i)
        pszDest[i] = pszSrc[i];
    pszDest[i] = 0;
    return pszSrc[i] == 0 ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}
