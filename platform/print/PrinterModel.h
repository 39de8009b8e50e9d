// What the layer knows of one queue, from the server and the queue's PPD: its papers with their
// printable areas, input slots, duplex, colour and resolution; and the job a printer DC sends.
// Shared by the spooler functions and the printer DC; not a Windows interface.
#pragma once

#include "platform/ui/WinGdi.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace print_internal {

struct PaperInfo {
    std::string keyword;          // the PPD's PageSize choice, also the job's "media"
    short dmPaper = 0;            // DMPAPER_ number, 0 when the paper has none
    double width = 0, length = 0; // points
    double left = 0, bottom = 0, right = 0, top = 0; // printable area, points from bottom-left
};

struct PrinterModel {
    std::string name;
    std::vector<PaperInfo> papers; // never empty once loaded
    size_t defaultPaper = 0;
    std::vector<std::string> slotKeywords; // InputSlot choices
    std::vector<std::u16string> slotNames; // their shown texts
    int defaultSlot = -1;                  // index into the slots, -1 without slots
    short duplex = DMDUP_SIMPLEX;          // the queue's default
    bool color = false;
    int dpiX = 300, dpiY = 300;
};

// False with ERROR_INVALID_PRINTER_NAME for a queue the server does not know (or
// RPC_S_SERVER_UNAVAILABLE). A queue without PPD gets A4 and Letter without margins at 300 dpi.
bool LoadPrinterModel(const std::string& name, PrinterModel* model);
// The queue's defaults as a device mode (dmSize 220, no driver extra).
void DefaultDevMode(const PrinterModel& model, DEVMODEW* dm);
// The paper a device mode asks for; the queue's default when it names none the queue has.
const PaperInfo& PaperOf(const PrinterModel& model, const DEVMODEW* dm);

// One application/pdf job from the descriptor's contents (read from its start); the job's
// number, or 0 with the last error set. keepGoing is asked after every step the server answered:
// false gives up (ERROR_CANCELLED), leaves the document unfinished and cancels the job, so that a
// job given up while the server stopped answering is not printed once it answers again.
int SubmitPdfJob(const std::string& printer, const std::string& title, int fd,
                 const std::vector<std::pair<std::string, std::string>>& options,
                 const std::function<bool()>& keepGoing = {});

} // namespace print_internal
