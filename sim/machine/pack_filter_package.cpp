// Build step: packs the filter's package as the installation ships it beside the service's executable,
// with the service's own archive writer: the INF (its DriverVer is what the service compares) and the
// filter's image. Usage: pack_filter_package OUTPUT INF IMAGE
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ZipWriter.h"

namespace
{

bool ReadAll(const char* path, std::string* bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string inf;
    std::string image;
    if (argc != 4 || !ReadAll(argv[2], &inf) || !ReadAll(argv[3], &image)) {
        fprintf(stderr, "usage: pack_filter_package OUTPUT INF IMAGE (both inputs readable)\n");
        return 2;
    }
    // Stored or deflated, the archive never outgrows its inputs by more than its headers.
    std::vector<char> block(inf.size() + image.size() + 64 * 1024);
    ZipHandle* zip = CreateZipInMemory(block.data(), static_cast<DWORD>(block.size()), nullptr);
    if (zip == nullptr ||
        AddMemoryToZip(zip, "quenmark.inf", inf.data(), static_cast<DWORD>(inf.size())) != ZipResult::Success ||
        AddMemoryToZip(zip, "quenmark.sys", image.data(), static_cast<DWORD>(image.size())) != ZipResult::Success) {
        fprintf(stderr, "pack_filter_package: the archive could not be written\n");
        return 1;
    }
    void* packed = nullptr;
    DWORD length = 0;
    if (GetZipMemory(zip, &packed, &length) != ZipResult::Success) {
        fprintf(stderr, "pack_filter_package: the archive could not be ended\n");
        return 1;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(packed), length);
    CloseZipWriter(zip);
    return out.good() ? 0 : 1;
}
