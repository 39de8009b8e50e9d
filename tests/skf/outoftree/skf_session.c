/* A program built outside the tree from the installed header and pkg-config file, as a user of
 * the library builds one: it runs a session on a stand-in key through MorrelSKF.so, either
 * linked against it or, with SKF_DLOPEN, loaded with dlopen and every export found by name.
 *
 * usage: skf_session SERIAL USER-PIN CERT.DER                    (linked)
 *        skf_session SERIAL USER-PIN CERT.DER LIBRARY EXPORT-LIST (SKF_DLOPEN)
 * Exit status 0 when every check holds; each failed check is printed. */
#define _POSIX_C_SOURCE 200809L
#include <skf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef SKF_DLOPEN
#include <dlfcn.h>
#endif

static int g_failures = 0;
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
            ++g_failures;                                                                          \
        }                                                                                          \
    } while (0)

/* The functions the session calls, reached directly or through dlsym. */
struct Skf {
    PFN_SKF_EnumDev EnumDev;
    PFN_SKF_ConnectDev ConnectDev;
    PFN_SKF_DisConnectDev DisConnectDev;
    PFN_SKF_GetDevInfo GetDevInfo;
    PFN_SKF_VerifyPIN VerifyPIN;
    PFN_SKF_OpenApplication OpenApplication;
    PFN_SKF_CloseApplication CloseApplication;
    PFN_SKF_CreateContainer CreateContainer;
    PFN_SKF_CloseContainer CloseContainer;
    PFN_SKF_ImportCertificate ImportCertificate;
    PFN_SKF_ExportCertificate ExportCertificate;
    PFN_SKF_CreateFile CreateFile;
    PFN_SKF_WriteFile WriteFile;
    PFN_SKF_ReadFile ReadFile;
    PFN_GetAuthCode GetAuthCode;
};

static unsigned char* ReadAll(const char* path, ULONG* pulLen)
{
    FILE* f = fopen(path, "rb");
    unsigned char* data = malloc(65536);
    size_t n = 0;
    if (f != NULL && data != NULL) n = fread(data, 1, 65536, f);
    if (f != NULL) fclose(f);
    *pulLen = (ULONG)n;
    return data;
}

static void Session(const struct Skf* skf, const char* serial, const char* pin,
                    const char* certPath)
{
    char list[1024];
    ULONG size = sizeof list;
    CHECK(skf->EnumDev(TRUE, list, &size) == SAR_OK);
    CHECK(strstr(list, serial) != NULL);

    DEVHANDLE dev = NULL;
    CHECK(skf->ConnectDev(list, &dev) == SAR_OK);
    if (dev == NULL) return;
    DEVINFO info;
    memset(&info, 0, sizeof info);
    CHECK(skf->GetDevInfo(dev, &info) == SAR_OK);
    CHECK(strcmp(info.SerialNumber, serial) == 0);
    CHECK(strcmp(info.Manufacturer, "VELM UKey") == 0);
    CHECK(info.AlgAsymCap == SGD_SM2_1);

    char appName[] = "NORV-Application";
    HAPPLICATION app = NULL;
    CHECK(skf->OpenApplication(dev, appName, &app) == SAR_OK);
    char pinText[64];
    snprintf(pinText, sizeof pinText, "%s", pin);
    ULONG tries = 0;
    CHECK(skf->VerifyPIN(app, USER_TYPE, pinText, &tries) == SAR_OK);

    char containerName[] = "sm2_container256";
    HCONTAINER container = NULL;
    CHECK(skf->CreateContainer(app, containerName, &container) == SAR_OK);
    ULONG certLen = 0;
    unsigned char* cert = ReadAll(certPath, &certLen);
    CHECK(cert != NULL && certLen > 100);
    CHECK(skf->ImportCertificate(container, TRUE, cert, certLen) == SAR_OK);
    unsigned char back[4096];
    ULONG backLen = sizeof back;
    CHECK(skf->ExportCertificate(container, TRUE, back, &backLen) == SAR_OK);
    CHECK(backLen == certLen && memcmp(back, cert, certLen) == 0);
    free(cert);
    CHECK(skf->CloseContainer(container) == SAR_OK);

    char fileName[] = "session";
    unsigned char data[100];
    for (unsigned i = 0; i < sizeof data; ++i)
        data[i] = (unsigned char)(i * 7 + 1);
    CHECK(skf->CreateFile(app, fileName, sizeof data, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT) ==
          SAR_OK);
    CHECK(skf->WriteFile(app, fileName, 0, data, sizeof data) == SAR_OK);
    unsigned char read[sizeof data + 8];
    ULONG readLen = sizeof read;
    CHECK(skf->ReadFile(app, fileName, 0, sizeof read, read, &readLen) == SAR_OK);
    CHECK(readLen == sizeof data && memcmp(read, data, sizeof data) == 0);

    BYTE code[SKF_AUTH_CODE_LEN];
    ULONG codeLen = 0;
    CHECK(skf->GetAuthCode(code, &codeLen) == SAR_OK && codeLen == SKF_AUTH_CODE_LEN);
    CHECK(skf->CloseApplication(app) == SAR_OK);
    CHECK(skf->DisConnectDev(dev) == SAR_OK);
}

