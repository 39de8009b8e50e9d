#include "platform/print/WinSpool.h"

#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"

#include <algorithm>
#include <cstring>
#include <cups/cups.h>
#include <cups/ppd.h>
#include <dlfcn.h>
#include <string>
#include <string_view>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

// CUPS and the libraries under it (service discovery, the message bus) are loaded when a
// program first asks for its printer, not by every program that links the layer.
using CupsGetDefaultFn = decltype(&cupsGetDefault);

void* CupsLibrary()
{
    static void* const lib = dlopen("libcups.so.2", RTLD_NOW | RTLD_LOCAL);
    return lib;
}

CupsGetDefaultFn CupsGetDefault()
{
    static const CupsGetDefaultFn fn = [] {
        void* lib = CupsLibrary();
        return lib != nullptr ? reinterpret_cast<CupsGetDefaultFn>(dlsym(lib, "cupsGetDefault"))
                              : nullptr;
    }();
    return fn;
}

} // namespace

BOOL GetDefaultPrinterW(LPWSTR pszBuffer, LPDWORD pcchBuffer)
{
    if (pcchBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const CupsGetDefaultFn getDefault = CupsGetDefault();
    const char* name = getDefault != nullptr ? getDefault() : nullptr;
    if (name == nullptr || *name == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    std::u16string wide = Utf8ToUtf16String(name);
    DWORD needed = static_cast<DWORD>(wide.size() + 1);
    if (pszBuffer == nullptr || *pcchBuffer < needed) {
        *pcchBuffer = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::copy(wide.begin(), wide.end(), pszBuffer);
    pszBuffer[wide.size()] = 0;
    *pcchBuffer = needed;
    return TRUE;
}

namespace {

// The IPP and PPD entry points the printer list needs, from the same library. The PPD calls are
// declared here by their shape: CUPS marks them as superseded, yet only the PPD names a
// printer's media types.
struct CupsApi {
    decltype(&ippNewRequest) newRequest = nullptr;
    decltype(&ippAddStrings) addStrings = nullptr;
    decltype(&cupsDoRequest) doRequest = nullptr;
    decltype(&ippFirstAttribute) firstAttribute = nullptr;
    decltype(&ippNextAttribute) nextAttribute = nullptr;
    decltype(&ippGetName) getName = nullptr;
    decltype(&ippGetString) getString = nullptr;
    decltype(&ippGetInteger) getInteger = nullptr;
    decltype(&ippDelete) deleteIpp = nullptr;
    decltype(&cupsLastError) lastError = nullptr;
    const char* (*getPpd2)(http_t*, const char*) = nullptr;
    ppd_file_t* (*ppdOpen)(const char*) = nullptr;
    ppd_option_t* (*ppdFind)(ppd_file_t*, const char*) = nullptr;
    void (*ppdClose)(ppd_file_t*) = nullptr;
    bool ok = false;
};

const CupsApi& Cups()
{
    static const CupsApi api = [] {
        CupsApi a;
        void* lib = CupsLibrary();
        if (lib == nullptr) return a;
        auto get = [lib](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            return fn != nullptr;
        };
        a.ok = get(a.newRequest, "ippNewRequest") && get(a.addStrings, "ippAddStrings") &&
               get(a.doRequest, "cupsDoRequest") && get(a.firstAttribute, "ippFirstAttribute") &&
               get(a.nextAttribute, "ippNextAttribute") && get(a.getName, "ippGetName") &&
               get(a.getString, "ippGetString") && get(a.getInteger, "ippGetInteger") &&
               get(a.deleteIpp, "ippDelete") && get(a.lastError, "cupsLastError") &&
               get(a.getPpd2, "cupsGetPPD2") && get(a.ppdOpen, "ppdOpenFile") &&
               get(a.ppdFind, "ppdFindOption") && get(a.ppdClose, "ppdClose");
        return a;
    }();
    return api;
}

struct PrinterRecord {
    std::u16string name;
    std::u16string driver;   // make and model
    std::u16string port;     // device URI
    std::u16string comment;  // printer-info
    std::u16string location; // printer-location
    DWORD status = 0;
    DWORD attributes = PRINTER_ATTRIBUTE_LOCAL;
};

// The server's queues through CUPS-Get-Printers; false when the server cannot be asked.
bool QueryPrinters(std::vector<PrinterRecord>& printers)
{
    const CupsApi& cups = Cups();
    if (!cups.ok) return false;
    static const char* const kWanted[] = {
        "printer-name",     "printer-make-and-model", "device-uri",       "printer-info",
        "printer-location", "printer-state",          "printer-is-shared"};
    ipp_t* request = cups.newRequest(IPP_OP_CUPS_GET_PRINTERS);
    cups.addStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                    static_cast<int>(std::size(kWanted)), nullptr, kWanted);
    ipp_t* response = cups.doRequest(CUPS_HTTP_DEFAULT, request, "/"); // frees the request
    if (response == nullptr) return cups.lastError() == IPP_STATUS_ERROR_NOT_FOUND;
    PrinterRecord current;
    auto flush = [&] {
        if (!current.name.empty()) printers.push_back(current);
        current = PrinterRecord();
    };
    for (ipp_attribute_t* attr = cups.firstAttribute(response); attr != nullptr;
         attr = cups.nextAttribute(response)) {
        const char* name = cups.getName(attr);
        if (name == nullptr) { // the next printer's group begins
            flush();
            continue;
        }
        std::string_view n(name);
        auto text = [&] {
            const char* s = cups.getString(attr, 0, nullptr);
            return Utf8ToUtf16String(s != nullptr ? s : "");
        };
        if (n == "printer-name")
            current.name = text();
        else if (n == "printer-make-and-model")
            current.driver = text();
        else if (n == "device-uri")
            current.port = text();
        else if (n == "printer-info")
            current.comment = text();
        else if (n == "printer-location")
            current.location = text();
        else if (n == "printer-state") {
            int state = cups.getInteger(attr, 0);
            current.status = state == IPP_PSTATE_STOPPED      ? PRINTER_STATUS_PAUSED
                             : state == IPP_PSTATE_PROCESSING ? PRINTER_STATUS_PRINTING
                                                              : 0;
        } else if (n == "printer-is-shared" && cups.getInteger(attr, 0) != 0) {
            current.attributes |= PRINTER_ATTRIBUTE_SHARED;
        }
    }
    flush();
    cups.deleteIpp(response);
    return true;
}

// The media types the printer's PPD offers ("MediaType" choices), by their shown names.
std::vector<std::u16string> MediaTypeNames(const std::string& printer)
{
    const CupsApi& cups = Cups();
    std::vector<std::u16string> names;
    if (!cups.ok) return names;
    const char* ppdPath = cups.getPpd2(CUPS_HTTP_DEFAULT, printer.c_str());
    if (ppdPath == nullptr) return names;
    std::string file(ppdPath);
    if (ppd_file_t* ppd = cups.ppdOpen(file.c_str())) {
        if (ppd_option_t* option = cups.ppdFind(ppd, "MediaType"))
            for (int i = 0; i < option->num_choices; ++i)
                names.push_back(Utf8ToUtf16String(option->choices[i].text));
        cups.ppdClose(ppd);
    }
    unlink(file.c_str()); // a copy CUPS made for this call
    return names;
}

} // namespace

BOOL EnumPrintersW(DWORD Flags, LPWSTR Name, DWORD Level, LPBYTE pPrinterEnum, DWORD cbBuf,
                   LPDWORD pcbNeeded, LPDWORD pcReturned)
{
    if (pcbNeeded == nullptr || pcReturned == nullptr || Level != 2 ||
        (Flags & PRINTER_ENUM_LOCAL) == 0 || (Name != nullptr && *Name != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pcbNeeded = 0;
    *pcReturned = 0;
    std::vector<PrinterRecord> printers;
    if (!QueryPrinters(printers)) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return FALSE;
    }
    size_t cb = printers.size() * sizeof(PRINTER_INFO_2W);
    for (const PrinterRecord& p : printers)
        cb += (p.name.size() + p.driver.size() + p.port.size() + p.comment.size() +
               p.location.size() + 5) *
              sizeof(WCHAR);
    if (cb > 0xFFFFFFFFu) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    *pcbNeeded = static_cast<DWORD>(cb);
    if (pPrinterEnum == nullptr || cbBuf < cb) {
        if (printers.empty()) {
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The structures first, their strings after them, as the spooler lays them out.
    auto* info = reinterpret_cast<PRINTER_INFO_2W*>(pPrinterEnum);
    auto* text = reinterpret_cast<WCHAR*>(pPrinterEnum + printers.size() * sizeof(PRINTER_INFO_2W));
    auto put = [&text](const std::u16string& s) {
        WCHAR* start = text;
        std::copy(s.begin(), s.end(), text);
        text += s.size();
        *text++ = 0;
        return start;
    };
    for (size_t i = 0; i < printers.size(); ++i) {
        PRINTER_INFO_2W entry{};
        entry.pPrinterName = put(printers[i].name);
        entry.pDriverName = put(printers[i].driver);
        entry.pPortName = put(printers[i].port);
        entry.pComment = put(printers[i].comment);
        entry.pLocation = put(printers[i].location);
        entry.Status = printers[i].status;
        entry.Attributes = printers[i].attributes;
        std::memcpy(static_cast<void*>(&info[i]), &entry, sizeof entry);
    }
    *pcReturned = static_cast<DWORD>(printers.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

int DeviceCapabilitiesW(LPCWSTR pDevice, LPCWSTR /*pPort*/, WORD fwCapability, LPWSTR pOutput,
                        const DEVMODEW* /*pDevMode*/)
{
    std::string printer;
    if (pDevice == nullptr || *pDevice == 0 || fwCapability != DC_MEDIATYPENAMES) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    printer = Utf16ToUtf8String(pDevice);
    std::vector<std::u16string> names = MediaTypeNames(printer);
    if (pOutput != nullptr) {
        for (size_t i = 0; i < names.size(); ++i) {
            WCHAR* slot = pOutput + i * DC_MEDIATYPENAME_LENGTH;
            size_t n = std::min(names[i].size(), size_t{DC_MEDIATYPENAME_LENGTH - 1});
            std::copy_n(names[i].begin(), n, slot);
            std::fill(slot + n, slot + DC_MEDIATYPENAME_LENGTH, WCHAR{0});
        }
    }
    return static_cast<int>(names.size());
}
