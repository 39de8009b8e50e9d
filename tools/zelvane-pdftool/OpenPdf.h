// Opening a document for a command: the password of an encrypted file comes from
// ZELVANE_PDF_PASSWORD or, without it, from the terminal; never from the command line, where
// other users of the machine could read it.
#pragma once

#include "pdf/engine/PdfEngine.h"
#include "tools/zelvane-pdftool/Usage.h"

#include <memory>

// The variable once, else the terminal without echo, a few times at most.
class TerminalPasswordUI : public PasswordUI {
public:
    WCHAR* GetPassword(const WCHAR* fileName, unsigned char* fingerprint,
                       unsigned char decryptionKeyOut[32], bool* saveKey) override;

private:
    int m_asked = 0;
};

// The document, or null after telling why on stderr. Without a ui the terminal is asked.
std::unique_ptr<PdfEngineImpl> OpenPdf(const char* path, PasswordUI* ui = nullptr,
                                       FileReading reading = FileReading::WholeWhenSmall);