int main(int argc, char** argv)
{
    struct Skf skf;
#ifdef SKF_DLOPEN
    if (argc != 6) {
        fprintf(stderr, "usage: %s SERIAL USER-PIN CERT.DER LIBRARY EXPORT-LIST\n", argv[0]);
        return 2;
    }
    void* library = dlopen(argv[4], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    /* Every export of the list is found by name. */
    FILE* exports = fopen(argv[5], "r");
    char line[256];
    int found = 0;
    CHECK(exports != NULL);
    while (exports != NULL && fgets(line, sizeof line, exports) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0' || line[0] == '#') continue;
        if (dlsym(library, line) == NULL) {
            fprintf(stderr, "missing export %s\n", line);
            ++g_failures;
        }
        ++found;
    }
    if (exports != NULL) fclose(exports);
    CHECK(found >= 38);
#define BIND(name) *(void**)(&skf.name) = dlsym(library, "SKF_" #name)
    BIND(EnumDev);
    BIND(ConnectDev);
    BIND(DisConnectDev);
    BIND(GetDevInfo);
    BIND(VerifyPIN);
    BIND(OpenApplication);
    BIND(CloseApplication);
    BIND(CreateContainer);
    BIND(CloseContainer);
    BIND(ImportCertificate);
    BIND(ExportCertificate);
    BIND(CreateFile);
    BIND(WriteFile);
    BIND(ReadFile);
#undef BIND
    *(void**)(&skf.GetAuthCode) = dlsym(library, "GetAuthCode");
    if (g_failures != 0) return 1;
#else
    if (argc != 4) {
        fprintf(stderr, "usage: %s SERIAL USER-PIN CERT.DER\n", argv[0]);
        return 2;
    }
    skf.EnumDev = SKF_EnumDev;
    skf.ConnectDev = SKF_ConnectDev;
    skf.DisConnectDev = SKF_DisConnectDev;
    skf.GetDevInfo = SKF_GetDevInfo;
    skf.VerifyPIN = SKF_VerifyPIN;
    skf.OpenApplication = SKF_OpenApplication;
    skf.CloseApplication = SKF_CloseApplication;
    skf.CreateContainer = SKF_CreateContainer;
    skf.CloseContainer = SKF_CloseContainer;
    skf.ImportCertificate = SKF_ImportCertificate;
    skf.ExportCertificate = SKF_ExportCertificate;
    skf.CreateFile = SKF_CreateFile;
    skf.WriteFile = SKF_WriteFile;
    skf.ReadFile = SKF_ReadFile;
    skf.GetAuthCode = GetAuthCode;
#endif
    Session(&skf, argv[1], argv[2], argv[3]);
#ifdef SKF_DLOPEN
    CHECK(dlclose(library) == 0);
#endif
    if (g_failures == 0) printf("session passed\n");
    return g_failures == 0 ? 0 : 1;
}
