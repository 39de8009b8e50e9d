// A viewer window over a document file as the signing functions see it: the loaded path and a
// display model that owns the document's engine.
#pragma once

#include "pdf/base/StrUtil.h"
#include "pdf/engine/DisplayModel.h"
#include "pdf/engine/PdfEngine.h"
#include "pdf/signing/WindowInfo.h"
#include "platform/core/StringConv.h"

#include <memory>
#include <string>

namespace sign_test {

class SigningWindow {
public:
    explicit SigningWindow(const std::string& path, int rotation = 0)
    {
        m_win.loadedFilePath = str::ToWide(path.c_str(), CP_UTF8);
        auto* engine = PdfEngine::CreateFromFile(m_win.loadedFilePath, nullptr);
        if (engine == nullptr) return;
        m_win.dm = new DisplayModel(engine, kEngineTypePdf, nullptr);
        m_win.dm->rotation = rotation;
    }
    bool Loaded() const { return m_win.dm != nullptr; }
    const WindowInfo* Win() const { return &m_win; }
    PdfEngineImpl* Engine() const { return static_cast<PdfEngineImpl*>(m_win.dm->Engine()); }

private:
    WindowInfo m_win{nullptr}; // owns the path and the display model
};

} // namespace sign_test
