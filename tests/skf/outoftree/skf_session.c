/* A program built outside the tree from the installed header and pkg-config file, as a user of
 * the library builds one: it runs a session on a stand-in key through MorrelSKF.so, either
 * linked against it or, with SKF_DLOPEN, loaded with dlopen and every export found by name.
 * What only a peer can judge it leaves in OUT-DIR: an SM2 signature made on the key with its
 * public key ("message", "sm2.pub" as X||Y hex, "sig.r" and "sig.s" hex) and an SM4-CBC
 * ciphertext with PKCS#7 padding ("sm4.key", "sm4.iv" hex, "sm4.plain", "sm4.cipher"), made
 * once in one call and once in two updates and the final ("sm4.multi").
 *
 * usage: skf_session SERIAL USER-PIN CERT.DER OUT-DIR                    (linked)
 *        skf_session SERIAL USER-PIN CERT.DER OUT-DIR LIBRARY EXPORT-LIST (SKF_DLOPEN)
 * Exit status 0 when every check holds; each failed check is printed. */
#define _POSIX_C_SOURCE 200809L
#include <skf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef SKF_DLOPEN
#include <dlfcn.h>
#endif

/* Failed checks and missing exports, counted over the whole run. It decides the exit status. */
static int g_failures = 0;
/* A failed check is printed and the run goes on, so one run shows every failure. Code that cannot
   continue has to test the condition again itself. The condition is evaluated once, which matters
   because most checks contain the call they judge. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
            ++g_failures;                                                                          \
        }                                                                                          \
    } while (0)

/* The functions the session calls, reached directly or through dlsym. */
struct Skf {
    /* The table lets Session() be the same code in both builds. main() leaves it uninitialised, so
       each member must be filled before Session() runs. */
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
    PFN_SKF_GenECCKeyPair GenECCKeyPair;
    PFN_SKF_DigestInit DigestInit;
    PFN_SKF_Digest Digest;
    PFN_SKF_ECCSignData ECCSignData;
    PFN_SKF_SetSymmKey SetSymmKey;
    PFN_SKF_EncryptInit EncryptInit;
    PFN_SKF_Encrypt Encrypt;
    PFN_SKF_EncryptUpdate EncryptUpdate;
    PFN_SKF_EncryptFinal EncryptFinal;
    PFN_SKF_CloseHandle CloseHandle;
    /* The one export without the SKF_ prefix, so BIND cannot build its name and it is looked up
       separately. */
    PFN_GetAuthCode GetAuthCode;
};

/* The ID both signer and verifier put into Z when none other is agreed. */
static const char kSm2Id[] = "1234567812345678";
enum { SM3_LEN = 32, SM2_COORD_LEN = 32, SM4_BLOCK = 16 };

/* Returns a buffer the caller frees, holding at most the first 65536 bytes of the file. A file
   that cannot be opened gives a buffer with length 0, and a failed allocation gives NULL, so the
   caller has to check both. */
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

/* OUT-DIR/NAME holds the bytes, as they are or as lower-case hex. */
static void Save(const char* dir, const char* name, const BYTE* data, size_t len, int hex)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE* f = fopen(path, "wb");
    CHECK(f != NULL);
    /* CHECK has only counted the failure; without this return the loop would write through a null
       stream. */
    if (f == NULL) return;
    for (size_t i = 0; i < len; ++i) {
        if (hex)
            fprintf(f, "%02x", data[i]);
        else
            fputc(data[i], f);
    }
    /* Output is buffered, so a full disk may not show until the close. */
    CHECK(fclose(f) == 0);
}

