// The scripted module held loaded by a test, so that its script can be set before the code
// under test loads it (both loads share one instance) and survives that code's unloading.
#pragma once

#include "platform/loader/LibLoader.h"
#include "tests/sdk/access/FakeCryptoki.h"

class HeldFakeCryptoki {
public:
    explicit HeldFakeCryptoki(LPCWSTR lpwszPath) : m_hModule(LoadLibraryW(lpwszPath))
    {
        if (m_hModule == nullptr) return;
        auto pScript =
            reinterpret_cast<FakeScript* (*)()>(GetProcAddress(m_hModule, "FakeCryptokiScript"));
        if (pScript != nullptr) m_pScript = pScript();
    }
    ~HeldFakeCryptoki()
    {
        if (m_hModule != nullptr) FreeLibrary(m_hModule);
    }
    HeldFakeCryptoki(const HeldFakeCryptoki&) = delete;
    HeldFakeCryptoki& operator=(const HeldFakeCryptoki&) = delete;

    bool Loaded() const { return m_pScript != nullptr; }
    FakeScript& Script() { return *m_pScript; }

private:
    HMODULE m_hModule;
    FakeScript* m_pScript = nullptr;
};
