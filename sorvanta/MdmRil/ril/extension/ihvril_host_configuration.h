// The APN override file: an XML file of entries, each selecting a SIM by ICCID range or by MCC/MNC and
// carrying three attach contexts (home, partner, non-partner), read into an LTE attach configuration
// record. The file is read through FileStream, a minimal IStream over a Win32 file handle.
#pragma once

#include <objidl.h>
#include <windows.h>
#include <xmllite.h>

#include <stdint.h>

#include <atomic>

// The record: MBIM_MS_LTE_ATTACH_CONFIG_INFO with three MBIM_MS_LTE_ATTACH_CONTEXT elements.
#define APN_RECORD_SIZE 3820
#define APN_RECORD_FIRST_CONTEXT 28
#define APN_CONTEXT_FIXED 44
#define APN_ACCESS_STRING_MAX 98
#define APN_CREDENTIAL_MAX 252
#define APN_PLMN_MAX 6
#define APN_ICCID_MAX 20

class FileStream final : public IStream {
public:
    // Opens `name` for reading (shared read, existing file only) or, with `write`, creates it.
    static HRESULT OpenFile(LPCWSTR name, IStream** stream, bool write);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG count, ULONG* read) override;
    HRESULT STDMETHODCALLTYPE Write(const void* buffer, ULONG count, ULONG* written) override;
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override;
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override;
    HRESULT STDMETHODCALLTYPE CopyTo(IStream* target, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                                     ULARGE_INTEGER* written) override;
    HRESULT STDMETHODCALLTYPE Commit(DWORD flags) override;
    HRESULT STDMETHODCALLTYPE Revert() override;
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD type) override;
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD type) override;
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD flags) override;
    HRESULT STDMETHODCALLTYPE Clone(IStream** clone) override;

    explicit FileStream(HANDLE file);

private:
    ~FileStream();
    HANDLE file_;
    std::atomic<LONG> references_;
};

// The record (memutil block of APN_RECORD_SIZE bytes, the caller's) of the entry that matches the SIM,
// with *used_length its used bytes and *override_flag the entry's OverRideOSAPN; null when nothing
// matched or the lookup failed (the flag then untouched unless an entry matched before the failure).
uint8_t* ihvril_configuration_read_apn_configuration(LPCWSTR path, LPCWSTR element, LPCWSTR iccid, uint32_t unused,
                                                     const char* plmn, uint32_t plmn_chars, uint8_t* override_flag,
                                                     uint32_t* used_length);

// Reads the next non-empty element `name` into the context at `context` (at most `room` bytes, its
// terminators included) and its size into *size: 1, or 0 when the element is missing or any of its
// seven attributes is absent or refused.
int local_read_apn_config_info(IXmlReader* reader, LPCWSTR name, uint8_t* context, uint32_t room, uint32_t* size);
// Copies the reader's document to the writer, writing element `name` anew from the context (of
// `context_size` bytes): 1 when the element was written.
int local_write_apn_config_info(IXmlReader* reader, IXmlWriter* writer, LPCWSTR name, const uint8_t* context,
                                uint32_t context_size);
