// A sandbox for the whole run whose C:\host is the process's current directory, where the library
// looks for its configuration files by bare name.
#pragma once

#include <host/files.h>

#include <windows.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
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

// Makes the file `name` there hold exactly `data`. It is written over in place and cut to its size, not
// truncated first: freeing its blocks on every input would cost a disk discard each time.
inline void ReplaceFile(const char* name, const uint8_t* data, size_t size)
{
    const std::filesystem::path path = CurrentDirectory() / name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) || ftruncate(fd, static_cast<off_t>(size)) != 0)
        __builtin_trap();
    close(fd);
}

} // namespace fuzzcheck