/* A signature made on the key in the container over the message, with Z of its own public key. */
static void SignOnTheKey(const struct Skf* skf, DEVHANDLE dev, HCONTAINER container,
                         const char* outDir)
{
    ECCPUBLICKEYBLOB pub;
    memset(&pub, 0, sizeof pub);
    /* Makes a new key pair in the container. The private half stays there for ECCSignData() below;
       only the public half comes back. */
    CHECK(skf->GenECCKeyPair(container, SGD_SM2_1, &pub) == SAR_OK);
    CHECK(pub.BitLen == 256);
    BYTE point[2 * SM2_COORD_LEN];
    /* A coordinate stands at the end of its field, with the unused bytes in front. The copy
       therefore takes the last 32 bytes, whatever the size of the field. */
    memcpy(point, pub.XCoordinate + sizeof pub.XCoordinate - SM2_COORD_LEN, SM2_COORD_LEN);
    memcpy(point + SM2_COORD_LEN, pub.YCoordinate + sizeof pub.YCoordinate - SM2_COORD_LEN,
           SM2_COORD_LEN);
    Save(outDir, "sm2.pub", point, sizeof point, 1);

    BYTE message[] = "signed on the key by a program built against the installed library";
    /* Counted without the terminator, so the saved file and the digest cover the same bytes. */
    const ULONG messageLen = (ULONG)strlen((const char*)message);
    Save(outDir, "message", message, messageLen, 0);
    BYTE id[sizeof kSm2Id];
    memcpy(id, kSm2Id, sizeof id);
    HANDLE hash = NULL;
    /* Passing the public key and the ID makes the digest begin with Z, the hash that ties the
       signature to this signer. The length is strlen, 16; sizeof would count the terminator and
       give a Z that no peer computes. */
    CHECK(skf->DigestInit(dev, SGD_SM3, &pub, id, (ULONG)strlen(kSm2Id), &hash) == SAR_OK);
    BYTE e[SM3_LEN];
    ULONG eLen = sizeof e;
    /* eLen goes in as the room in the buffer and comes back as the length written. */
    CHECK(skf->Digest(hash, message, messageLen, e, &eLen) == SAR_OK && eLen == SM3_LEN);
    CHECK(skf->CloseHandle(hash) == SAR_OK);
    ECCSIGNATUREBLOB sig;
    memset(&sig, 0, sizeof sig);
    /* Signs the finished digest e, not the message. A verifier must therefore repeat both steps, Z
       and then the message, from the saved files. */
    CHECK(skf->ECCSignData(container, e, eLen, &sig) == SAR_OK);
    /* Like the coordinates, r and s stand at the end of their fields. */
    Save(outDir, "sig.r", sig.r + sizeof sig.r - SM2_COORD_LEN, SM2_COORD_LEN, 1);
    Save(outDir, "sig.s", sig.s + sizeof sig.s - SM2_COORD_LEN, SM2_COORD_LEN, 1);
}

/* SM4-CBC on the key with an IV and PKCS#7 padding, of a length that needs a partial block. */
static void EncryptOnTheKey(const struct Skf* skf, DEVHANDLE dev, const char* outDir)
{
    BYTE key[SM4_BLOCK];
    BLOCKCIPHERPARAM param;
    memset(&param, 0, sizeof param);
    for (unsigned i = 0; i < SM4_BLOCK; ++i) {
        /* Fixed values, so each run writes the same files. For i = 1 the key byte is 0x5A ^ 0x0B =
           0x51 and the IV byte 0xED. */
        key[i] = (BYTE)(0x5A ^ (i * 11));
        param.IV[i] = (BYTE)(0xF0 - i * 3);
    }
    param.IVLen = SM4_BLOCK;
    /* Selects PKCS#7 padding, which also adds bytes when the input already fills its last block. */
    param.PaddingType = 1;
    BYTE plain[100];
    for (unsigned i = 0; i < sizeof plain; ++i)
        plain[i] = (BYTE)(i * 29 + 5);
    Save(outDir, "sm4.key", key, sizeof key, 1);
    Save(outDir, "sm4.iv", param.IV, SM4_BLOCK, 1);
    Save(outDir, "sm4.plain", plain, sizeof plain, 0);

    HANDLE hKey = NULL;
    CHECK(skf->SetSymmKey(dev, key, SGD_SMS4_CBC, &hKey) == SAR_OK);
    /* Called again before the run in parts, because the CBC chain has to start from the IV for
       each message. */
    CHECK(skf->EncryptInit(hKey, param) == SAR_OK);
    /* Padding adds at most one block, so 16 spare bytes are enough. */
    BYTE cipher[sizeof plain + SM4_BLOCK];
    ULONG cipherLen = sizeof cipher;
    CHECK(skf->Encrypt(hKey, plain, sizeof plain, cipher, &cipherLen) == SAR_OK);
    /* 100 / 16 is 6 whole blocks; with the padded one that makes 7 * 16 = 112 bytes. */
    CHECK(cipherLen == (sizeof plain / SM4_BLOCK + 1) * SM4_BLOCK);
    /* The checks do not stop the run, so a reported length beyond the buffer must not reach
       Save(), which would read past its end. */
    Save(outDir, "sm4.cipher", cipher, cipherLen <= sizeof cipher ? cipherLen : 0, 0);

    /* The same message in two updates and the final: the same ciphertext. */
    CHECK(skf->EncryptInit(hKey, param) == SAR_OK);
    BYTE multi[sizeof cipher];
    ULONG multiLen = 0, partLen = 0;
    /* With no output buffer the call only reports the size: 60 bytes hold three whole blocks, 48,
       and 12 wait for more. It must not take in the data, or the real call below would have 72
       bytes to work on and return 64. */
    CHECK(skf->EncryptUpdate(hKey, plain, 60, NULL, &partLen) == SAR_OK && partLen == 48);
    /* partLen holds 48 from the size query and has to state the room again before each call. */
    partLen = sizeof multi;
    CHECK(skf->EncryptUpdate(hKey, plain, 60, multi, &partLen) == SAR_OK && partLen == 48);
    multiLen += partLen;
    partLen = sizeof multi - multiLen;
    /* The 12 bytes held back and these 40 make 52: another 48 come out and 4 remain. */
    CHECK(skf->EncryptUpdate(hKey, plain + 60, 40, multi + multiLen, &partLen) == SAR_OK);
    multiLen += partLen;
    partLen = sizeof multi - multiLen;
    /* The 4 remaining bytes are padded with 12 to one block, so the parts add up to 48 + 48 + 16 =
       112, the length of the single call. */
    CHECK(skf->EncryptFinal(hKey, multi + multiLen, &partLen) == SAR_OK && partLen == SM4_BLOCK);
    multiLen += partLen;
    CHECK(multiLen == cipherLen);
    Save(outDir, "sm4.multi", multi, multiLen <= sizeof multi ? multiLen : 0, 0);
    CHECK(skf->CloseHandle(hKey) == SAR_OK);
}

