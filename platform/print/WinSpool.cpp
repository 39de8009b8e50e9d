/*
 * Answers Windows spooler calls from a CUPS server, whose library is loaded at run time on first
 * use. Queue queries run from CUPS attributes to PrinterRecord and then, through PackPrinters,
 * into the caller's buffer; a handle holds just the queue's name, so its properties are looked up
 * afresh. Papers, slots and defaults come from the queue's PPD as a PrinterModel, kept for a few
 * seconds and shared by the device mode functions. SubmitPdfJob sends a document in the order
 * create, start, write, finish, and cancels the job when a step fails or its caller gives up. Two
 * things belong to the thread: the server setting last followed, which must be brought up to date
 * before CUPS is asked, and the server's message on the last failed job.
 */
#include "platform/print/WinSpool.h"

#include "platform/core/CodeLoading.h"
#include "platform/core/LastError.h"
#include "platform/core/StringConv.h"
#include "platform/core/WinError.h"
#include "platform/print/PrinterModel.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cups/cups.h>
#include <cups/ppd.h>
#include <dlfcn.h>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

// CUPS and the libraries under it (service discovery, the message bus) are loaded when a
// program first asks for its printer, not by every program that links the layer.
using CupsGetDefaultFn = decltype(&cupsGetDefault);

// The static is set once, under the language's own guard against concurrent first calls. A failed
// load is kept as well: the null stays for the life of the process and the load is not tried
// again.
void* CupsLibrary()
{
    static void* const lib = LoadCodeLibrary("libcups.so.2", RTLD_NOW | RTLD_LOCAL);
    return lib;
}

CupsGetDefaultFn CupsGetDefault()
{
    // Null when either the library or the symbol is missing, so callers test the pointer before
    // calling it.
    static const CupsGetDefaultFn fn = [] {
        void* lib = CupsLibrary();
        return lib != nullptr ? reinterpret_cast<CupsGetDefaultFn>(dlsym(lib, "cupsGetDefault"))
                              : nullptr;
    }();
    return fn;
}

// Declared ahead because GetDefaultPrinterW needs it before the CupsApi table is defined.
void FollowServerSetting();

} // namespace

