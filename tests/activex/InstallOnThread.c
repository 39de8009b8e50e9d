/* An installer from outside the project: it loads a plug-in or a control and calls its install
   entry (NP_Install, or DllRegisterServer with the HRESULT printed) on a new thread that never
   initialised COM. Usage: install-on-thread LIBRARY NP_Install|DllRegisterServer */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

static void* g_entry;
static int g_register;
static long g_result;

static void* Install(void* unused)
{
    (void)unused;
    if (g_register) {
        long (*reg)(void) = (long (*)(void))g_entry;
        g_result = reg();
    } else {
        void (*install)(void) = (void (*)(void))g_entry;
        install();
    }
    return NULL;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s LIBRARY NP_Install|DllRegisterServer\n", argv[0]);
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    g_entry = dlsym(library, argv[2]);
    g_register = strcmp(argv[2], "DllRegisterServer") == 0;
    if (g_entry == NULL) {
        fprintf(stderr, "no %s\n", argv[2]);
        return 2;
    }
    pthread_t thread;
    if (pthread_create(&thread, NULL, Install, NULL) != 0 || pthread_join(thread, NULL) != 0)
        return 2;
    if (g_register) printf("0x%08X\n", (unsigned)g_result);
    return 0;
}