/* Runs the session in the order the handles depend on each other: device, application, PIN,
   container, then the objects inside. Failed steps are counted but do not end it, except when no
   device can be opened. */
static void Session(const struct Skf* skf, const char* serial, const char* pin,
                    const char* certPath, const char* outDir)
{
    char list[1024];
    ULONG size = sizeof list;
    CHECK(skf->EnumDev(TRUE, list, &size) == SAR_OK);
    CHECK(strstr(list, serial) != NULL);

    DEVHANDLE dev = NULL;
    CHECK(skf->ConnectDev(list, &dev) == SAR_OK);
    /* Everything below needs the device. The failure has already been counted by the check above. */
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
    /* A writable copy of the argument, cut at 63 characters. */
    char pinText[64];
    snprintf(pinText, sizeof pinText, "%s", pin);
    ULONG tries = 0;
    /* Has to come before the container and the file are made, which need the user's rights. */
    CHECK(skf->VerifyPIN(app, USER_TYPE, pinText, &tries) == SAR_OK);

    char containerName[] = "sm2_container256";
    HCONTAINER container = NULL;
    CHECK(skf->CreateContainer(app, containerName, &container) == SAR_OK);
    ULONG certLen = 0;
    unsigned char* cert = ReadAll(certPath, &certLen);
    /* The length catches a file that was missing or empty, for which ReadAll() still returns a
       buffer. */
    CHECK(cert != NULL && certLen > 100);
    /* TRUE names the signing certificate of the container; the export below must pass the same
       flag to get this one back. */
    CHECK(skf->ImportCertificate(container, TRUE, cert, certLen) == SAR_OK);
    unsigned char back[4096];
    ULONG backLen = sizeof back;
    CHECK(skf->ExportCertificate(container, TRUE, back, &backLen) == SAR_OK);
    CHECK(backLen == certLen && memcmp(back, cert, certLen) == 0);
    free(cert);
    SignOnTheKey(skf, dev, container, outDir);
    CHECK(skf->CloseContainer(container) == SAR_OK);
    EncryptOnTheKey(skf, dev, outDir);

    char fileName[] = "session";
    unsigned char data[100];
    for (unsigned i = 0; i < sizeof data; ++i)
        data[i] = (unsigned char)(i * 7 + 1);
    /* Anyone may read the file, but writing takes the user PIN verified above. */
    CHECK(skf->CreateFile(app, fileName, sizeof data, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT) ==
          SAR_OK);
    CHECK(skf->WriteFile(app, fileName, 0, data, sizeof data) == SAR_OK);
    /* Eight bytes more than the file holds. The read asks for 108 and must return 100, stopping at
       the end of the file instead of failing. */
    unsigned char read[sizeof data + 8];
    ULONG readLen = sizeof read;
    CHECK(skf->ReadFile(app, fileName, 0, sizeof read, read, &readLen) == SAR_OK);
    CHECK(readLen == sizeof data && memcmp(read, data, sizeof data) == 0);

    BYTE code[SKF_AUTH_CODE_LEN];
    /* Zero goes in, so the length is purely a result here: the buffer must have SKF_AUTH_CODE_LEN
       bytes without the call being told. */
    ULONG codeLen = 0;
    CHECK(skf->GetAuthCode(code, &codeLen) == SAR_OK && codeLen == SKF_AUTH_CODE_LEN);
    /* A session key left open ends with its device. */
    BYTE key[SM4_BLOCK] = {0};
    HANDLE left = NULL;
    CHECK(skf->SetSymmKey(dev, key, SGD_SMS4_ECB, &left) == SAR_OK);
    CHECK(skf->CloseApplication(app) == SAR_OK);
    CHECK(skf->DisConnectDev(dev) == SAR_OK);
    BLOCKCIPHERPARAM param;
    memset(&param, 0, sizeof param);
    /* The handle was never closed by hand. Its refusal shows that disconnecting the device ended
       the session key too. */
    CHECK(skf->EncryptInit(left, param) == SAR_INVALIDHANDLEERR);
}

