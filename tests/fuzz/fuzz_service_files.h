// The service's process in a host started for the run, with a sandbox kept for it and C:\Fuzz as the
// current directory: the service's fuzz targets write their input there as the files it reads.
#pragma once

#include <host/files.h>
#include <host/host.h>
#include <host/process.h>

#include <windows.h>

namespace fuzzcheck {

inline void ServiceFiles()
{
    host::Start(host::Config{});
    static host::FilesTemporarySandbox sandbox;
    host::SetCurrentProcess(host::ProcessCreate(u"C:\\Fuzz\\Brennick.exe"));
    host::CurrentProcess().currentDirectory = u"C:\\Fuzz";
    CreateDirectoryA("C:\\Fuzz", nullptr);
}

} // namespace fuzzcheck
