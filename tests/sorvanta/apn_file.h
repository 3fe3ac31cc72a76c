// A sandbox directory made the process's current directory, where the library looks for its APN
// override file; the previous current directory comes back at the end.
#pragma once

#include "MdmRil/ril/extension/ihvril_host_configuration.h"
#include "memutil.h"

#include <host/files.h>
#include <host/process.h>

#include <windows.h>

#include <stdint.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace apntest {

class CurrentDirectory {
public:
    CurrentDirectory() : saved_(host::CurrentProcess().currentDirectory)
    {
        directory_ = sandbox_.Root() / "C" / "host";
        std::filesystem::create_directories(directory_);
        SetCurrentDirectoryW(u"C:\\host");
    }
    ~CurrentDirectory() { SetCurrentDirectoryW(saved_.c_str()); }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

    void Write(const std::string& text, const char* name = "sorvanta_global_configuration.xml") const
    {
        std::ofstream out(directory_ / name, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::string Read(const char* name) const
    {
        std::ifstream in(directory_ / name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    host::FilesTemporarySandbox sandbox_;
    std::filesystem::path directory_;
    std::u16string saved_;
};

inline std::string Context(const std::string& name, const std::string& apn, const std::string& ip_type = "IPV4",
                           const std::string& user = "", const std::string& password = "")
{
    return "<" + name + " IPType=\"" + ip_type + "\" Source=\"User\" AccessString=\"" + apn + "\" UserName=\"" + user +
           "\" Password=\"" + password + "\" Compression=\"True\" Auth=\"CHAP\"></" + name + ">";
}

// An entry whose three contexts carry `apn` (the partner's and non-partner's with a suffix).
inline std::string Entry(const std::string& attributes, const std::string& apn)
{
    return "<APNDB_Global " + attributes + ">" + Context("ConnectionInfoHome", apn) +
           Context("ConnectionInfoPartner", apn + "-p") + Context("ConnectionInfoNonPartner", apn + "-n") +
           "</APNDB_Global>";
}

inline std::string Document(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Configuration>" + body + "</Configuration>";
}

// A host's LTE attach set with one context per entry of `apns`, each access string the entry's (an
// empty one for an empty APN).
inline std::vector<uint8_t> LteSet(uint32_t operation, const std::vector<std::string>& apns)
{
    auto put = [](std::vector<uint8_t>& bytes, size_t at, uint32_t value) { memcpy(bytes.data() + at, &value, 4); };
    std::vector<uint8_t> payload(8 + 8 * apns.size());
    put(payload, 0, operation);
    put(payload, 4, static_cast<uint32_t>(apns.size()));
    for (size_t i = 0; i < apns.size(); ++i) {
        std::u16string apn(apns[i].begin(), apns[i].end());
        size_t at = payload.size();
        payload.resize(at + 44 + (apn.size() * 2 + 3) / 4 * 4);
        put(payload, 8 + 8 * i, static_cast<uint32_t>(at));
        put(payload, 12 + 8 * i, static_cast<uint32_t>(payload.size() - at));
        put(payload, at, 1);
        if (!apn.empty()) {
            put(payload, at + 12, 44);
            put(payload, at + 16, static_cast<uint32_t>(apn.size() * 2));
            memcpy(payload.data() + at + 44, apn.data(), apn.size() * 2);
        }
    }
    return payload;
}

// What the library sends the modem when the current directory's file overrides the host's set for
// the SIM: Operation DEFAULT, then the file's record with its three offsets 4 larger. Empty when the
// file has no record for it.
inline std::vector<uint8_t> OverridePayload(const char16_t* iccid, const char* plmn)
{
    uint32_t used = 0;
    uint8_t flag = 0;
    uint8_t* record = ihvril_configuration_read_apn_configuration(u"sorvanta_global_configuration.xml", u"APNDB_Global",
                                                                  iccid, 42, plmn, 7, &flag, &used);
    if (record == nullptr)
        return {};
    std::vector<uint8_t> payload(4 + used);
    memcpy(payload.data() + 4, record, used);
    MEMUTIL_FREE(record);
    for (size_t at : {8, 16, 24}) {
        uint32_t offset;
        memcpy(&offset, payload.data() + at, 4);
        offset += 4;
        memcpy(payload.data() + at, &offset, 4);
    }
    return payload;
}

} // namespace apntest
