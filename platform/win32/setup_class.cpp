// Setup classes: the machine's fixed table of classes with their names and descriptions, and their
// installer keys under ...\Control\Class, where the class filters live ("UpperFilters", "LowerFilters").
#include "setup_internal.h"

#include <winreg.h>

#include "win32_internal.h"

#include <cstdio>
#include <cstring>

using host::win32::Fail;

namespace host
{

// Serves the fixed setup-class table kClasses through the class-list, class-name,
// class-description and installer-key functions. ClassOf finds a row by its exact GUID bytes.
// ClassText applies the Win32 sized-buffer rules to a row's name or description, chosen by a
// member pointer. SetupDiOpenClassRegKeyExA opens the class's key under HKEY_LOCAL_MACHINE, using
// the GuidText form of the GUID in the path. Each exported function logs its name with Called
// before checking its arguments.
const ClassRow* ClassOf(const GUID& guid)
{
    for (const ClassRow& row : kClasses)
        if (memcmp(&row.guid, &guid, sizeof(GUID)) == 0)
            return &row;
    return nullptr;
}

namespace
{

// A class's text the Win32 way: ERROR_INSUFFICIENT_BUFFER with the size needed (terminator included).
BOOL ClassText(const GUID* guid, PCSTR machine, PVOID reserved, const char* ClassRow::*field, PSTR buffer,
               DWORD size, PDWORD required)
{
    if (!Local(machine))
        return Fail(ERROR_INVALID_MACHINENAME);
    // A null buffer is allowed only with size 0, which makes the call a size query.
    if (guid == nullptr || reserved != nullptr || (buffer == nullptr && size != 0))
        return Fail(ERROR_INVALID_PARAMETER);
    const ClassRow* row = ClassOf(*guid);
    if (row == nullptr)
        return Fail(ERROR_INVALID_CLASS);
    // The member pointer picks either name or description, so one routine serves both exported
    // lookups.
    const char* text = row->*field;
    // needed includes the terminator, so a three-letter name needs 4. required is optional and is
    // written before the size check, so a short or zero-size buffer still learns the size.
    auto needed = static_cast<DWORD>(strlen(text) + 1);
    if (required != nullptr)
        *required = needed;
    if (size < needed)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    memcpy(buffer, text, needed);
    return TRUE;
}

} // namespace
} // namespace host

using namespace host;

extern "C" {

BOOL SetupDiBuildClassInfoListExA(DWORD, LPGUID ClassGuidList, DWORD ClassGuidListSize, PDWORD RequiredSize,
                                  PCSTR MachineName, PVOID Reserved)
{
    Called("SetupDiBuildClassInfoListExA");
    if (!Local(MachineName))
        return Fail(ERROR_INVALID_MACHINENAME);
    if (RequiredSize == nullptr || Reserved != nullptr ||
        (ClassGuidList == nullptr && ClassGuidListSize != 0))
        return Fail(ERROR_INVALID_PARAMETER);
    // The row count of the table, fixed at compile time.
    constexpr DWORD count = sizeof(kClasses) / sizeof(kClasses[0]);
    *RequiredSize = count;
    // Copies as many GUIDs as fit; RequiredSize always holds the full count, and a short list
    // fails with ERROR_INSUFFICIENT_BUFFER after the partial copy.
    for (DWORD i = 0; i < count && i < ClassGuidListSize; i++)
        ClassGuidList[i] = kClasses[i].guid;
    return count <= ClassGuidListSize ? TRUE : Fail(ERROR_INSUFFICIENT_BUFFER);
}

BOOL SetupDiClassNameFromGuidExA(const GUID* ClassGuid, PSTR ClassName, DWORD ClassNameSize,
                                 PDWORD RequiredSize, PCSTR MachineName, PVOID Reserved)
{
    Called("SetupDiClassNameFromGuidExA");
    return ClassText(ClassGuid, MachineName, Reserved, &ClassRow::name, ClassName, ClassNameSize,
                     RequiredSize);
}

BOOL SetupDiGetClassDescriptionExA(const GUID* ClassGuid, PSTR ClassDescription, DWORD ClassDescriptionSize,
                                   PDWORD RequiredSize, PCSTR MachineName, PVOID Reserved)
{
    Called("SetupDiGetClassDescriptionExA");
    return ClassText(ClassGuid, MachineName, Reserved, &ClassRow::description, ClassDescription,
                     ClassDescriptionSize, RequiredSize);
}

HKEY SetupDiOpenClassRegKeyExA(const GUID* ClassGuid, REGSAM samDesired, DWORD Flags, PCSTR MachineName,
                               PVOID Reserved)
{
    Called("SetupDiOpenClassRegKeyExA");
    if (!Local(MachineName)) {
        SetLastError(ERROR_INVALID_MACHINENAME);
        return static_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    // Only DIOCR_INSTALLER is accepted; any other Flags value gives ERROR_INVALID_PARAMETER.
    if (ClassGuid == nullptr || Flags != DIOCR_INSTALLER || Reserved != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return static_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    std::string path = "SYSTEM\\CurrentControlSet\\Control\\Class\\" + utf::ToUtf8(GuidText(*ClassGuid));
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, samDesired, &key);
    if (status != ERROR_SUCCESS) {
        // A missing class key is reported as ERROR_INVALID_CLASS, and other registry errors pass
        // through. Every failure returns INVALID_HANDLE_VALUE, not null.
        SetLastError(status == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_CLASS : static_cast<DWORD>(status));
        return static_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    return key;
}

} // extern "C"
