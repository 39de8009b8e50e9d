// The module object of a control server: what loading and unloading run, and that a module
// whose start failed hands out no class objects.
#include "platform/com/ControlModule.h"

#include <gtest/gtest.h>

namespace {

using namespace zelvane::com;

constexpr CLSID kThingClsid = {0x1D5A0C37, 0x2B6E, 0x4C11, {0x9A, 0x3F, 1, 2, 3, 4, 5, 6}};

class CThing : public ComObjectRoot, public IPersist {
public:
    static constexpr bool kAggregatable = false;
    static const InterfaceEntry* Interfaces()
    {
        static const InterfaceEntry table[] = {Entry<CThing, IPersist>(IID_IPersist), {}};
        return table;
    }
    HRESULT GetClassID(CLSID* pClassID) override
    {
        // Checked first, so that a null output gives an error and not a write through it.
        if (pClassID == nullptr) return E_POINTER;
        *pClassID = kThingClsid;
        return S_OK;
    }
};

const ClassEntry kClasses[] = {Class<CThing>(kThingClsid)};

// Counts how often the module's start and end hooks run, and can make the start fail on request.
class CountingModule : public ControlModule {
public:
    explicit CountingModule(BOOL starts) : m_starts(starts) {}
    BOOL InitInstance() override
    {
        ++inits;
        // The base start runs first and must succeed too; m_starts then decides whether DllMain
        // sees a failure.
        return ControlModule::InitInstance() && m_starts;
    }
    int ExitInstance() override
    {
        ++exits;
        return ControlModule::ExitInstance();
    }
    int inits = 0;
    int exits = 0;

private:
    BOOL m_starts;
};

// Returns just the result and releases the factory at once, since a factory still held could keep
// CanUnloadNow from answering S_OK.
HRESULT ClassObjectOf(const ControlModule& module)
{
    IClassFactory* factory = nullptr;
    const HRESULT hr = module.GetClassObject(kClasses, kThingClsid, IID_IClassFactory,
                                             reinterpret_cast<void**>(&factory));
    if (factory != nullptr) factory->Release();
    return hr;
}

TEST(ControlModule, LoadStartsItAndUnloadEndsIt)
{
    // An invented handle, good enough because the test just expects Instance() to return it.
    const auto instance = reinterpret_cast<HINSTANCE>(0x1000);
    const struct {
        const char* name;
        BOOL starts;
        BOOL attachAnswer;
        HRESULT whileLoaded;
        int exits;
    } cases[] = {
        {"started", TRUE, TRUE, S_OK, 1},
        {"start failed", FALSE, FALSE, CLASS_E_CLASSNOTAVAILABLE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingModule module(c.starts);
        // Before the first attach there are no class objects, even in a module that would start.
        EXPECT_EQ(ClassObjectOf(module), CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_EQ(module.DllMain(instance, DLL_PROCESS_ATTACH), c.attachAnswer);
        // A repeated attach answers TRUE in both rows and does not run InitInstance again, so
        // inits stays 1 even after a failed start.
        EXPECT_EQ(module.DllMain(instance, DLL_PROCESS_ATTACH), TRUE);
        EXPECT_EQ(module.inits, 1);
        EXPECT_EQ(module.Instance(), instance);
        EXPECT_EQ(ClassObjectOf(module), c.whileLoaded);
        EXPECT_EQ(module.CanUnloadNow(), S_OK);
        EXPECT_EQ(module.DllMain(instance, DLL_THREAD_ATTACH), TRUE);
        EXPECT_EQ(module.DllMain(instance, DLL_PROCESS_DETACH), TRUE);
        // The second detach must not run ExitInstance again. After a failed start it does not run
        // at all: exits is 0 there.
        EXPECT_EQ(module.DllMain(instance, DLL_PROCESS_DETACH), TRUE);
        EXPECT_EQ(module.exits, c.exits);
        EXPECT_EQ(ClassObjectOf(module), CLASS_E_CLASSNOTAVAILABLE);
    }
}

} // namespace