// The size is counted in characters with the terminator, on input and output alike. A queue named
// "Office" needs 7: with a null buffer or room for 6 the call fails with ERROR_INSUFFICIENT_BUFFER
// and stores 7 in *pcchBuffer.
BOOL GetDefaultPrinterW(LPWSTR pszBuffer, LPDWORD pcchBuffer)
{
    if (pcchBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const CupsGetDefaultFn getDefault = CupsGetDefault();
    // Has to come before the default is asked for, or a changed CUPS_SERVER would still be
    // answered by the previous server's default.
    FollowServerSetting();
    const char* name = getDefault != nullptr ? getDefault() : nullptr;
    // A missing library ends here too, so a caller sees the same ERROR_FILE_NOT_FOUND as for a
    // server without a default printer.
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
    // The decltype of each CUPS function gives the pointer its exact signature without linking
    // against the library, since decltype does not evaluate its operand.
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
    decltype(&cupsLastErrorString) lastErrorString = nullptr;
    decltype(&ippAddString) addString = nullptr;
    const char* (*getPpd2)(http_t*, const char*) = nullptr;
    ppd_file_t* (*ppdOpen)(const char*) = nullptr;
    ppd_option_t* (*ppdFind)(ppd_file_t*, const char*) = nullptr;
    void (*ppdClose)(ppd_file_t*) = nullptr;
    ppd_attr_t* (*ppdFindAttr)(ppd_file_t*, const char*, const char*) = nullptr;
    // True when all the pointers above were found. Test it before calling through any of them, as
    // a failed lookup leaves later ones null.
    bool ok = false;
    // Sending jobs.
    decltype(&cupsCreateJob) createJob = nullptr;
    decltype(&cupsStartDocument) startDocument = nullptr;
    decltype(&cupsWriteRequestData) writeRequestData = nullptr;
    decltype(&cupsFinishDocument) finishDocument = nullptr;
    decltype(&cupsCancelJob2) cancelJob = nullptr;
    decltype(&cupsAddOption) addOption = nullptr;
    decltype(&cupsFreeOptions) freeOptions = nullptr;
    // A connection of its own for the cancel of a job given up half sent.
    decltype(&httpConnect2) connect = nullptr;
    decltype(&httpClose) close = nullptr;
    decltype(&cupsServer) server = nullptr;
    decltype(&ippPort) port = nullptr;
    decltype(&cupsEncryption) encryption = nullptr;
    // Kept apart from ok, so that a library lacking one of the job functions can still list
    // printers and read PPDs.
    bool jobs = false;
};

// Fills the table once per process and hands out the same read-only copy afterwards. Without the
// library both flags stay false and the pointers null.
const CupsApi& Cups()
{
    static const CupsApi api = [] {
        CupsApi a;
        void* lib = CupsLibrary();
        if (lib == nullptr) return a;
        // Casts the symbol to the type of the field it fills and tells whether it was found. The
        // && chains below stop at the first miss, which is why one flag can speak for a whole
        // group.
        auto get = [lib](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            return fn != nullptr;
        };
        a.ok = get(a.newRequest, "ippNewRequest") && get(a.addStrings, "ippAddStrings") &&
               get(a.doRequest, "cupsDoRequest") && get(a.firstAttribute, "ippFirstAttribute") &&
               get(a.nextAttribute, "ippNextAttribute") && get(a.getName, "ippGetName") &&
               get(a.getString, "ippGetString") && get(a.getInteger, "ippGetInteger") &&
               get(a.deleteIpp, "ippDelete") && get(a.lastError, "cupsLastError") &&
               get(a.lastErrorString, "cupsLastErrorString") && get(a.addString, "ippAddString") &&
               get(a.getPpd2, "cupsGetPPD2") && get(a.ppdOpen, "ppdOpenFile") &&
               get(a.ppdFind, "ppdFindOption") && get(a.ppdClose, "ppdClose") &&
               get(a.ppdFindAttr, "ppdFindAttr");
        a.jobs = get(a.createJob, "cupsCreateJob") && get(a.startDocument, "cupsStartDocument") &&
                 get(a.writeRequestData, "cupsWriteRequestData") &&
                 get(a.finishDocument, "cupsFinishDocument") &&
                 get(a.cancelJob, "cupsCancelJob2") && get(a.addOption, "cupsAddOption") &&
                 get(a.freeOptions, "cupsFreeOptions") && get(a.connect, "httpConnect2") &&
                 get(a.close, "httpClose") && get(a.server, "cupsServer") &&
                 get(a.port, "ippPort") && get(a.encryption, "cupsEncryption");
        return a;
    }();
    return api;
}

// CUPS keeps the server's name and connection per thread from their first use; a process that
// points CUPS_SERVER elsewhere (a private server) is followed on its next call.
void FollowServerSetting()
{
    // Starts empty on each thread, so a thread that runs without CUPS_SERVER returns at once and
    // leaves CUPS to its own choice. An unset variable and an empty one count as the same setting.
    static thread_local std::string used;
    const char* env = getenv("CUPS_SERVER");
    const std::string now = env != nullptr ? env : "";
    if (now == used) return;
    // Noted before the call below, so one change of the variable leads to one reset, even when the
    // library or the symbol is missing.
    used = now;
    using SetServerFn = void (*)(const char*);
    // A null server name makes CUPS drop the thread's current choice and work out the server again
    // at its next use, which picks up the new variable.
    if (void* lib = CupsLibrary())
        if (auto set = reinterpret_cast<SetServerFn>(dlsym(lib, "cupsSetServer"))) set(nullptr);
}

struct PrinterRecord {
    std::u16string name;
    std::u16string driver;   // make and model
    std::u16string port;     // device URI
    std::u16string comment;  // printer-info
    std::u16string location; // printer-location
    // Zero stands for a queue that is neither stopped nor printing.
    DWORD status = 0;
    DWORD attributes = PRINTER_ATTRIBUTE_LOCAL;
};

// The server's queues through CUPS-Get-Printers; false when the server cannot be asked.
bool QueryPrinters(std::vector<PrinterRecord>& printers)
{
    const CupsApi& cups = Cups();
    if (!cups.ok) return false;
    FollowServerSetting();
    static const char* const kWanted[] = {
        "printer-name",     "printer-make-and-model", "device-uri",       "printer-info",
        "printer-location", "printer-state",          "printer-is-shared"};
    ipp_t* request = cups.newRequest(IPP_OP_CUPS_GET_PRINTERS);
    cups.addStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                    static_cast<int>(std::size(kWanted)), nullptr, kWanted);
    ipp_t* response = cups.doRequest(CUPS_HTTP_DEFAULT, request, "/"); // frees the request
    // A "not found" status is the server's answer that it has no queues: that is success with an
    // empty list. Other failures return false, which callers report as an unreachable server.
    if (response == nullptr) return cups.lastError() == IPP_STATUS_ERROR_NOT_FOUND;
    PrinterRecord current;
    // Stores the record gathered so far and starts a blank one, so that a status or a shared flag
    // does not carry over to the next printer. Groups without a printer-name, such as the
    // response's leading operation attributes, are dropped.
    auto flush = [&] {
        if (!current.name.empty()) printers.push_back(current);
        current = PrinterRecord();
    };
    // The response is one flat run of attributes in which a nameless one separates the groups. The
    // attributes of a printer may come in any order, so the record is complete only at the next
    // separator.
    for (ipp_attribute_t* attr = cups.firstAttribute(response); attr != nullptr;
         attr = cups.nextAttribute(response)) {
        const char* name = cups.getName(attr);
        if (name == nullptr) { // the next printer's group begins
            flush();
            continue;
        }
        std::string_view n(name);
        // Reads the first value; an attribute without a string gives an empty text instead of a
        // null pointer.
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
            // Added to the default flags, so a shared queue is reported as both local and shared.
            current.attributes |= PRINTER_ATTRIBUTE_SHARED;
        }
    }
    // No separator need follow the last printer, so without this call the last queue would be
    // missing from the list.
    flush();
    cups.deleteIpp(response);
    return true;
}

