/* The key utility library as a C program meets it: copied into a folder of its own with a
 * config.ini, loaded with dlopen and called by name, over two stand-in keys that zelvane-ukey
 * makes and reads back in other processes and certificates that openssl makes and reads.
 *
 * usage: KeyTolvernLoad LIBRARY DEVICE-LIBRARY ZELVANE-UKEY
 * Exit status 0 when every check holds; each failed check is printed. */
#define _GNU_SOURCE
#include "../support/CProgramChecks.h"

#include <ctype.h>
#include <dirent.h>
#include <dlfcn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Fixed at 32 bits because unsigned long has 64 on 64-bit Linux; lengths and try counts travel
   through ULONG pointers, where a wider type would misplace the data. */
typedef uint32_t ULONG;
/* Mirrors the structure that GetKeyStatusInfo fills, so the order and width of the fields must
   match the library's; the compiler can't notice a difference. ulTriesLeft is a yes or no, not a
   count: main expects 1 from a key with six tries left. */
typedef struct {
    uint32_t ulDefaultPIN, ulTriesLeft, ulHasCert;
} KeyStatus;

/* dlsym returns bare addresses, so these types are the sole statement of each signature. A changed
   export has to be changed here by hand. */
typedef ULONG (*CheckKeyInsertFn)(void);
/* pulLen carries the room in pszText on the way in and the length of the text on the way out. */
typedef ULONG (*TextFn)(ULONG* pulLen, char* pszText);
typedef ULONG (*KeyTextFn)(const char* pszNumis, ULONG* pulLen, char* pszText);
typedef ULONG (*StatusFn)(const char* pszNumis, KeyStatus* pStatus);
typedef ULONG (*ChangePinFn)(const char* pszNumis, const char* pszOld, const char* pszNew,
                             ULONG* pulTries);
typedef ULONG (*InitializeFn)(const char* pszNumis);

/* The device library's table, by slot. */
typedef ULONG (*GetFunctionListFn)(void*** pppTable);
/* Entries of the device library's table are untyped pointers; each is cast to one of these types
   at the call, and slot and type have to belong together. */
typedef ULONG (*OpenTokenFn)(const char* pszName, void** phToken);
typedef ULONG (*CloseTokenFn)(void* hToken);
typedef ULONG (*LoginFn)(void* hToken, ULONG ulType, ULONG ulType2, const uint8_t* pbPin,
                         ULONG ulLen);
typedef ULONG (*ContainerFn)(void* hToken, uint8_t* pbRecord);
typedef ULONG (*WriteContainerFn)(void* hToken, uint8_t* pbRecord, ULONG ulFlags);
typedef ULONG (*WriteCertFn)(void* hToken, const uint8_t* pbId, const uint8_t* pbCert, ULONG ulLen);
/* The slots are indexes into the table that ukGetFunctionList hands out. A wrong number would
   still compile and would call a different function with the wrong arguments. */
enum {
    SLOT_OPEN_TOKEN = 4,
    SLOT_CLOSE_TOKEN = 5,
    SLOT_LOGIN = 27,
    SLOT_CREATE_CONTAINER = 64,
    SLOT_WRITE_CONTAINER = 67,
    SLOT_WRITE_CERT = 68,
    /* The container record: sizes at 3 and 4, certificate ids at 9 and 15, name at 17. */
    RECORD_LEN = 273,
    /* Byte offsets, because the record is a plain array here. The name starts at 17 and so has 273
       - 17 = 256 bytes, terminator included. */
    RECORD_EXCH_SIZE = 3,
    RECORD_SIGN_SIZE = 4,
    RECORD_EXCH_CERT = 9,
    RECORD_SIGN_CERT = 15,
    RECORD_NAME = 17,
    RECORD_ALG = 2,
    ALG_SM2 = 14,
    WRITE_CONTAINER_FLAG = 0x10000,
    PIN_USER = 1,
    /* Bounds the fread in MakeCertificate and sizes the buffers in main, so a longer certificate
       would arrive cut. */
    CERT_MAX = 8192,
    TEXT_MAX = 1024
};

static const char kAdminPin[] = "40917362";
static const char kUserPin[] = "731946";
/* Has to differ from the user PIN so that the first change in main is refused. It is also searched
   for in the logs, so it should be a text that can't turn up there by chance. */
static const char kWrongPin[] = "118822";
static const char kNewPin[] = "265380";

/* The temporary folder that holds the keys' home, the library copy, the device trees and the
   certificates. main fills it before any helper runs and removes it at the end. */
