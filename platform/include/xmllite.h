// The XML reader and writer over COM streams, as the library's configuration reader uses them. The
// reader parses with libxml2 and pulls its input from the stream as it reads. Text comes back as UTF-16,
// valid until the reader moves (Read, a Move* call) or is released.
#pragma once

#include <objidl.h>

// The emulation's own failure codes (facility XML).
#define XMLLITE_E_MALFORMED ((HRESULT)0xC00CEE01L)      // not well formed, not in the input's encoding, or a parser limit
#define XMLLITE_E_DTD_PROHIBITED ((HRESULT)0xC00CEE02L) // a document type declaration while DTDs are prohibited
#define XMLLITE_E_NO_INPUT ((HRESULT)0xC00CEE03L)       // Read before SetInput, or the writer without output
#define XMLLITE_E_WRITER_STATE ((HRESULT)0xC00CEE04L)   // an attribute outside a start tag, an end without a start

typedef enum XmlNodeType {
    XmlNodeType_None = 0,
    XmlNodeType_Element = 1,
    XmlNodeType_Attribute = 2,
    XmlNodeType_Text = 3,
    XmlNodeType_CDATA = 4,
    XmlNodeType_ProcessingInstruction = 7,
    XmlNodeType_Comment = 8,
    XmlNodeType_DocumentType = 10,
    XmlNodeType_Whitespace = 13,
    XmlNodeType_EndElement = 15,
    XmlNodeType_XmlDeclaration = 17,
} XmlNodeType;

typedef enum XmlReaderProperty {
    XmlReaderProperty_DtdProcessing = 4,
} XmlReaderProperty;

typedef enum DtdProcessing {
    DtdProcessing_Prohibit = 0, // the default
    DtdProcessing_Parse = 1,
} DtdProcessing;

// Allocators are not emulated: callers pass null.
struct IMalloc;
typedef IUnknown IXmlReaderInput;

struct IXmlReader : IUnknown {
    // A stream (its encoding detected) or a reader input; null releases the input.
    virtual HRESULT STDMETHODCALLTYPE SetInput(IUnknown* pInput) = 0;
    // E_INVALIDARG for a property or value the emulation does not know.
    virtual HRESULT STDMETHODCALLTYPE SetProperty(UINT nProperty, LONG_PTR pValue) = 0;
    // S_OK with the next node, S_FALSE at the end of the document; a failure stays for every later Read.
    virtual HRESULT STDMETHODCALLTYPE Read(XmlNodeType* pNodeType) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNodeType(XmlNodeType* pNodeType) = 0;
    // S_FALSE, the cursor unmoved, when there is no (further) attribute or no such attribute.
    virtual HRESULT STDMETHODCALLTYPE MoveToFirstAttribute() = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveToNextAttribute() = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveToAttributeByName(LPCWSTR pwszLocalName, LPCWSTR pwszNamespaceUri) = 0;
    // Back from an attribute to its element; S_FALSE when not on an attribute.
    virtual HRESULT STDMETHODCALLTYPE MoveToElement() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLocalName(LPCWSTR* ppwszLocalName, UINT* pcwchLocalName) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPrefix(LPCWSTR* ppwszPrefix, UINT* pcwchPrefix) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNamespaceUri(LPCWSTR* ppwszNamespaceUri, UINT* pcwchNamespaceUri) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetValue(LPCWSTR* ppwszValue, UINT* pcwchValue) = 0;
    // Whether the current element was written as <name/>.
    virtual BOOL STDMETHODCALLTYPE IsEmptyElement() = 0;
};

struct IXmlWriter : IUnknown {
    // A stream; null flushes and releases the output.
    virtual HRESULT STDMETHODCALLTYPE SetOutput(IUnknown* pOutput) = 0;
    // Copies the reader's current node without its content (an element with its attributes).
    virtual HRESULT STDMETHODCALLTYPE WriteNodeShallow(IXmlReader* pReader, BOOL fWriteDefaultAttributes) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteStartElement(LPCWSTR pwszPrefix, LPCWSTR pwszLocalName,
                                                        LPCWSTR pwszNamespaceUri) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteAttributeString(LPCWSTR pwszPrefix, LPCWSTR pwszLocalName,
                                                           LPCWSTR pwszNamespaceUri, LPCWSTR pwszValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteString(LPCWSTR pwszText) = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteEndElement() = 0;
    virtual HRESULT STDMETHODCALLTYPE WriteFullEndElement() = 0;
    // Hands what was written to the output stream.
    virtual HRESULT STDMETHODCALLTYPE Flush() = 0;
};

// The emulation's own ids.
DEFINE_GUID(IID_IXmlReader, 0x6d1a9c40, 0x2b7e, 0x4f13, 0x9a, 0x05, 0xc8, 0x41, 0x7d, 0x2e, 0x60, 0xb9);
DEFINE_GUID(IID_IXmlWriter, 0x6d1a9c41, 0x2b7e, 0x4f13, 0x9a, 0x05, 0xc8, 0x41, 0x7d, 0x2e, 0x60, 0xb9);

extern "C" {

HRESULT CreateXmlReader(REFIID riid, void** ppvObject, IMalloc* pMalloc);
// codePage 65001 with fEncodingHint FALSE reads the input as UTF-8 whatever it declares; any other
// code page, or a hint, lets the document's own declaration decide.
HRESULT CreateXmlReaderInputWithEncodingCodePage(IUnknown* pInputStream, IMalloc* pMalloc, UINT nEncodingCodePage,
                                                 BOOL fEncodingHint, LPCWSTR pwszBaseUri,
                                                 IXmlReaderInput** ppInput);
HRESULT CreateXmlWriter(REFIID riid, void** ppvObject, IMalloc* pMalloc);

} // extern "C"