// Runs use(ppd) on the printer's PPD; false when it has none or the server cannot give it.
template <typename Use> bool WithPpd(const std::string& printer, Use use)
{
    const CupsApi& cups = Cups();
    if (!cups.ok) return false;
    FollowServerSetting();
    const char* ppdPath = cups.getPpd2(CUPS_HTTP_DEFAULT, printer.c_str());
    if (ppdPath == nullptr) return false;
    // Copied because CUPS returns the path in a buffer of its own, which its later calls may
    // overwrite before the file is removed.
    std::string file(ppdPath);
    ppd_file_t* ppd = cups.ppdOpen(file.c_str());
    if (ppd != nullptr) {
        // The PPD and all it points to are gone once use returns, so the callback must copy out
        // what it wants to keep.
        use(cups, ppd);
        cups.ppdClose(ppd);
    }
    unlink(file.c_str()); // a copy CUPS made for this call
    // The pointer is only compared here, not followed: the PPD was closed above. A file that could
    // not be parsed counts as no PPD, yet is removed like the others.
    return ppd != nullptr;
}

// The media types the printer's PPD offers ("MediaType" choices), by their shown names.
std::vector<std::u16string> MediaTypeNames(const std::string& printer)
{
    std::vector<std::u16string> names;
    // The result is ignored: a queue without a PPD, or whose PPD has no MediaType option, simply
    // gives an empty list.
    WithPpd(printer, [&](const CupsApi& cups, ppd_file_t* ppd) {
        if (ppd_option_t* option = cups.ppdFind(ppd, "MediaType"))
            for (int i = 0; i < option->num_choices; ++i)
                names.push_back(Utf8ToUtf16String(option->choices[i].text));
    });
    return names;
}

// Lays the queues out as the spooler does: the structures first, their strings after them.
// The size needed goes to *needed; false when it exceeds cbBuf (or a DWORD).
bool PackPrinters(const std::vector<PrinterRecord>& printers, LPBYTE out, DWORD cbBuf,
                  DWORD* needed)
{
    // Each printer takes one structure plus five strings with their terminators, the 5 below. A
    // printer whose name has 6 characters and whose other texts are empty needs (6 + 5) * 2 = 22
    // bytes after its structure. A string added to the output must be counted here too, as the
    // copying below does not check for room.
    size_t cb = printers.size() * sizeof(PRINTER_INFO_2W);
    for (const PrinterRecord& p : printers)
        cb += (p.name.size() + p.driver.size() + p.port.size() + p.comment.size() +
               p.location.size() + 5) *
              sizeof(WCHAR);
    *needed = static_cast<DWORD>(std::min<size_t>(cb, 0xFFFFFFFFu));
    // The 64-bit total is compared, not the capped *needed, so an oversized list cannot pass as
    // one that fits. A null buffer fails even when no bytes are needed, which EnumPrintersW allows
    // for.
    if (cb > 0xFFFFFFFFu || out == nullptr || cbBuf < cb) return false;
    auto* info = reinterpret_cast<PRINTER_INFO_2W*>(out);
    auto* text = reinterpret_cast<WCHAR*>(out + printers.size() * sizeof(PRINTER_INFO_2W));
    // Appends one string and its terminator at the running position and returns where it starts.
    // The structures therefore point into the caller's own buffer and are valid only while that
    // buffer stays where it is.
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
        // The entry is built aside and copied as bytes, because the caller's buffer is raw memory.
        // Members not set above reach the caller as zero or null.
        std::memcpy(static_cast<void*>(&info[i]), &entry, sizeof entry);
    }
    return true;
}

// The queue of that name; false with the last error set when there is none.
bool FindPrinter(const std::u16string& name, PrinterRecord* found)
{
    // Each lookup asks the server for its whole list and compares names exactly, case included. A
    // server that cannot be asked and a name it does not have give different errors.
    std::vector<PrinterRecord> printers;
    if (!QueryPrinters(printers)) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return false;
    }
    for (PrinterRecord& p : printers)
        if (p.name == name) {
            *found = std::move(p);
            return true;
        }
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return false;
}

} // namespace

