// The XML reader and writer over COM streams, the sub-key count of a registry key through the
// ControlSet001 name, and firmware environment variables.
#include <gtest/gtest.h>

#include <windows.h>
#include <xmllite.h>

#include <host/firmware.h>
#include <host/registry.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

// An IStream over bytes in memory; reads hand out at most `chunk` bytes at a time.
class MemoryStream final : public IStream
{
  public:
    // The bytes are moved into the stream. The default chunk of 1 << 20 bytes caps each Read.
    explicit MemoryStream(std::string bytes, ULONG chunk = 1u << 20) : bytes_(std::move(bytes)), chunk_(chunk) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        // IStream derives from ISequentialStream, which derives from IUnknown, so one pointer
        // serves all three.
        if (riid == IID_IUnknown || riid == IID_IStream || riid == IID_ISequentialStream) {
            *object = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    // Release never deletes: streams live on the test's stack, and the count is only checked
    // through References.
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }
    HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* read) override
    {
        // The read size is the smallest of the request, the chunk and what is left. position_
        // never passes the end, so the subtraction cannot wrap.
        ULONG n = std::min<ULONG>({cb, chunk_, static_cast<ULONG>(bytes_.size() - position_)});
        memcpy(pv, bytes_.data() + position_, n);
        position_ += n;
        *read = n;
        // A short read returns S_FALSE, including the zero-byte read at the end.
        return n < cb ? S_FALSE : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* written) override
    {
        // Written bytes go to a separate buffer and never mix with the bytes being read.
        written_.append(static_cast<const char*>(pv), cb);
        *written = cb;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

    const std::string& Written() const { return written_; }
    ULONG References() const { return references_; }

  private:
    std::string bytes_;
    ULONG chunk_;
    size_t position_ = 0;
    std::string written_;
    // The count starts at 1 for the stream's creator, so 1 after the reader's release means the
    // reader gave back everything it took.
    std::atomic<ULONG> references_{1};
};

// 65001 is the UTF-8 code page. Passing FALSE as the hint forces that encoding even over a
// document's own declaration.
IXmlReader* ReaderOver(MemoryStream* stream, UINT codePage = 65001)
{
    IXmlReader* reader = nullptr;
    EXPECT_EQ(S_OK, CreateXmlReader(IID_IXmlReader, reinterpret_cast<void**>(&reader), nullptr));
    // With DTDs prohibited, any document type declaration fails the read.
    EXPECT_EQ(S_OK, reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit));
    IXmlReaderInput* input = nullptr;
    EXPECT_EQ(S_OK, CreateXmlReaderInputWithEncodingCodePage(stream, nullptr, codePage, FALSE, nullptr, &input));
    EXPECT_EQ(S_OK, reader->SetInput(input));
    // The input can be released once set; the reader keeps what it needs.
    input->Release();
    return reader;
}

std::u16string Name(IXmlReader* reader)
{
    LPCWSTR name = nullptr;
    UINT count = 0;
    EXPECT_EQ(S_OK, reader->GetLocalName(&name, &count));
    // GetLocalName gives a pointer and a length, and the name is copied out.
    return std::u16string(name, count);
}

std::u16string Value(IXmlReader* reader)
{
    LPCWSTR value = nullptr;
    EXPECT_EQ(S_OK, reader->GetValue(&value, nullptr));
    return value;
}

// Reads to the end and gives the last result: S_FALSE for a complete document, the failure otherwise.
HRESULT ReadAll(IXmlReader* reader)
{
    XmlNodeType type;
    HRESULT hr;
    // Read returns S_OK per node. The loop stops on S_FALSE at the end or on the first failure.
    while ((hr = reader->Read(&type)) == S_OK) {
    }
    return hr;
}