static char g_home[256];
static char g_ukey[1024];
/* Filled by main from the device library; AddContainer calls through it without a check, so it
   must not run earlier. */
static void** g_table;

/* Runs a shell command line; its standard output (up to cbOut - 1 bytes) and exit status. */
static int Run(char* pszOut, size_t cbOut, const char* szFormat, ...)
{
    /* The finished command has to fit in 4095 bytes, as vsnprintf cuts what is longer. */
    char line[4096];
    va_list args;
    va_start(args, szFormat);
    vsnprintf(line, sizeof line, szFormat, args);
    va_end(args);
    FILE* p = popen(line, "r");
    if (p == NULL) return -1;
    size_t n = 0;
    char sink[256];
    /* Without a buffer the output is still drained into sink, so that the command can't stall on a
       full pipe. With one, a byte is kept back for the terminator: a 256-byte buffer takes at most
       255. */
    for (size_t got; (got = fread(pszOut != NULL ? pszOut + n : sink, 1,
                                  pszOut != NULL ? cbOut - 1 - n : sizeof sink, p)) > 0;) {
        if (pszOut != NULL) n += got;
        if (pszOut != NULL && n == cbOut - 1) break;
    }
    if (pszOut != NULL) pszOut[n] = '\0';
    int status = pclose(p);
    /* pclose returns a wait status, not an exit code. A command ended by a signal yields -1, which
       no caller takes for success. */
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static void Lower(char* s)
{
    /* The cast matters because tolower is undefined for negative values other than EOF, which a
       plain char may hold. */
    for (; *s; ++s)
        *s = (char)tolower((unsigned char)*s);
}

/* A certificate made by openssl with that serial: its DER in pbCert, and the serial openssl
 * reads back from it, in lower case. */
static size_t MakeCertificate(const char* szSerial, uint8_t* pbCert, char* pszRead)
{
    /* The serial is part of the file name, so certificates with different serials don't overwrite
       each other. */
    char path[512];
    snprintf(path, sizeof path, "%s/cert-%s.der", g_home, szSerial);
    /* The private key goes to /dev/null since the certificate alone is stored on the key, and
       -nodes keeps openssl from asking for a passphrase. */
    CHECK(Run(NULL, 0,
              "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
              "/dev/null -subj /CN=KeyTolvernLoad -days 30 -set_serial 0x%s -outform DER "
              "-out %s 2>/dev/null",
              szSerial, path) == 0);
    char out[256];
    CHECK(Run(out, sizeof out, "openssl x509 -inform DER -serial -noout -in %s", path) == 0);
    /* openssl prints a line such as "serial=0102"; the newline is cut here and the seven
       characters of the prefix are skipped below, leaving "0102". */
    out[strcspn(out, "\n")] = '\0';
    CHECK(strncmp(out, "serial=", 7) == 0);
    strcpy(pszRead, out + 7);
    Lower(pszRead);
    FILE* f = fopen(path, "rb");
    /* A length of 0 is what AddContainer reads as no certificate. */
    if (f == NULL) return 0;
    size_t cb = fread(pbCert, 1, CERT_MAX, f);
    fclose(f);
    return cb;
}

/* One container on the key holding the certificates given (length 0: none). */
static void AddContainer(const char* szSerial, const char* szName, const uint8_t* pbExch,
                         size_t cbExch, const uint8_t* pbSign, size_t cbSign)
{
    char device[300];
    /* With the C escapes resolved, the name for KT-A begins \\?\zukey#KT-A# and ends with the
       identifier in braces. */
    snprintf(device, sizeof device, "\\\\?\\zukey#%s#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}",
             szSerial);
    void* h = NULL;
    CHECK(((OpenTokenFn)g_table[SLOT_OPEN_TOKEN])(device, &h) == 0);
    CHECK(((LoginFn)g_table[SLOT_LOGIN])(h, PIN_USER, PIN_USER, (const uint8_t*)kUserPin,
                                         (ULONG)strlen(kUserPin)) == 0);
    /* One record serves all the calls below: it is passed to create the container, completed,
       written, and then supplies the place of the certificate id to each WriteCert call. */
    uint8_t record[RECORD_LEN] = {0};
    strcpy((char*)record + RECORD_NAME, szName);
    CHECK(((ContainerFn)g_table[SLOT_CREATE_CONTAINER])(h, record) == 0);
    record[RECORD_ALG] = ALG_SM2;
    /* The comparison yields 1 or 0, so a container with just a signature certificate gets 0 here
       and 1 in the next field. */
    record[RECORD_EXCH_SIZE] = cbExch > 0;
    record[RECORD_SIGN_SIZE] = cbSign > 0;
    CHECK(((WriteContainerFn)g_table[SLOT_WRITE_CONTAINER])(h, record, WRITE_CONTAINER_FLAG) == 0);
    if (cbExch > 0)
        CHECK(((WriteCertFn)g_table[SLOT_WRITE_CERT])(h, record + RECORD_EXCH_CERT, pbExch,
                                                      (ULONG)cbExch) == 0);
    if (cbSign > 0)
        CHECK(((WriteCertFn)g_table[SLOT_WRITE_CERT])(h, record + RECORD_SIGN_CERT, pbSign,
                                                      (ULONG)cbSign) == 0);
    ((CloseTokenFn)g_table[SLOT_CLOSE_TOKEN])(h);
}

/* What zelvane-ukey show prints on the line beginning with szField. */
static int ShowLine(const char* szSerial, const char* szField, const char* szExpected)
{
    char out[2048];
    if (Run(out, sizeof out, "'%s' show %s", g_ukey, szSerial) != 0) return 0;
    char want[256];
    /* The newlines on both sides force a match of the whole line, so that "containers: 0" isn't
       found inside a longer line. */
    snprintf(want, sizeof want, "\n%s: %s\n", szField, szExpected);
    /* The added newline lets the first line of the output match too. out holds at most 2047
       characters, so newline, text and terminator need 2049 of the 2050 bytes. */
    char text[2050] = "\n";
    strcat(text, out);
    if (strstr(text, want) != NULL) return 1;
    fprintf(stderr, "zelvane-ukey show %s has no line \"%s: %s\":\n%s", szSerial, szField,
            szExpected, out);
    return 0;
}

/* The log files of the hour, all in one text. */
static void ReadLogs(char* pszText, size_t cbText)
{
    char folder[512];
    snprintf(folder, sizeof folder, "%s/morrelsoft", g_home);
    pszText[0] = '\0';
    DIR* dir = opendir(folder);
    /* A missing folder gives an empty text. main also looks for a line that must be there, so an
       empty log can't pass as one without PINs. */
    if (dir == NULL) return;
    size_t used = 0;
    for (struct dirent* e; (e = readdir(dir)) != NULL;) {
        /* Matching the 13-character prefix picks up each such file, so a run that crosses into the
           next hour loses no lines. */
        if (strncmp(e->d_name, "WEXO_Monitor_", 13) != 0) continue;
        char path[1024];
        snprintf(path, sizeof path, "%s/%s", folder, e->d_name);
        FILE* f = fopen(path, "rb");
        if (f == NULL) continue;
        /* Files are appended one after another, with the last byte of the buffer kept for the
           terminator. */
        used += fread(pszText + used, 1, cbText - 1 - used, f);
        fclose(f);
    }
    closedir(dir);
    pszText[used] = '\0';
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: KeyTolvernLoad LIBRARY DEVICE-LIBRARY ZELVANE-UKEY\n");
        return 2;
    }
    snprintf(g_ukey, sizeof g_ukey, "%s", argv[3]);
    snprintf(g_home, sizeof g_home, "/tmp/keytolvern-XXXXXX");
    /* mkdtemp replaces the X characters in g_home itself, so the path is final from here on and
       may be put into the environment. */
    if (mkdtemp(g_home) == NULL) return 2;
    /* Set before any command or dlopen: the zelvane-ukey processes inherit these values, and the
       libraries loaded below run in the same environment. */
    setenv("ZELVANE_HOME", g_home, 1);
    setenv("ZELVANE_UKEY_LIBRARY", argv[2], 1);
    setenv("ZELVANE_UKEY_ADMIN_PIN", kAdminPin, 1);
    setenv("ZELVANE_UKEY_USER_PIN", kUserPin, 1);

    /* The library in a folder of its own, with its configuration: level 4 asked for. */
    CHECK(Run(NULL, 0,
              "cd %s && mkdir morrelsoft lib sys-none && cp '%s' lib/Key.Tolvern.VELM.x86.so && "
              "printf '[exe_config]\\nloglevel=4\\n' > lib/config.ini",
              g_home, argv[1]) == 0);
    /* A device tree holding one key: the USB device, its interface and its CD-ROM. */
    CHECK(Run(NULL, 0,
              "cd %s && d=sys-key/devices/pci0000:00/usb1/1-1 && "
              "mkdir -p $d/1-1:1.0/host6/target6:0:0/6:0:0:0/block/sr0 sys-key/bus/usb/devices "
              "sys-key/class/block && "
              "for f in $d $d/1-1:1.0 $d/1-1:1.0/host6 $d/1-1:1.0/host6/target6:0:0 "
              "$d/1-1:1.0/host6/target6:0:0/6:0:0:0 "
              "$d/1-1:1.0/host6/target6:0:0/6:0:0:0/block/sr0; do : > $f/uevent; done && "
              "echo 287f > $d/idVendor && echo 00df > $d/idProduct && echo KT-A > $d/serial && "
              "ln -s ../../../devices/pci0000:00/usb1/1-1 sys-key/bus/usb/devices/1-1 && "
              "ln -s ../../$d/1-1:1.0/host6/target6:0:0/6:0:0:0/block/sr0 sys-key/class/block/sr0",
              g_home) == 0);

    const char* serials[] = {"KT-A", "KT-B"};
    for (int i = 0; i < 2; ++i) {
        CHECK(Run(NULL, 0, "'%s' create %s >/dev/null && '%s' insert %s >/dev/null", g_ukey,
                  serials[i], g_ukey, serials[i]) == 0);
    }

    /* The device library is opened directly just to fill the keys with containers; the library
       under test is loaded later from its own copy. */
    void* device = dlopen(argv[2], RTLD_NOW);
    CHECK(device != NULL);
    if (device == NULL) return 1;
    GetFunctionListFn get = (GetFunctionListFn)dlsym(device, "ukGetFunctionList");
    CHECK(get != NULL && get(&g_table) == 0);
    if (g_table == NULL) return 1;

    static uint8_t cert[3][CERT_MAX];
    size_t cb[3];
    char read[3][128];
    /* The lengths differ on purpose: 16, 4 and 20 hex digits. "0102" begins with a zero digit that
       has to survive the comparison with openssl's text. */
    const char* certSerials[] = {"1A2B3C4D5E6F7081", "0102", "7FEDCBA98765432100FF"};
    for (int i = 0; i < 3; ++i)
        cb[i] = MakeCertificate(certSerials[i], cert[i], read[i]);
    /* KT-A: a container with only a signature certificate first, then one with both. */
    AddContainer("KT-A", "first", NULL, 0, cert[0], cb[0]);
    AddContainer("KT-A", "second", cert[1], cb[1], cert[2], cb[2]);
    AddContainer("KT-B", "only", cert[2], cb[2], NULL, 0);

    char path[512];
    /* The copy is loaded, not argv[1], because config.ini lies beside the copy. */
    snprintf(path, sizeof path, "%s/lib/Key.Tolvern.VELM.x86.so", g_home);
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    CheckKeyInsertFn checkKeyInsert = (CheckKeyInsertFn)dlsym(lib, "CheckKeyInsert");
    TextFn getNumis = (TextFn)dlsym(lib, "GetNumis");
    TextFn getCSPName = (TextFn)dlsym(lib, "GetCSPName");
    KeyTextFn getKeyCertSN = (KeyTextFn)dlsym(lib, "GetKeyCertSN");
    StatusFn getKeyStatusInfo = (StatusFn)dlsym(lib, "GetKeyStatusInfo");
    ChangePinFn changePIN = (ChangePinFn)dlsym(lib, "ChangePIN");
    InitializeFn initializeUSBKey = (InitializeFn)dlsym(lib, "InitializeUSBKey");
    CHECK(checkKeyInsert && getNumis && getCSPName && getKeyCertSN && getKeyStatusInfo &&
          changePIN && initializeUSBKey);
    /* Nothing else is exported. */
    CHECK(dlsym(lib, "InitDevEnv") == NULL && dlsym(lib, "UK_USB_EnumDevice") == NULL &&
          dlsym(lib, "WriteLog") == NULL);
    /* Stops before the first call, since a symbol that wasn't found would be called through a null
       pointer. */
    if (g_failures > 0) return 1;

    char tree[512];
    snprintf(tree, sizeof tree, "%s/sys-key", g_home);
    setenv("ZELVANE_SYSFS_ROOT", tree, 1);
    /* The same loaded library is asked twice with a different tree, so the setting has to take
       effect between calls: 0 with the key's tree, 1 with the empty folder. */
    CHECK(checkKeyInsert() == 0);
    snprintf(tree, sizeof tree, "%s/sys-none", g_home);
    setenv("ZELVANE_SYSFS_ROOT", tree, 1);
    CHECK(checkKeyInsert() == 1);

    char text[TEXT_MAX];
    ULONG len = sizeof text;
    /* Zeroed because the exports write no terminator; strcmp and strcasecmp below depend on the
       zero bytes after the text. */
    memset(text, 0, sizeof text);
    CHECK(getNumis(&len, text) == 0);
    /* Two serials of four characters and one separator: 4 + 1 + 4 = 9. */
    CHECK(len == 9 && strcmp(text, "KT-A|KT-B") == 0);
    printf("GetNumis: %.*s\n", (int)len, text);

    char expected[TEXT_MAX];
    /* Containers in the order they were added, and within one the exchange certificate before the
       signature one. */
    snprintf(expected, sizeof expected, "%s|%s|%s", read[0], read[1], read[2]);
    memset(text, 0, sizeof text);
    len = sizeof text;
    CHECK(getKeyCertSN("KT-A", &len, text) == 0);
    CHECK(len == strlen(expected) && strcasecmp(text, expected) == 0);
    printf("GetKeyCertSN KT-A: %.*s (openssl: %s)\n", (int)len, text, expected);
    memset(text, 0, sizeof text);
    len = sizeof text;
    CHECK(getKeyCertSN("KT-B", &len, text) == 0);
    CHECK(strcasecmp(text, read[2]) == 0);
    printf("GetKeyCertSN KT-B: %.*s (openssl: %s)\n", (int)len, text, read[2]);

    /* 99 is no possible answer, so the check below shows that the call stored a value even though
       it failed. */
    ULONG tries = 99;
    CHECK(changePIN("KT-A", kWrongPin, kNewPin, &tries) == 1);
    CHECK(tries == 5);
    /* Asks a separate process, so the count is confirmed on the key itself and not just in the
       library's answer: 6 - 1 = 5. */
    CHECK(ShowLine("KT-A", "user PIN", "5 of 6 tries left, default"));
    CHECK(changePIN("KT-A", kUserPin, kNewPin, &tries) == 0);
    CHECK(tries == 6);
    CHECK(ShowLine("KT-A", "user PIN", "6 of 6 tries left, changed"));
    KeyStatus status = {9, 9, 9};
    CHECK(getKeyStatusInfo("KT-A", &status) == 0);
    CHECK(status.ulDefaultPIN == 0 && status.ulTriesLeft == 1 && status.ulHasCert == 1);

    CHECK(getKeyStatusInfo("KT-B", &status) == 0);
    CHECK(status.ulDefaultPIN == 1 && status.ulTriesLeft == 1 && status.ulHasCert == 1);
    CHECK(initializeUSBKey("KT-B") == 0);
    /* From here on the lines show what initialisation leaves behind: KT-B had one container before
       and has none now. */
    CHECK(ShowLine("KT-B", "file system", "yes"));
    CHECK(ShowLine("KT-B", "label", "VELM UKey"));
    CHECK(ShowLine("KT-B", "containers", "0"));
    CHECK(ShowLine("KT-B", "user PIN", "6 of 6 tries left, default"));
    CHECK(getKeyStatusInfo("KT-B", &status) == 0);
    CHECK(status.ulDefaultPIN == 1 && status.ulTriesLeft == 1 && status.ulHasCert == 0);
    /* Initialisation has replaced the user PIN the key was created with, so the old PIN given here
       is the one the library sets when nothing is configured. */
    CHECK(changePIN("KT-B", "582904", kNewPin, &tries) == 0);

    /* Level 4 in config.ini: only error and warning lines, and never a PIN. */
    static char logs[1 << 16];
    ReadLogs(logs, sizeof logs);
    CHECK(strstr(logs, "[ERROR] WEXO_DLL ") != NULL);
    /* The last digit of the code agrees with the five tries left after the refused change. */
    CHECK(strstr(logs, "g_FuncList->ModifyPIN[0x800063c5]") != NULL);
    CHECK(strstr(logs, "[INFO]") == NULL && strstr(logs, "[DEBUG]") == NULL);
    CHECK(strstr(logs, kWrongPin) == NULL && strstr(logs, kNewPin) == NULL &&
          strstr(logs, "582904") == NULL);

    dlclose(lib);
    dlclose(device);
    RemoveTree(g_home);
    if (g_failures > 0) fprintf(stderr, "%d checks failed\n", g_failures);
    return g_failures > 0 ? 1 : 0;
}