BOOL EnumPrintersW(DWORD Flags, LPWSTR Name, DWORD Level, LPBYTE pPrinterEnum, DWORD cbBuf,
                   LPDWORD pcbNeeded, LPDWORD pcReturned)
{
    // Only level 2, the local queues and no server name are served. This is checked before the
    // counts are written, since either pointer may be null.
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
    if (!PackPrinters(printers, pPrinterEnum, cbBuf, pcbNeeded)) {
        // With no queues, zero bytes are needed and a null buffer is enough: the usual first call
        // for the size then succeeds with a count of 0 instead of asking for a buffer of no bytes.
        if (printers.empty()) {
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        // 0xFFFFFFFF is the cap PackPrinters stores for a size beyond a DWORD. A larger buffer
        // could not help there, so the error differs from the one that invites a retry.
        SetLastError(*pcbNeeded == 0xFFFFFFFFu ? ERROR_NOT_ENOUGH_MEMORY
                                               : ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    *pcReturned = static_cast<DWORD>(printers.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Returns the number of entries and, when pOutput is given, writes them. No buffer size is passed
// in, so a caller asks first with a null pOutput and then provides count times the entry size: a
// WORD for DC_BINS, a fixed-length name slot for the two name lists.
int DeviceCapabilitiesW(LPCWSTR pDevice, LPCWSTR /*pPort*/, WORD fwCapability, LPWSTR pOutput,
                        const DEVMODEW* /*pDevMode*/)
{
    if (pDevice == nullptr || *pDevice == 0 ||
        (fwCapability != DC_MEDIATYPENAMES && fwCapability != DC_BINS &&
         fwCapability != DC_BINNAMES)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    const std::string printer = Utf16ToUtf8String(pDevice);
    std::vector<std::u16string> names;
    size_t slot = DC_MEDIATYPENAME_LENGTH;
    if (fwCapability == DC_MEDIATYPENAMES) {
        // A queue that is unknown or has no PPD shows here as 0 names, while the bin queries below
        // return -1 when the model cannot be loaded.
        names = MediaTypeNames(printer);
    } else {
        print_internal::PrinterModel model;
        if (!print_internal::LoadPrinterModel(printer, &model)) return -1;
        if (fwCapability == DC_BINS) {
            if (pOutput != nullptr)
                for (size_t i = 0; i < model.slotNames.size(); ++i) {
                    // The same numbering as DefaultDevMode uses for dmDefaultSource: the third
                    // input slot is DMBIN_USER + 2 in both places, so a bin listed here can be put
                    // into a device mode.
                    const WORD bin = static_cast<WORD>(DMBIN_USER + i);
                    // Bins are packed as consecutive WORDs in a buffer typed as text, hence the
                    // byte offsets.
                    std::memcpy(reinterpret_cast<BYTE*>(pOutput) + i * sizeof(WORD), &bin,
                                sizeof bin);
                }
            return static_cast<int>(model.slotNames.size());
        }
        names = std::move(model.slotNames);
        slot = DC_BINNAME_LENGTH;
    }
    if (pOutput != nullptr) {
        // A name as long as its slot fills it without a terminator, as the spooler's do.
        const size_t keep = fwCapability == DC_BINNAMES ? slot : slot - 1;
        for (size_t i = 0; i < names.size(); ++i) {
            WCHAR* out = pOutput + i * slot;
            // Longer names are cut. A media type name keeps at most one character less than its
            // slot and so always ends in a zero.
            size_t n = std::min(names[i].size(), keep);
            std::copy_n(names[i].begin(), n, out);
            // The rest of the slot is cleared, which ends shorter names and leaves nothing of the
            // buffer's old contents in the list.
            std::fill(out + n, out + slot, WCHAR{0});
        }
    }
    return static_cast<int>(names.size());
}

namespace {

// A printer handle: the queue's name.
struct PrinterHandle {
    static constexpr uint32_t kMagic = 0x50524E54; // "PRNT"
    uint32_t magic = kMagic;
    std::u16string name;
};

// A handle is the PrinterHandle's own address, and the mark at its start is compared before the
// handle is used. On a mismatch the last error is already set, so callers just return their
// failure value.
PrinterHandle* Printer(HANDLE h)
{
    auto* p = static_cast<PrinterHandle*>(h);
    if (p == nullptr || p->magic != PrinterHandle::kMagic) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return p;
}

} // namespace

BOOL OpenPrinterW(LPWSTR pPrinterName, HANDLE* phPrinter, PRINTER_DEFAULTSW* /*pDefault*/)
{
    if (phPrinter == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *phPrinter = nullptr;
    // The handle pointer was cleared first, so a failed open leaves the caller with null instead
    // of a leftover value.
    PrinterRecord record;
    if (pPrinterName == nullptr || *pPrinterName == 0) {
        SetLastError(ERROR_INVALID_PRINTER_NAME);
        return FALSE;
    }
    if (!FindPrinter(pPrinterName, &record)) return FALSE;
    // Owned by the caller until ClosePrinter. Only the name is kept: state and texts would be out
    // of date by the time they are asked for.
    auto* h = new PrinterHandle;
    h->name = record.name;
    *phPrinter = h;
    return TRUE;
}

BOOL ClosePrinter(HANDLE hPrinter)
{
    PrinterHandle* p = Printer(hPrinter);
    if (p == nullptr) return FALSE;
    p->magic = 0;
    delete p;
    return TRUE;
}

BOOL GetPrinterW(HANDLE hPrinter, DWORD Level, LPBYTE pPrinter, DWORD cbBuf, LPDWORD pcbNeeded)
{
    PrinterHandle* p = Printer(hPrinter);
    if (p == nullptr) return FALSE;
    if (Level != 2 || pcbNeeded == nullptr) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    // A list of one lets PackPrinters lay out the result just as EnumPrintersW does, with the
    // strings behind the structure.
    std::vector<PrinterRecord> one(1);
    // Asks the server again, so a queue removed after the handle was opened fails here with
    // ERROR_INVALID_PRINTER_NAME.
    if (!FindPrinter(p->name, &one[0])) return FALSE;
    if (!PackPrinters(one, pPrinter, cbBuf, pcbNeeded)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    return TRUE;
}

LONG DocumentPropertiesW(HWND /*hWnd*/, HANDLE hPrinter, LPWSTR pDeviceName,
                         DEVMODEW* pDevModeOutput, DEVMODEW* pDevModeInput, DWORD fMode)
{
    std::u16string name;
    // An open handle wins over the device name. With neither, the name stays empty and the lookup
    // further down has to find a queue by that empty name.
    if (hPrinter != nullptr) {
        PrinterHandle* p = Printer(hPrinter);
        if (p == nullptr) return -1;
        name = p->name;
    } else if (pDeviceName != nullptr) {
        name = pDeviceName;
    }
    // The size query is answered without asking the server, so it succeeds even for a queue that
    // does not exist.
    if (fMode == 0) return sizeof(DEVMODEW);
    if ((fMode & DM_OUT_BUFFER) == 0 || pDevModeOutput == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    print_internal::PrinterModel model;
    if (!print_internal::LoadPrinterModel(Utf16ToUtf8String(name), &model)) return -1;
    DEVMODEW dm;
    print_internal::DefaultDevMode(model, &dm);
    // Input values replace the queue's defaults only where the input's dmFields names them. An
    // input with just DM_COPIES set and dmCopies 3 gives the defaults with 3 copies, whatever its
    // other members hold.
    if ((fMode & DM_IN_BUFFER) != 0 && pDevModeInput != nullptr) {
        const DEVMODEW& in = *pDevModeInput;
        const DWORD f = in.dmFields;
        if (f & DM_ORIENTATION) dm.dmOrientation = in.dmOrientation;
        if (f & DM_PAPERSIZE) dm.dmPaperSize = in.dmPaperSize;
        if (f & DM_COPIES) dm.dmCopies = in.dmCopies;
        if (f & DM_DEFAULTSOURCE) dm.dmDefaultSource = in.dmDefaultSource;
        if (f & DM_PRINTQUALITY) dm.dmPrintQuality = in.dmPrintQuality;
        if (f & DM_YRESOLUTION) dm.dmYResolution = in.dmYResolution;
        if (f & DM_COLOR) dm.dmColor = in.dmColor;
        if (f & DM_DUPLEX) dm.dmDuplex = in.dmDuplex;
        if (f & DM_COLLATE) dm.dmCollate = in.dmCollate;
    }
    // Written in one go after the input has been read, so input and output may be the same buffer.
    std::memcpy(static_cast<void*>(pDevModeOutput), &dm, sizeof dm);
    return IDOK;
}

namespace print_internal {

namespace {

struct KnownPaper {
    const char* keyword;
    short dmPaper;
    // Rounded to whole points, 72 to the inch: Letter is 8.5 * 72 = 612 wide, and A4's 210 mm come
    // to 595.3, stored as 595.
    double width, length; // points
};
// The papers a device mode can name by number, under their PPD names.
constexpr KnownPaper kKnownPapers[] = {
    {"Letter", 1, 612, 792},  {"Tabloid", 3, 792, 1224},  {"Ledger", 4, 1224, 792},
    {"Legal", 5, 612, 1008},  {"Statement", 6, 396, 612}, {"Executive", 7, 522, 756},
    {"A3", 8, 842, 1191},     {"A4", 9, 595, 842},        {"A5", 11, 420, 595},
    {"B4", 12, 729, 1032},    {"B5", 13, 516, 729},       {"Folio", 14, 612, 936},
    {"Quarto", 15, 610, 780}, {"10x14", 16, 720, 1008},   {"11x17", 17, 792, 1224},
    {"Env10", 20, 297, 684},  {"EnvDL", 27, 312, 624},    {"EnvC5", 28, 459, 649},
    {"EnvC4", 30, 649, 918},  {"EnvC6", 31, 323, 459},    {"EnvMonarch", 37, 279, 540},
    {"A2", 66, 1191, 1684},   {"A6", 70, 297, 420},
};

// Compares whole names without regard to case: "a4" gives 9, while "A4.Borderless" gives 0. The
// lengths are compared first because the view need not end in a zero and std::equal takes its
// length from the view alone.
short PaperNumber(std::string_view keyword)
{
    for (const KnownPaper& k : kKnownPapers)
        if (keyword.size() == std::strlen(k.keyword) &&
            std::equal(keyword.begin(), keyword.end(), k.keyword, [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return k.dmPaper;
    // Zero marks a paper that a device mode cannot name by number; PaperOf leaves it out of its
    // search.
    return 0;
}

// "300dpi", "600x300dpi".
void ReadResolution(const char* text, int* x, int* y)
{
    // For "600x300dpi" the first pattern yields both numbers. For "300dpi" it stops after one, and
    // the second pattern sets both directions to 300. A text that fits neither leaves the caller's
    // values, so the model's 300 by 300 stays.
    int a = 0, b = 0;
    if (text == nullptr) return;
    if (std::sscanf(text, "%dx%ddpi", &a, &b) == 2 && a > 0 && b > 0) {
        *x = a;
        *y = b;
    } else if (std::sscanf(text, "%ddpi", &a) == 1 && a > 0) {
        *x = *y = a;
    }
}

} // namespace

namespace {

// One job asks for its printer several times within moments (the printer's properties, then its
// device context): the server's answers and the PPD are read once for all of them.
constexpr auto kModelKeptFor = std::chrono::seconds(5);

// One stored answer with the time at which its reading began.
struct KeptModel {
    std::chrono::steady_clock::time_point read;
    PrinterModel model;
};

// Guards the map alone. It is not held while the server is asked, so a slow server does not block
// threads whose printer is already stored.
std::mutex g_modelsLock;
std::map<std::string, KeptModel>& KeptModels()
{
    // Allocated once and not destroyed at exit, so a thread still printing while the process ends
    // does not meet a destroyed map.
    static auto* kept = new std::map<std::string, KeptModel>;
    return *kept;
}

bool ReadPrinterModel(const std::string& name, PrinterModel* model);

} // namespace

bool LoadPrinterModel(const std::string& name, PrinterModel* model)
{
    const auto now = std::chrono::steady_clock::now();
    // A queue's name means another printer on another server.
    const char* server = std::getenv("CUPS_SERVER");
    // The line feed separates the two parts: "Office" on two servers gives two entries.
    const std::string key = name + '\n' + (server != nullptr ? server : "");
    {
        std::lock_guard<std::mutex> guard(g_modelsLock);
        auto it = KeptModels().find(key);
        // The caller gets a copy, so it can keep or change its model after the entry has expired
        // or been replaced.
        if (it != KeptModels().end() && now - it->second.read < kModelKeptFor) {
            *model = it->second.model;
            return true;
        }
    }
    // Failures are not stored, so a queue that was just added, or a server that has come back, is
    // found on the next call. Two threads may both get here for one printer; the later store
    // replaces the earlier.
    if (!ReadPrinterModel(name, model)) return false;
    std::lock_guard<std::mutex> guard(g_modelsLock);
    std::map<std::string, KeptModel>& kept = KeptModels();
    // Expired entries of all printers are dropped whenever a model is stored, which keeps the map
    // from growing with names no longer used.
    for (auto it = kept.begin(); it != kept.end();)
        it = now - it->second.read >= kModelKeptFor ? kept.erase(it) : std::next(it);
    // The age counts from before the read: a model that took 2 seconds to fetch is reused for 3
    // more.
    kept[key] = KeptModel{now, *model};
    return true;
}

namespace {

bool ReadPrinterModel(const std::string& name, PrinterModel* model)
{
    PrinterRecord record;
    // Checked first because a missing PPD is no error below: this lookup is what tells an unknown
    // queue from one without a PPD, and it sets the last error.
    if (!FindPrinter(Utf8ToUtf16String(name), &record)) return false;
    *model = PrinterModel();
    model->name = name;
    // The result is ignored on purpose. Without a PPD the model keeps its initial values: no
    // slots, single-sided, no colour, 300 dpi.
    WithPpd(name, [model](const CupsApi& cups, ppd_file_t* ppd) {
        const ppd_option_t* pageSize = cups.ppdFind(ppd, "PageSize");
        for (int i = 0; i < ppd->num_sizes; ++i) {
            const ppd_size_t& s = ppd->sizes[i];
            if (s.width <= 0 || s.length <= 0) continue; // the custom size's placeholder
            PaperInfo p{s.name, PaperNumber(s.name), s.width, s.length, s.left, s.bottom, s.right,
                        s.top};
            // The index is taken before the push, so it is the place this paper is about to get.
            // The PPD's own index would be off after a skipped size. If no size matches, the first
            // paper stays the default.
            if (pageSize != nullptr && std::strcmp(pageSize->defchoice, s.name) == 0)
                model->defaultPaper = model->papers.size();
            model->papers.push_back(p);
        }
        if (const ppd_option_t* slots = cups.ppdFind(ppd, "InputSlot"))
            for (int i = 0; i < slots->num_choices; ++i) {
                // A default that matches no choice leaves defaultSlot at -1. Keywords and names
                // are added in pairs, so one index serves both lists.
                if (std::strcmp(slots->defchoice, slots->choices[i].choice) == 0)
                    model->defaultSlot = i;
                model->slotKeywords.emplace_back(slots->choices[i].choice);
                model->slotNames.push_back(Utf8ToUtf16String(slots->choices[i].text));
            }
        if (const ppd_option_t* duplex = cups.ppdFind(ppd, "Duplex")) {
            std::string_view d = duplex->defchoice;
            // Without tumble the sheet turns on its long edge, which Windows calls vertical. Other
            // choices, "None" among them, mean single-sided.
            model->duplex = d == "DuplexNoTumble" ? DMDUP_VERTICAL
                            : d == "DuplexTumble" ? DMDUP_HORIZONTAL
                                                  : DMDUP_SIMPLEX;
        }
        model->color = ppd->color_device != 0;
        if (ppd_attr_t* res = cups.ppdFindAttr(ppd, "DefaultResolution", nullptr))
            ReadResolution(res->value, &model->dpiX, &model->dpiY);
    });
    // Also reached when a PPD lists no usable size. It keeps the rule that the list of papers is
    // not empty, on which DefaultDevMode and PaperOf rely when they index it.
    if (model->papers.empty()) {
        // The order matters: A4 goes in first and so becomes the default at index 0.
        for (const char* keyword : {"A4", "Letter"})
            for (const KnownPaper& k : kKnownPapers)
                if (std::strcmp(k.keyword, keyword) == 0)
                    model->papers.push_back(PaperInfo{k.keyword, k.dmPaper, k.width, k.length, 0, 0,
                                                      k.width, k.length});
        model->defaultPaper = 0;
    }
    return true;
}

} // namespace

// Expects a loaded model, since it indexes the papers without checking that there are any.
void DefaultDevMode(const PrinterModel& model, DEVMODEW* dm)
{
    // Clearing first also provides the terminators: the two names below are copied with at most
    // one character less than their arrays hold and no zero of their own.
    std::memset(static_cast<void*>(dm), 0, sizeof *dm);
    std::u16string name = Utf8ToUtf16String(model.name);
    std::copy_n(name.begin(), std::min<size_t>(name.size(), CCHDEVICENAME - 1), dm->dmDeviceName);
    dm->dmSpecVersion = DM_SPECVERSION;
    dm->dmSize = sizeof(DEVMODEW);
    dm->dmFields = DM_ORIENTATION | DM_PAPERSIZE | DM_COPIES | DM_PRINTQUALITY | DM_YRESOLUTION |
                   DM_COLOR | DM_DUPLEX | DM_COLLATE;
    dm->dmOrientation = DMORIENT_PORTRAIT;
    // May be 0 for a paper without a number. PaperOf then falls back to the queue's default, which
    // is this same paper.
    dm->dmPaperSize = model.papers[model.defaultPaper].dmPaper;
    dm->dmCopies = 1;
    // The horizontal resolution travels in dmPrintQuality: a queue of 600x300 dpi gives 600 here
    // and 300 in dmYResolution.
    dm->dmPrintQuality = static_cast<short>(model.dpiX);
    dm->dmYResolution = static_cast<short>(model.dpiY);
    dm->dmColor = model.color ? DMCOLOR_COLOR : DMCOLOR_MONOCHROME;
    dm->dmDuplex = model.duplex;
    dm->dmCollate = DMCOLLATE_TRUE;
    // Without a default slot the field's flag stays off, so a reader does not take the zero in
    // dmDefaultSource for a bin.
    if (model.defaultSlot >= 0) {
        dm->dmFields |= DM_DEFAULTSOURCE;
        dm->dmDefaultSource = static_cast<short>(DMBIN_USER + model.defaultSlot);
    }
    const std::string& keyword = model.papers[model.defaultPaper].keyword;
    std::u16string form = Utf8ToUtf16String(keyword);
    std::copy_n(form.begin(), std::min<size_t>(form.size(), CCHFORMNAME - 1), dm->dmFormName);
}

// Returns a reference into the model, so the model must outlive its use.
const PaperInfo& PaperOf(const PrinterModel& model, const DEVMODEW* dm)
{
    // The test for 0 is needed because papers without a number carry 0 themselves; the first of
    // them would otherwise match a device mode that names no paper.
    if (dm != nullptr && (dm->dmFields & DM_PAPERSIZE) != 0 && dm->dmPaperSize != 0)
        for (const PaperInfo& p : model.papers)
            if (p.dmPaper == dm->dmPaperSize) return p;
    return model.papers[model.defaultPaper];
}

namespace {

// The server's words on the last failed document of this thread.
thread_local std::string t_serverMessage;

// The queue's state message (a reason given as it was set to reject jobs, or its device's
// latest report); empty when it has none or cannot be asked.
std::string PrinterStateMessage(const CupsApi& cups, const std::string& printer)
{
    ipp_t* request = cups.newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    // The host in this address serves to name the queue. The request itself goes over the thread's
    // current connection, whichever server that leads to.
    const std::string uri = "ipp://localhost/printers/" + printer;
    cups.addString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    static const char* const kWanted[] = {"printer-state-message"};
    cups.addStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr,
                    kWanted);
    ipp_t* response = cups.doRequest(CUPS_HTTP_DEFAULT, request, "/"); // frees the request
    if (response == nullptr) return {};
    std::string said;
    for (ipp_attribute_t* attr = cups.firstAttribute(response); attr != nullptr;
         attr = cups.nextAttribute(response)) {
        const char* name = cups.getName(attr);
        const char* value = cups.getString(attr, 0, nullptr);
        if (name != nullptr && std::strcmp(name, "printer-state-message") == 0 && value != nullptr)
            said = value;
    }
    cups.deleteIpp(response);
    return said;
}

// What the server said of the request it refused, and what the queue says of itself, taken
// before anything else asks the server. Nothing for a server that did not answer, nor for a queue
// it does not know: the failure itself says as much, and the words would be this side's.
std::string ServerMessage(const CupsApi& cups, const std::string& printer, ipp_status_t why)
{
    // The range takes in the error statuses a server sends and stops before those CUPS defines for
    // its own side. The statuses left out are the ones SubmitPdfJob turns into specific errors.
    const bool answered = why >= IPP_STATUS_ERROR_BAD_REQUEST &&
                          why < IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED &&
                          why != IPP_STATUS_ERROR_NOT_FOUND && why != IPP_STATUS_ERROR_INTERNAL &&
                          why != IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
    if (!answered) return {};
    // Copied before the queue's state is asked for, because that request replaces the thread's
    // last error text.
    const char* answer = cups.lastErrorString();
    std::string said = answer != nullptr ? answer : "";
    const std::string state = PrinterStateMessage(cups, printer);
    // With the answer "Not accepting jobs" and the state "Out of toner" the result is "Not
    // accepting jobs (Out of toner)". A state already contained in the answer is not repeated, and
    // an empty answer gives way to the state alone.
    if (!state.empty() && said.find(state) == std::string::npos)
        said += said.empty() ? state : " (" + state + ")";
    return said;
}

} // namespace

int SubmitPdfJob(const std::string& printer, const std::string& title, int fd,
                 const std::vector<std::pair<std::string, std::string>>& options,
                 const std::function<bool()>& keepGoing)
{
    // Cleared before anything can fail, so a message from an earlier job is not taken for this
    // one's.
    t_serverMessage.clear();
    const CupsApi& cups = Cups();
    if (!cups.ok || !cups.jobs) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return 0;
    }
    FollowServerSetting();
    // Asked after every step the server answered: a server that stopped answering holds the
    // thread in a step, and a job given up meanwhile goes no further once it answers.
    bool givenUp = false;
    // Once the caller has said no, the answer sticks and keepGoing is not called again. An empty
    // keepGoing means the job is not given up.
    auto goOn = [&] {
        givenUp = givenUp || (keepGoing && !keepGoing());
        return !givenUp;
    };
    // addOption returns the new count and may move the array, so both are carried from call to
    // call.
    int count = 0;
    cups_option_t* opts = nullptr;
    for (const auto& [key, value] : options)
        count = cups.addOption(key.c_str(), value.c_str(), count, &opts);
    const int job = cups.createJob(CUPS_HTTP_DEFAULT, printer.c_str(), title.c_str(), count, opts);
    // The order of the tests counts: a document is started only for a job that exists and is still
    // wanted. The closing 1 marks it as the job's last document, so the server need not wait for
    // more.
    bool ok = job > 0 && goOn() &&
              cups.startDocument(CUPS_HTTP_DEFAULT, printer.c_str(), job, title.c_str(),
                                 CUPS_FORMAT_PDF, 1) == HTTP_STATUS_CONTINUE;
    // Only the creation of the job needs the options, so they are freed here for success and
    // failure alike.
    cups.freeOptions(count, opts);
    if (ok) {
        char buf[65536];
        ssize_t n;
        // The descriptor may stand at the end of what was just written to it; without the rewind
        // nothing would be read and the document would be empty.
        lseek(fd, 0, SEEK_SET);
        // ok comes first, so nothing more is read after a refused block, and goOn is asked before
        // each read. Giving up leaves ok true here; the test after the loop turns it into a
        // failure.
        while (ok && goOn() && (n = read(fd, buf, sizeof buf)) > 0)
            ok = cups.writeRequestData(CUPS_HTTP_DEFAULT, buf, static_cast<size_t>(n)) ==
                 HTTP_STATUS_CONTINUE;
        // A document given up is left unfinished, so that it is never printed.
        if (!givenUp)
            ok = cups.finishDocument(CUPS_HTTP_DEFAULT, printer.c_str()) == IPP_STATUS_OK && ok;
        // Asked once more because the caller may have given up while the finish was waiting for
        // its answer. The job is then cancelled although its document arrived whole.
        ok = ok && goOn();
    }
    if (!ok) {
        // Why, before the cancel asks the server again: a queue removed while the document was
        // drawn is no longer known; a server gone does not answer.
        const ipp_status_t why = cups.lastError();
        // Only a job the server failed gets a message. For one given up there is nothing to
        // explain, and a further request could hang on the connection that stopped answering.
        if (!givenUp) t_serverMessage = ServerMessage(cups, printer, why);
        // The closing 1 asks the server to purge the job as well as cancel it.
        if (job > 0 && !givenUp) cups.cancelJob(CUPS_HTTP_DEFAULT, printer.c_str(), job, 1);
        // The thread's own connection may be in the middle of the document: the cancel of a job
        // given up goes on one of its own.
        http_t* http = job > 0 && givenUp
                           ? cups.connect(cups.server(), cups.port(), nullptr, AF_UNSPEC,
                                          cups.encryption(), 1, 30000, nullptr)
                           : nullptr;
        // A failed connection must not reach cancelJob: null is also CUPS_HTTP_DEFAULT and would
        // send the cancel over the thread's own connection, perhaps into the middle of the
        // document.
        if (http != nullptr) {
            cups.cancelJob(http, printer.c_str(), job, 1);
            cups.close(http);
        }
        // Set last, since the requests above may change the last error. Giving up outranks the
        // server's status, which may stem from the break itself.
        SetLastError(givenUp                             ? ERROR_CANCELLED
                     : why == IPP_STATUS_ERROR_NOT_FOUND ? ERROR_INVALID_PRINTER_NAME
                     : why == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE ||
                             why == IPP_STATUS_ERROR_INTERNAL
                         ? RPC_S_SERVER_UNAVAILABLE
                         : ERROR_PRINT_CANCELLED);
        return 0;
    }
    return job;
}

} // namespace print_internal

// The message belongs to the thread, so it must be fetched on the one that submitted the job.
// Without a buffer the result is the length without terminator: for "denied" it is 6 and the
// buffer needs 7. A buffer of 4 gets "den" and a terminator, and the result is 3.
DWORD GetPrintServerMessageW(LPWSTR pszBuffer, DWORD cchBuffer)
{
    const std::u16string said = Utf8ToUtf16String(print_internal::t_serverMessage);
    if (pszBuffer == nullptr || cchBuffer == 0) return static_cast<DWORD>(said.size());
    const size_t n = std::min<size_t>(said.size(), cchBuffer - 1);
    std::copy_n(said.begin(), n, pszBuffer);
    pszBuffer[n] = 0;
    return static_cast<DWORD>(n);
}