TEST(Win32XmlReader, WalksElementsAndAttributesWithTheCursorRules)
{
    // Small chunks: the reader pulls its input as it goes.
    MemoryStream stream("<?xml version=\"1.0\"?>\n<root>\n  <e a=\"1\" b=\"&lt;2&gt;\"/>\n  <f>text</f>\n</root>", 7);
    IXmlReader* reader = ReaderOver(&stream);
    XmlNodeType type;
    ASSERT_EQ(S_OK, reader->Read(&type));
    EXPECT_EQ(XmlNodeType_Element, type);
    EXPECT_EQ(u"root", Name(reader));
    EXPECT_FALSE(reader->IsEmptyElement());
    EXPECT_EQ(S_FALSE, reader->MoveToFirstAttribute());
    // MoveToElement gives S_FALSE when the cursor is already on the element.
    EXPECT_EQ(S_FALSE, reader->MoveToElement());

    // This skips the whitespace nodes between elements.
    do
        ASSERT_EQ(S_OK, reader->Read(&type));
    while (type != XmlNodeType_Element);
    EXPECT_EQ(u"e", Name(reader));
    EXPECT_TRUE(reader->IsEmptyElement());
    ASSERT_EQ(S_OK, reader->MoveToFirstAttribute());
    EXPECT_EQ(u"a", Name(reader));
    EXPECT_EQ(u"1", Value(reader));
    ASSERT_EQ(S_OK, reader->MoveToNextAttribute());
    // The &lt; and &gt; references come back decoded.
    EXPECT_EQ(u"<2>", Value(reader));
    // Past the last attribute: S_FALSE and the cursor stays on it.
    EXPECT_EQ(S_FALSE, reader->MoveToNextAttribute());
    EXPECT_EQ(u"b", Name(reader));
    EXPECT_EQ(S_FALSE, reader->MoveToAttributeByName(u"missing", nullptr));
    EXPECT_EQ(u"b", Name(reader));
    ASSERT_EQ(S_OK, reader->MoveToAttributeByName(u"a", nullptr));
    EXPECT_EQ(u"1", Value(reader));
    // From an attribute, MoveToElement returns the cursor to its element.
    ASSERT_EQ(S_OK, reader->MoveToElement());
    EXPECT_EQ(u"e", Name(reader));

    do
        ASSERT_EQ(S_OK, reader->Read(&type));
    while (type != XmlNodeType_Text);
    EXPECT_EQ(u"text", Value(reader));
    EXPECT_EQ(S_FALSE, ReadAll(reader));
    // Past the end, Read keeps giving S_FALSE with XmlNodeType_None.
    EXPECT_EQ(S_FALSE, reader->Read(&type));
    EXPECT_EQ(XmlNodeType_None, type);
    reader->Release();
    EXPECT_EQ(1u, stream.References()) << "the reader keeps no reference to its input";
}

TEST(Win32XmlReader, RefusesBadDocumentsAndKeepsTheFailure)
{
    struct Case {
        const char* what;
        std::string document;
        HRESULT expected;
    } cases[] = {
        {"a document type declaration", "<!DOCTYPE r><r/>", XMLLITE_E_DTD_PROHIBITED},
        {"entity expansion",
         "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">"
         "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;\">"
         "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;\">]><l>&h;</l>",
         E_FAIL /* refused as a DTD or by the expansion limit, whichever the parser meets first */},
        {"unclosed element", "<r><e></r>", XMLLITE_E_MALFORMED},
        {"invalid UTF-8", "<r a=\"\xC3\x28\"/>", XMLLITE_E_MALFORMED},
        {"a Latin-1 declaration over UTF-8 input", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"\xE9\"/>",
         XMLLITE_E_MALFORMED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryStream stream(c.document);
        IXmlReader* reader = ReaderOver(&stream);
        HRESULT result = ReadAll(reader);
        EXPECT_TRUE(FAILED(result));
        // E_FAIL marks a case where only the failure itself, not its code, is checked.
        if (c.expected != E_FAIL) {
            EXPECT_EQ(c.expected, result);
        }
        XmlNodeType type;
        // A failed reader stays failed: another Read repeats the same error.
        EXPECT_EQ(result, reader->Read(&type));
        reader->Release();
    }
}

TEST(Win32XmlReader, ParsesADtdOnlyWhenAllowedAndNeedsAnInput)
{
    IXmlReader* reader = nullptr;
    ASSERT_EQ(S_OK, CreateXmlReader(IID_IXmlReader, reinterpret_cast<void**>(&reader), nullptr));
    XmlNodeType type;
    // A reader with no input refuses to read.
    EXPECT_EQ(XMLLITE_E_NO_INPUT, reader->Read(&type));
    // 7 is not a DtdProcessing value.
    EXPECT_EQ(E_INVALIDARG, reader->SetProperty(XmlReaderProperty_DtdProcessing, 7));
    ASSERT_EQ(S_OK, reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Parse));
    MemoryStream stream("<!DOCTYPE r><r/>");
    ASSERT_EQ(S_OK, reader->SetInput(&stream)); // a plain stream as the input
    EXPECT_EQ(S_FALSE, ReadAll(reader));
    reader->Release();
    void* other = nullptr;
    // CreateXmlReader offers no IStream and nulls the out pointer.
    EXPECT_EQ(E_NOINTERFACE, CreateXmlReader(IID_IStream, &other, nullptr));
    EXPECT_EQ(nullptr, other);
}

