// What the engine tests share: fixture files in a temporary folder, tools run over them,
// heap texts taken and freed, and a password prompt that answers from a list.
#pragma once

#include "pdf/engine/PdfEngine.h"
#include "tests/support/PdfWriter.h"
#include "tests/support/TempDir.h"

#include <memory>
#include <string>
#include <vector>

std::u16string Take(char16_t* s);
std::string Take(char* s);
std::u16string U16(const std::string& utf8);
std::string U8(const std::u16string& s);
// The program's standard output; exit status in *status.
std::string RunTool(const std::string& command, int* status = nullptr);
std::string Quote(const std::string& s);
// The text split at white space, as a word sequence to set against another program's.
std::vector<std::string> Words(const std::string& text);

std::unique_ptr<PdfEngineImpl> Open(const std::string& path, PasswordUI* ui = nullptr);

class ListPasswordUI : public PasswordUI {
public:
    explicit ListPasswordUI(std::vector<std::u16string> answers) : answers(std::move(answers)) {}
    WCHAR* GetPassword(const WCHAR* fileName, unsigned char* fingerprint,
                       unsigned char decryptionKeyOut[32], bool* saveKey) override;

    std::vector<std::u16string> answers;
    bool saveKey = false;
    int asked = 0;
};
