// The module object of a control server: one per library, whose InitInstance runs when the
// library is loaded and ExitInstance when it is unloaded. The server's entry points go through
// it: a module whose InitInstance failed hands out no class objects, since the loader cannot
// refuse a library it has already mapped. Part of the class library compiled into each server
// (see ComObject.h).
//
//   class CThingApp : public zelvane::com::ControlModule { ... };
//   ZELVANE_CONTROL_MODULE(CThingApp, TheApp)
//   extern "C" HRESULT DllGetClassObject(REFCLSID c, REFIID i, LPVOID* p)
//   { return TheApp().GetClassObject(kClasses, c, i, p); }
#pragma once

#include "platform/com/ComObject.h"

#pragma GCC visibility push(hidden)

namespace zelvane::com {

class ControlModule {
public:
    ControlModule() = default;
    virtual ~ControlModule() = default;
    ControlModule(const ControlModule&) = delete;
    ControlModule& operator=(const ControlModule&) = delete;

    // FALSE keeps the module's classes out of reach.
    virtual BOOL InitInstance() { return TRUE; }
    // The exit code; the module is unloaded whatever it says.
    virtual int ExitInstance() { return 0; }

    // The library's DllMain: attach runs InitInstance once, detach ExitInstance once after a
    // successful InitInstance.
    BOOL DllMain(HINSTANCE hInstance, DWORD dwReason)
    {
        if (dwReason == DLL_PROCESS_ATTACH && !m_attached) {
            m_attached = true;
            m_hInstance = hInstance;
            m_running = InitInstance() != FALSE;
            return m_running ? TRUE : FALSE;
        }
        if (dwReason == DLL_PROCESS_DETACH && m_running) {
            m_running = false;
            (void)ExitInstance();
        }
        return TRUE;
    }

    HINSTANCE Instance() const { return m_hInstance; }
    bool Running() const { return m_running; }

    template <size_t N>
    HRESULT GetClassObject(const ClassEntry (&classes)[N], REFCLSID rclsid, REFIID riid,
                           void** ppv) const
    {
        if (ppv != nullptr && !m_running) {
            *ppv = nullptr;
            return CLASS_E_CLASSNOTAVAILABLE;
        }
        return zelvane::com::GetClassObject(classes, rclsid, riid, ppv);
    }
    HRESULT CanUnloadNow() const { return CanUnloadModule(); }

private:
    HINSTANCE m_hInstance = nullptr;
    bool m_attached = false;
    bool m_running = false;
};

} // namespace zelvane::com

#pragma GCC visibility pop

// Defines accessor(), the server's one module object of class App, made when the library is
// loaded (before App's InitInstance runs) and destroyed after its ExitInstance. A function's
// static rather than a global, so that the loader's call never meets an object not yet built.
#define ZELVANE_CONTROL_MODULE(App, accessor)                                                      \
    static App& accessor()                                                                         \
    {                                                                                              \
        static App app;                                                                            \
        return app;                                                                                \
    }                                                                                              \
    static BOOL ZelvaneControlModuleMain(HINSTANCE hInstance, DWORD dwReason, LPVOID)              \
    {                                                                                              \
        return accessor().DllMain(hInstance, dwReason);                                            \
    }                                                                                              \
    ZELVANE_DLL_ENTRY(ZelvaneControlModuleMain)
