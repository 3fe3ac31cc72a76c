// A sandbox for the whole run whose C:\host is the process's current directory, where the library
// looks for its configuration files by bare name.
#pragma once

#include <host/files.h>

#include <windows.h>

#include <filesystem>

namespace fuzzcheck {

inline const std::filesystem::path& CurrentDirectory()
{
    static host::FilesTemporarySandbox sandbox;
    static const std::filesystem::path directory = [] {
        std::filesystem::path made = sandbox.Root() / "C" / "host";
        std::filesystem::create_directories(made);
        SetCurrentDirectoryW(u"C:\\host");
        return made;
    }();
    return directory;
}

} // namespace fuzzcheck