TEST(Win32XmlWriter, CopiesNodesAndWritesElementsEscaped)
{
    MemoryStream source("<a><b x=\"1\"/>t<c/></a>");
    IXmlReader* reader = ReaderOver(&source);
    MemoryStream target("");
    IXmlWriter* writer = nullptr;
    ASSERT_EQ(S_OK, CreateXmlWriter(IID_IXmlWriter, reinterpret_cast<void**>(&writer), nullptr));
    ASSERT_EQ(S_OK, writer->SetOutput(&target));
    XmlNodeType type;
    while (reader->Read(&type) == S_OK) {
        // Every node is copied shallowly except <c/>, which is replaced by a written element with
        // an attribute that needs escaping.
        if (type == XmlNodeType_Element && Name(reader) == u"c") {
            ASSERT_EQ(S_OK, writer->WriteStartElement(nullptr, u"c", nullptr));
            ASSERT_EQ(S_OK, writer->WriteAttributeString(nullptr, u"v", nullptr, u"\"&<"));
            // WriteFullEndElement writes an explicit </c> instead of a self-closing tag.
            ASSERT_EQ(S_OK, writer->WriteFullEndElement());
            continue;
        }
        ASSERT_EQ(S_OK, writer->WriteNodeShallow(reader, FALSE));
    }
    // The root is already closed, so no element is left to end.
    EXPECT_EQ(XMLLITE_E_WRITER_STATE, writer->WriteFullEndElement());
    // Flush is needed before the written bytes appear in the target stream.
    ASSERT_EQ(S_OK, writer->Flush());
    EXPECT_EQ("<a><b x=\"1\"/>t<c v=\"&quot;&amp;&lt;\"></c></a>", target.Written());
    writer->Release();
    reader->Release();
}

TEST(Win32RegistryInfo, SubkeyCountThroughEitherControlSetName)
{
    host::RegistryClear();
    const std::u16string base = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\PCI\\DEV";
    ASSERT_EQ(STATUS_SUCCESS, host::RegistryCreateKey(base + u"\\inst1"));
    ASSERT_EQ(STATUS_SUCCESS, host::RegistryCreateKey(base + u"\\inst2\\Device Parameters"));
    ASSERT_EQ(STATUS_SUCCESS, host::RegistrySetDword(base, u"v", 1));
    HKEY key = nullptr;
    // The keys were created under CurrentControlSet and are opened here through ControlSet001, so
    // both names reach the same keys.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\ControlSet001\\Enum\\PCI\\DEV", 0, KEY_READ, &key));
    DWORD subkeys = 0, values = 0, longest = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, &longest, nullptr, &values,
                                              nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(2u, subkeys);
    // The longest subkey name, inst1 or inst2, is 5 characters. Device Parameters sits a level
    // deeper and is not counted.
    EXPECT_EQ(5u, longest);
    EXPECT_EQ(1u, values);
    RegCloseKey(key);
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryInfoKeyA(nullptr, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                                     nullptr, nullptr, nullptr, nullptr, nullptr));
    host::RegistryClear();
}

TEST(Win32Firmware, VariablesByNameAndVendor)
{
    host::FirmwareVariablesClear();
    const char guid[] = "{12345678-9ABC-DEF0-1234-56789ABCDEF0}";
    host::FirmwareVariableSet("EsimFlag", guid, {1});
    host::FirmwareVariableSet("Big", guid, {1, 2, 3});
    unsigned char byte = 0xEE;
    SetLastError(0);
    // The vendor GUID matches despite the different letter case. The return is the one byte
    // copied.
    EXPECT_EQ(1u, GetFirmwareEnvironmentVariableA("EsimFlag", "{12345678-9abc-def0-1234-56789abcdef0}", &byte, 1));
    EXPECT_EQ(1, byte);
    struct Miss {
        const char* name;
        const char* vendor;
        DWORD size;
        DWORD error;
    } misses[] = {
        {"MultisimFlag", guid, 1, ERROR_ENVVAR_NOT_FOUND},
        {"EsimFlag", "{00000000-0000-0000-0000-000000000000}", 1, ERROR_ENVVAR_NOT_FOUND},
        {"Big", guid, 1, ERROR_INSUFFICIENT_BUFFER},
    };
    for (const Miss& miss : misses) {
        SCOPED_TRACE(miss.name);
        byte = 0xEE;
        EXPECT_EQ(0u, GetFirmwareEnvironmentVariableA(miss.name, miss.vendor, &byte, miss.size));
        EXPECT_EQ(miss.error, GetLastError());
        // Each miss returns 0 with its own error and leaves the buffer untouched. For example, Big
        // holds three bytes but only one fits.
        EXPECT_EQ(0xEE, byte);
    }
    host::FirmwareVariablesClear();
}

} // namespace