int main(int argc, char** argv)
{
    struct Skf skf;
#ifdef SKF_DLOPEN
    /* Six arguments and the program name. Wrong usage exits with 2, to keep it apart from the 1 of
       a failed run. */
    if (argc != 7) {
        fprintf(stderr, "usage: %s SERIAL USER-PIN CERT.DER OUT-DIR LIBRARY EXPORT-LIST\n",
                argv[0]);
        return 2;
    }
    /* RTLD_NOW resolves every symbol at once, so an unmet dependency fails here and not in the
       middle of the session. RTLD_LOCAL keeps the library's names out of the global scope, so they
       are reached only through dlsym(). */
    void* library = dlopen(argv[5], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    /* Every export of the list is found by name. */
    FILE* exports = fopen(argv[6], "r");
    char line[256];
    int found = 0;
    CHECK(exports != NULL);
    while (exports != NULL && fgets(line, sizeof line, exports) != NULL) {
        /* Cuts at the first CR or LF, or at the terminator if there is neither, so a list with
           either line ending works. */
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0' || line[0] == '#') continue;
        /* A missing name is counted and the loop goes on, so all of them are printed in one run. */
        if (dlsym(library, line) == NULL) {
            fprintf(stderr, "missing export %s\n", line);
            ++g_failures;
        }
        ++found;
    }
    if (exports != NULL) fclose(exports);
    /* The count includes names that were not found. It guards against an empty or shortened list,
       which would otherwise pass without testing anything. */
    CHECK(found >= 38);
/* Builds the export's name from the member's, EnumDev giving "SKF_EnumDev". The store goes through
   a void** because ISO C defines no conversion from the object pointer dlsym() returns to a
   function pointer. */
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
    BIND(GenECCKeyPair);
    BIND(DigestInit);
    BIND(Digest);
    BIND(ECCSignData);
    BIND(SetSymmKey);
    BIND(EncryptInit);
    BIND(Encrypt);
    BIND(EncryptUpdate);
    BIND(EncryptFinal);
    BIND(CloseHandle);
#undef BIND
    *(void**)(&skf.GetAuthCode) = dlsym(library, "GetAuthCode");
    /* A missing export leaves a null pointer in the table, and the session would call through it. */
    if (g_failures != 0) return 1;
#else
    if (argc != 5) {
        fprintf(stderr, "usage: %s SERIAL USER-PIN CERT.DER OUT-DIR\n", argv[0]);
        return 2;
    }
    /* Plain assignments let the compiler compare each declaration in the installed header with its
       PFN type, and make the linker find each export. */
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
    skf.GenECCKeyPair = SKF_GenECCKeyPair;
    skf.DigestInit = SKF_DigestInit;
    skf.Digest = SKF_Digest;
    skf.ECCSignData = SKF_ECCSignData;
    skf.SetSymmKey = SKF_SetSymmKey;
    skf.EncryptInit = SKF_EncryptInit;
    skf.Encrypt = SKF_Encrypt;
    skf.EncryptUpdate = SKF_EncryptUpdate;
    skf.EncryptFinal = SKF_EncryptFinal;
    skf.CloseHandle = SKF_CloseHandle;
    skf.GetAuthCode = GetAuthCode;
#endif
    Session(&skf, argv[1], argv[2], argv[3], argv[4]);
#ifdef SKF_DLOPEN
    /* Only after the session: from here on the pointers in skf lead to code that may be unmapped. */
    CHECK(dlclose(library) == 0);
#endif
    if (g_failures == 0) printf("session passed\n");
    return g_failures == 0 ? 0 : 1;
}
