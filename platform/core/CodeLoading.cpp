#include "platform/core/CodeLoading.h"

#include <atomic>
#include <dlfcn.h>

namespace {

std::atomic<CodeLoadingThread> g_run{nullptr};

struct Load {
    const char* path;
    int mode;
    void* handle = nullptr;
};

void LoadHere(void* arg)
{
    auto* load = static_cast<Load*>(arg);
    load->handle = dlopen(load->path, load->mode);
}

} // namespace

void SetCodeLoadingThread(CodeLoadingThread run)
{
    g_run = run;
}

void* LoadCodeLibrary(const char* path, int mode)
{
    const CodeLoadingThread run = g_run.load();
    if (run == nullptr) return dlopen(path, mode);
    // One already loaded runs no constructor: taken here, without waiting for the display's
    // thread, which may itself be waiting for this one (a screen reader's question).
    if (void* loaded = dlopen(path, mode | RTLD_NOLOAD)) return loaded;
    Load load{path, mode};
    run(LoadHere, &load);
    return load.handle;
}
