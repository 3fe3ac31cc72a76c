// The XML reader over libxml2's text reader, fed from a COM stream through libxml2's I/O callbacks, and
// a small XML writer of our own that writes UTF-8 to a COM stream.
//
// DTDs: with DtdProcessing_Prohibit (the default) a document type declaration fails the read when the
// reader reaches it. libxml2 never loads an external subset or a network resource here, substitutes no
// entity into the tree, and stops entity amplification by its own limits, so a hostile internal
// subset fails the read instead of growing without bound.
#include <xmllite.h>

#include <host/utf.h>

#include "com_object.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The reader input's own id, so that SetInput tells it from a plain stream.
DEFINE_GUID(IID_ReaderInput, 0x6d1a9c4f, 0x2b7e, 0x4f13, 0x9a, 0x05, 0xc8, 0x41, 0x7d, 0x2e, 0x60, 0xb9);

constexpr UINT kCodePageUtf8 = 65001;

void InitLibxml()
{
    // call_once makes concurrent first SetInput calls initialize libxml2 exactly once.
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// libxml2's messages go nowhere: failures reach the caller as HRESULTs.
void SwallowError(void*, xmlErrorPtr) {}

// IUnknown::QueryInterface of an object that answers IUnknown and one interface of its own.
template <class Interface, class Object>
HRESULT AnswerQuery(Object* self, REFIID riid, REFIID own, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    // COM requires the pointer handed out by QueryInterface to be counted, so Take is called
    // before returning it.
    if (riid == IID_IUnknown || riid == own) {
        *object = static_cast<Interface*>(self);
        self->Take();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

class ReaderInput final : public IUnknown, public host::com::Counted
{
  public:
    // Takes over the reference the caller obtained through StreamOf; the destructor releases it.
    ReaderInput(ISequentialStream* stream, bool forceUtf8) : stream_(stream), forceUtf8_(forceUtf8) {}
    ~ReaderInput() override { stream_->Release(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        return AnswerQuery<IUnknown>(this, riid, IID_ReaderInput, object);
    }
    HOST_COM_COUNTING

    ISequentialStream* Stream() const { return stream_; }
    bool ForceUtf8() const { return forceUtf8_; }

  private:
    ISequentialStream* stream_; // a reference of ours
    bool forceUtf8_;
};

// The stream a reader or writer is given: an IStream or an ISequentialStream, a reference taken.
ISequentialStream* StreamOf(IUnknown* unknown)
{
    void* stream = nullptr;
    // ISequentialStream is asked for first; an IStream is also an ISequentialStream, so either
    // result can be returned as one. Null means the object offers neither.
    if (SUCCEEDED(unknown->QueryInterface(IID_ISequentialStream, &stream)))
        return static_cast<ISequentialStream*>(stream);
    if (SUCCEEDED(unknown->QueryInterface(IID_IStream, &stream)))
        return static_cast<IStream*>(stream);
    return nullptr;
}

class Reader final : public IXmlReader, public host::com::Counted
{
  public:
    ~Reader() override { Close(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        return AnswerQuery<IXmlReader>(this, riid, IID_IXmlReader, object);
    }
    HOST_COM_COUNTING

    HRESULT STDMETHODCALLTYPE SetInput(IUnknown* input) override
    {
        // Close drops any earlier libxml2 reader and stream and clears the end and failure state,
        // so a reader can be reused for a new input. A null input simply leaves it detached.
        Close();
        if (input == nullptr)
            return S_OK;
        bool forceUtf8 = false;
        void* object = nullptr;
        // The query on the private id recognizes a ReaderInput. Its stream gets a reference of our
        // own before the query's reference on the input is released, so the input object may go
        // away while the stream stays alive.
        if (SUCCEEDED(input->QueryInterface(IID_ReaderInput, &object))) {
            auto* readerInput = static_cast<ReaderInput*>(static_cast<IUnknown*>(object));
            stream_ = readerInput->Stream();
            stream_->AddRef();
            forceUtf8 = readerInput->ForceUtf8();
            readerInput->Release();
        } else {
            stream_ = StreamOf(input);
        }
        if (stream_ == nullptr)
            return E_NOINTERFACE;
        InitLibxml();
        // The reader pulls bytes through Pull with this object as its context. Forcing UTF-8 names
        // the encoding and sets XML_PARSE_IGNORE_ENC, so an encoding named in the XML declaration
        // is disregarded. XML_PARSE_NONET keeps libxml2 from fetching network resources.
        reader_ = xmlReaderForIO(&Reader::Pull, nullptr, this, nullptr, forceUtf8 ? "UTF-8" : nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                                     (forceUtf8 ? XML_PARSE_IGNORE_ENC : 0));
        if (reader_ == nullptr) {
            // Releases the stream just taken, so a failed SetInput leaves no input behind.
            Close();
            return E_OUTOFMEMORY;
        }
        xmlTextReaderSetStructuredErrorHandler(reader_, &SwallowError, nullptr);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetProperty(UINT property, LONG_PTR value) override
    {
        // Only the DTD processing property is accepted, and only with its Prohibit or Parse
        // values; anything else is E_INVALIDARG and leaves the setting unchanged.
        if (property != XmlReaderProperty_DtdProcessing ||
            (value != DtdProcessing_Prohibit && value != DtdProcessing_Parse))
            return E_INVALIDARG;
        prohibitDtd_ = value == DtdProcessing_Prohibit;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Read(XmlNodeType* nodeType) override
    {
        if (nodeType != nullptr)
            *nodeType = XmlNodeType_None;
        // Failures are sticky: once a read has failed, every later Read returns the same HRESULT
        // until SetInput resets it.
        if (failure_ != S_OK)
            return failure_;
        if (reader_ == nullptr)
            return XMLLITE_E_NO_INPUT;
        if (ended_)
            return S_FALSE;
        // xmlTextReaderRead returns 1 when it reads a node, 0 at the end of the document and a
        // negative value on error.
        int result = xmlTextReaderRead(reader_);
        if (result == 0) {
            ended_ = true;
            return S_FALSE;
        }
        if (result < 0)
            return failure_ = XMLLITE_E_MALFORMED;
        XmlNodeType type = Current();
        // The check runs after libxml2 has already read the doctype node, so with prohibition on,
        // the read fails at that node rather than before it.
        if (type == XmlNodeType_DocumentType && prohibitDtd_)
            return failure_ = XMLLITE_E_DTD_PROHIBITED;
        if (nodeType != nullptr)
            *nodeType = type;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetNodeType(XmlNodeType* nodeType) override
    {
        if (nodeType == nullptr)
            return E_INVALIDARG;
        *nodeType = reader_ == nullptr || ended_ || failure_ != S_OK ? XmlNodeType_None : Current();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE MoveToFirstAttribute() override
    {
        return Move(reader_ != nullptr ? xmlTextReaderMoveToFirstAttribute(reader_) : 0);
    }
    HRESULT STDMETHODCALLTYPE MoveToNextAttribute() override
    {
        return Move(reader_ != nullptr ? xmlTextReaderMoveToNextAttribute(reader_) : 0);
    }
    HRESULT STDMETHODCALLTYPE MoveToAttributeByName(LPCWSTR localName, LPCWSTR namespaceUri) override
    {
        // A null local name is invalid; with no input the move just reports S_FALSE.
        if (localName == nullptr)
            return E_INVALIDARG;
        if (reader_ == nullptr)
            return S_FALSE;
        std::string name = host::utf::ToUtf8(localName);
        auto xml = reinterpret_cast<const xmlChar*>(name.c_str());
        // A null or empty namespace URI matches by name alone; otherwise the name must also carry
        // the given namespace.
        if (namespaceUri == nullptr || *namespaceUri == 0)
            return Move(xmlTextReaderMoveToAttribute(reader_, xml));
        std::string uri = host::utf::ToUtf8(namespaceUri);
        return Move(xmlTextReaderMoveToAttributeNs(reader_, xml, reinterpret_cast<const xmlChar*>(uri.c_str())));
    }
    HRESULT STDMETHODCALLTYPE MoveToElement() override
    {
        return Move(reader_ != nullptr ? xmlTextReaderMoveToElement(reader_) : 0);
    }

    HRESULT STDMETHODCALLTYPE GetLocalName(LPCWSTR* name, UINT* count) override
    {
        // Each getter converts into its own member string, so its text stays valid until that same
        // getter is called again or the reader is destroyed.
        return Named(xmlTextReaderConstLocalName, &localName_, name, count);
    }
    HRESULT STDMETHODCALLTYPE GetPrefix(LPCWSTR* prefix, UINT* count) override
    {
        return Named(xmlTextReaderConstPrefix, &prefix_, prefix, count);
    }
    HRESULT STDMETHODCALLTYPE GetNamespaceUri(LPCWSTR* uri, UINT* count) override
    {
        return Named(xmlTextReaderConstNamespaceUri, &namespaceUri_, uri, count);
    }
    HRESULT STDMETHODCALLTYPE GetValue(LPCWSTR* value, UINT* count) override
    {
        return Text(reader_ != nullptr ? xmlTextReaderConstValue(reader_) : nullptr, &value_, value, count);
    }

    BOOL STDMETHODCALLTYPE IsEmptyElement() override
    {
        // libxml2 reports 1 for an empty element, 0 for a non-empty one and -1 on error, so both 0
        // and an error read as FALSE.
        return reader_ != nullptr && xmlTextReaderIsEmptyElement(reader_) == 1;
    }

  private:
    static int Pull(void* context, char* buffer, int length)
    {
        auto* self = static_cast<Reader*>(context);
        ULONG read = 0;
        // A failed stream read returns -1, which makes libxml2 fail the parse; reading zero bytes
        // tells libxml2 that the input has ended.
        HRESULT hr = self->stream_->Read(buffer, static_cast<ULONG>(length), &read);
        if (FAILED(hr))
            return -1;
        return static_cast<int>(read);
    }

    XmlNodeType Current() const
    {
        // Both whitespace kinds map to Whitespace. Node kinds with no case here, such as entity
        // references, map to None.
        switch (xmlTextReaderNodeType(reader_)) {
        case XML_READER_TYPE_ELEMENT: return XmlNodeType_Element;
        case XML_READER_TYPE_ATTRIBUTE: return XmlNodeType_Attribute;
        case XML_READER_TYPE_TEXT: return XmlNodeType_Text;
        case XML_READER_TYPE_CDATA: return XmlNodeType_CDATA;
        case XML_READER_TYPE_PROCESSING_INSTRUCTION: return XmlNodeType_ProcessingInstruction;
        case XML_READER_TYPE_COMMENT: return XmlNodeType_Comment;
        case XML_READER_TYPE_DOCUMENT_TYPE: return XmlNodeType_DocumentType;
        case XML_READER_TYPE_WHITESPACE:
        case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: return XmlNodeType_Whitespace;
        case XML_READER_TYPE_END_ELEMENT: return XmlNodeType_EndElement;
        default: return XmlNodeType_None;
        }
    }

    // Follows libxml2's move results: 1 means the move happened (S_OK), 0 means there was nothing
    // to move to (S_FALSE), and a negative value is an error (malformed).
    static HRESULT Move(int result)
    {
        if (result < 0)
            return XMLLITE_E_MALFORMED;
        return result == 1 ? S_OK : S_FALSE;
    }

    // Names exist for elements and attributes only; other nodes have an empty one.
    HRESULT Named(const xmlChar* (*get)(xmlTextReaderPtr), std::u16string* store, LPCWSTR* out, UINT* count)
    {
        // Processing instructions count as named too: their local name is the target, which
        // WriteNodeShallow reads back.
        XmlNodeType type = reader_ != nullptr && !ended_ && failure_ == S_OK ? Current() : XmlNodeType_None;
        bool named = type == XmlNodeType_Element || type == XmlNodeType_Attribute ||
                     type == XmlNodeType_EndElement || type == XmlNodeType_ProcessingInstruction;
        return Text(named ? get(reader_) : nullptr, store, out, count);
    }

    static HRESULT Text(const xmlChar* utf8, std::u16string* store, LPCWSTR* out, UINT* count)
    {
        if (out == nullptr)
            return E_INVALIDARG;
        *store = utf8 != nullptr ? host::utf::ToUtf16(reinterpret_cast<const char*>(utf8)) : std::u16string();
        *out = store->c_str();
        if (count != nullptr)
            *count = static_cast<UINT>(store->size());
        return S_OK;
    }

    void Close()
    {
        if (reader_ != nullptr) {
            xmlFreeTextReader(reader_);
            reader_ = nullptr;
        }
        if (stream_ != nullptr) {
            stream_->Release();
            stream_ = nullptr;
        }
        // Resetting these flags lets a later SetInput start reading from scratch.
        ended_ = false;
        failure_ = S_OK;
    }

    xmlTextReaderPtr reader_ = nullptr;
    ISequentialStream* stream_ = nullptr;
    // DTDs stay prohibited until SetProperty allows them.
    bool prohibitDtd_ = true;
    bool ended_ = false;
    HRESULT failure_ = S_OK;
    std::u16string localName_, prefix_, namespaceUri_, value_;
};

// ---------------------------------------------------------------------------------------------
// The writer.

std::string Escaped(LPCWSTR text, bool attribute)
{
    std::string out;
    // Works on UTF-8 bytes. Bytes of multibyte characters are all 0x80 or above, so they never
    // match the cases below and pass through unchanged. For example, a<"b" becomes a&lt;"b" as
    // text and a&lt;&quot;b&quot; in an attribute.
    for (char c : host::utf::ToUtf8(text != nullptr ? text : u"")) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += attribute ? "&quot;" : "\""; break;
        default: out += c;
        }
    }
    return out;
}

std::string Qualified(LPCWSTR prefix, LPCWSTR localName)
{
    std::string name = host::utf::ToUtf8(localName != nullptr ? localName : u"");
    // A null or empty prefix leaves the bare local name; prefix "x" and local name "y" give "x:y".
    if (prefix != nullptr && *prefix != 0)
        name = host::utf::ToUtf8(prefix) + ":" + name;
    return name;
}

class Writer final : public IXmlWriter, public host::com::Counted
{
  public:
    ~Writer() override { SetOutput(nullptr); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        return AnswerQuery<IXmlWriter>(this, riid, IID_IXmlWriter, object);
    }
    HOST_COM_COUNTING

    HRESULT STDMETHODCALLTYPE SetOutput(IUnknown* output) override
    {
        // Pending text is flushed to the old stream before its reference is released, so the
        // destructor, which calls this with null, also writes out whatever is still buffered.
        if (stream_ != nullptr) {
            Flush();
            stream_->Release();
            stream_ = nullptr;
        }
        pending_.clear();
        open_.clear();
        inStartTag_ = false;
        if (output == nullptr)
            return S_OK;
        // StreamOf's reference becomes the writer's, released on the next SetOutput.
        stream_ = StreamOf(output);
        return stream_ != nullptr ? S_OK : E_NOINTERFACE;
    }

    HRESULT STDMETHODCALLTYPE WriteNodeShallow(IXmlReader* reader, BOOL) override
    {
        if (reader == nullptr)
            return E_INVALIDARG;
        XmlNodeType type = XmlNodeType_None;
        HRESULT hr = reader->GetNodeType(&type);
        if (FAILED(hr))
            return hr;
        LPCWSTR prefix = nullptr, name = nullptr, value = nullptr;
        switch (type) {
        case XmlNodeType_Element: {
            // Each getter's text lives until the reader's next call: keep copies.
            if (FAILED(hr = reader->GetPrefix(&prefix, nullptr)))
                return hr;
            std::u16string elementPrefix = prefix;
            if (FAILED(hr = reader->GetLocalName(&name, nullptr)))
                return hr;
            std::u16string elementName = name;
            bool empty = reader->IsEmptyElement();
            if (FAILED(hr = WriteStartElement(elementPrefix.c_str(), elementName.c_str(), nullptr)))
                return hr;
            // The loop ends when a move returns S_FALSE after the last attribute; a failed move
            // leaves a failure HRESULT, which the check after the loop returns.
            for (hr = reader->MoveToFirstAttribute(); hr == S_OK; hr = reader->MoveToNextAttribute()) {
                if (FAILED(hr = reader->GetPrefix(&prefix, nullptr)))
                    return hr;
                std::u16string attributePrefix = prefix;
                if (FAILED(hr = reader->GetLocalName(&name, nullptr)))
                    return hr;
                std::u16string attributeName = name;
                if (FAILED(hr = reader->GetValue(&value, nullptr)) ||
                    FAILED(hr = Attribute(Qualified(attributePrefix.c_str(), attributeName.c_str()), value)))
                    return hr;
            }
            if (FAILED(hr))
                return hr;
            // Returns the reader from its last attribute to the element itself.
            reader->MoveToElement();
            // An empty source element is closed at once, giving "<a/>"; otherwise it stays open
            // for the EndElement node that follows.
            return empty ? WriteEndElement() : S_OK;
        }
        case XmlNodeType_EndElement: return WriteFullEndElement();
        case XmlNodeType_Text:
        case XmlNodeType_Whitespace:
            if (FAILED(hr = reader->GetValue(&value, nullptr)))
                return hr;
            // Text and whitespace are escaped, while CDATA, comments and processing instructions
            // below are written as they stand.
            return WriteString(value);
        case XmlNodeType_CDATA:
            if (FAILED(hr = reader->GetValue(&value, nullptr)))
                return hr;
            return Raw("<![CDATA[" + host::utf::ToUtf8(value) + "]]>");
        case XmlNodeType_Comment:
            if (FAILED(hr = reader->GetValue(&value, nullptr)))
                return hr;
            return Raw("<!--" + host::utf::ToUtf8(value) + "-->");
        case XmlNodeType_ProcessingInstruction: {
            if (FAILED(hr = reader->GetLocalName(&name, nullptr)))
                return hr;
            std::string target = host::utf::ToUtf8(name);
            if (FAILED(hr = reader->GetValue(&value, nullptr)))
                return hr;
            return Raw("<?" + target + " " + host::utf::ToUtf8(value) + "?>");
        }
        case XmlNodeType_XmlDeclaration: return Raw("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
        default: return S_OK;
        }
    }

    HRESULT STDMETHODCALLTYPE WriteStartElement(LPCWSTR prefix, LPCWSTR localName, LPCWSTR) override
    {
        if (localName == nullptr || *localName == 0)
            return E_INVALIDARG;
        std::string name = Qualified(prefix, localName);
        HRESULT hr = Raw("<" + name);
        if (FAILED(hr))
            return hr;
        // The qualified name is remembered so the matching end call can write it. The start tag
        // stays open for attributes until content or an end call closes it.
        open_.push_back(name);
        inStartTag_ = true;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE WriteAttributeString(LPCWSTR prefix, LPCWSTR localName, LPCWSTR,
                                                   LPCWSTR value) override
    {
        if (localName == nullptr || *localName == 0)
            return E_INVALIDARG;
        return Attribute(Qualified(prefix, localName), value);
    }

    HRESULT STDMETHODCALLTYPE WriteString(LPCWSTR text) override { return Raw(Escaped(text, false)); }

    HRESULT STDMETHODCALLTYPE WriteEndElement() override
    {
        // An end call with no open element fails with the writer-state error.
        if (open_.empty())
            return XMLLITE_E_WRITER_STATE;
        std::string name = open_.back();
        open_.pop_back();
        // An element that is still in its start tag is closed as "/>": a start of "a" followed by
        // an end gives "<a/>", but with WriteString("x") in between it gives "<a>x</a>".
        if (inStartTag_) {
            inStartTag_ = false;
            return Append("/>");
        }
        return Append("</" + name + ">");
    }

    HRESULT STDMETHODCALLTYPE WriteFullEndElement() override
    {
        if (open_.empty())
            return XMLLITE_E_WRITER_STATE;
        std::string name = open_.back();
        open_.pop_back();
        // Raw first closes a start tag that is still open, so this always writes a separate end
        // tag: "<a></a>" instead of "<a/>".
        return Raw("</" + name + ">");
    }

    HRESULT STDMETHODCALLTYPE Flush() override
    {
        if (stream_ == nullptr)
            return XMLLITE_E_NO_INPUT;
        // Stream writes may be partial, so the loop resumes after each one's count. A write that
        // takes nothing returns E_FAIL instead of looping forever, and the text already written is
        // not cleared from the buffer.
        size_t done = 0;
        while (done < pending_.size()) {
            ULONG written = 0;
            HRESULT hr = stream_->Write(pending_.data() + done, static_cast<ULONG>(pending_.size() - done), &written);
            if (FAILED(hr))
                return hr;
            if (written == 0)
                return E_FAIL;
            done += written;
        }
        pending_.clear();
        return S_OK;
    }

  private:
    HRESULT Attribute(const std::string& name, LPCWSTR value)
    {
        // Attributes are allowed only while a start tag is still open, that is, after
        // WriteStartElement and before any content.
        if (!inStartTag_)
            return XMLLITE_E_WRITER_STATE;
        return Append(" " + name + "=\"" + Escaped(value, true) + "\"");
    }

    // Content: closes a start tag that is still open first.
    HRESULT Raw(const std::string& text)
    {
        if (inStartTag_) {
            inStartTag_ = false;
            HRESULT hr = Append(">");
            if (FAILED(hr))
                return hr;
        }
        return Append(text);
    }

    HRESULT Append(const std::string& text)
    {
        // Output goes only into pending_; nothing reaches the stream until Flush or SetOutput.
        if (stream_ == nullptr)
            return XMLLITE_E_NO_INPUT;
        pending_ += text;
        return S_OK;
    }

    ISequentialStream* stream_ = nullptr;
    std::string pending_;
    std::vector<std::string> open_;
    bool inStartTag_ = false;
};

template <class Object, class Interface>
HRESULT Make(REFIID wanted, REFIID riid, void** object)
{
    if (object == nullptr)
        return E_INVALIDARG;
    *object = nullptr;
    // Only the requested interface or IUnknown can be asked for; anything else fails before an
    // object is made.
    if (riid != wanted && riid != IID_IUnknown)
        return E_NOINTERFACE;
    // nothrow new reports an allocation failure as E_OUTOFMEMORY instead of throwing across the C
    // entry point.
    auto* made = new (std::nothrow) Object();
    if (made == nullptr)
        return E_OUTOFMEMORY;
    *object = static_cast<Interface*>(made);
    return S_OK;
}

} // namespace

extern "C" {

HRESULT CreateXmlReader(REFIID riid, void** ppvObject, IMalloc*)
{
    return Make<Reader, IXmlReader>(IID_IXmlReader, riid, ppvObject);
}

HRESULT CreateXmlReaderInputWithEncodingCodePage(IUnknown* pInputStream, IMalloc*, UINT nEncodingCodePage,
                                                 BOOL fEncodingHint, LPCWSTR, IXmlReaderInput** ppInput)
{
    if (ppInput == nullptr)
        return E_INVALIDARG;
    *ppInput = nullptr;
    if (pInputStream == nullptr)
        return E_INVALIDARG;
    ISequentialStream* stream = StreamOf(pInputStream);
    if (stream == nullptr)
        return E_NOINTERFACE;
    // The encoding is forced to UTF-8 only when the code page is UTF-8 and is not a mere hint;
    // otherwise libxml2 detects the encoding itself.
    auto* input = new (std::nothrow) ReaderInput(stream, nEncodingCodePage == kCodePageUtf8 && !fEncodingHint);
    if (input == nullptr) {
        // The input never took ownership, so the reference from StreamOf is released here.
        stream->Release();
        return E_OUTOFMEMORY;
    }
    *ppInput = input;
    return S_OK;
}

HRESULT CreateXmlWriter(REFIID riid, void** ppvObject, IMalloc*)
{
    return Make<Writer, IXmlWriter>(IID_IXmlWriter, riid, ppvObject);
}

} // extern "C"
