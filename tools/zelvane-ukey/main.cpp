// zelvane-ukey: the stand-in smart keys under $ZELVANE_HOME, as a user handles real ones
// (making, plugging in, pulling out) and as a test needs them (counters, faults).
#include "platform/ukey/UKeyAdmin.h"
#include "platform/ukey/UKeyFunctionList.h"
#include "tools/common/AskHidden.h"
#include "tools/common/Version.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <openssl/crypto.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Turns the command line of zelvane-ukey into calls of the UKey administration functions and
// prints what they return. main takes off the command word and passes the rest to Create, Fault,
// List or Show, or makes the one call itself for the short commands. Bad arguments end in Usage
// with status 2, and a nonzero code from the administration functions ends in Failed with status
// 1. New PINs pass through ReadNewPin into Pin objects, which wipe their text when they go out of
// scope.
const char kUsage[] =
    "usage: zelvane-ukey COMMAND [ARGUMENTS]\n"
    "\n"
    "The stand-in smart keys of the Zelvane toolkit, kept under $ZELVANE_HOME/ukey (default\n"
    "~/.local/share/zelvane/ukey) and served by the device library VELM_WEXO_LIB.so.\n"
    "\n"
    "commands:\n"
    "  create SERIAL [--label TEXT] [--admin-tries N] [--user-tries N]\n"
    "                      a new key, not inserted (serial: 1 to 32 of A-Z a-z 0-9 . _ -;\n"
    "                      tries 1 to 15, default 6; label at most 32 bytes); the PINs come\n"
    "                      from ZELVANE_UKEY_ADMIN_PIN and ZELVANE_UKEY_USER_PIN or are asked\n"
    "                      for, never from the command line\n"
    "  delete SERIAL       removes the key and everything on it\n"
    "  insert SERIAL       plugs the key in\n"
    "  remove SERIAL       pulls the key out; its open handles stay dead after a new insert\n"
    "  list                every key, and the faults waiting\n"
    "  show SERIAL         the key's label, state and PIN counters\n"
    "  fault OPERATION SERIAL|any CODE|remove [--after N] [--times M]\n"
    "                      after N calls of OPERATION (a slot name such as Login) on the key,\n"
    "                      the next M calls (default 1) answer CODE (hexadecimal, such as\n"
    "                      0x80006A82) or find the key pulled out\n"
    "  clear-faults        drops every fault\n"
    "\n"
    "Exit status: 0 on success, 1 when the command failed (the code is printed), 2 for bad\n"
    "arguments.\n";

constexpr ULONG kDefaultTries = 6;

struct CodeName {
    ULONG code;
    const char* text;
};
// Failed looks codes up here; one that is missing from the table is still printed, but as a bare
// number.
const CodeName kCodeNames[] = {
    {UK_ERR_WRONG_LENGTH, "bad length"},
    {UK_ERR_NOT_FOUND, "no such key"},
    {UK_ERR_EXISTS, "a key of that serial exists"},
    {UK_ERR_DEVICE, "the key's files could not be read or written"},
    {UK_ERR_BAD_ARGUMENT, "bad argument"},
};

int Usage(const std::string& problem)
{
    std::cerr << "zelvane-ukey: " << problem << "\n\n" << kUsage;
    return 2;
}

// The code is padded to eight digits, so 5 prints as 0x00000005: ten characters and the
// terminator, which fit the buffer. The return value lets callers write return Failed(...).
int Failed(const std::string& what, ULONG rv)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", rv);
    std::string text;
    for (const CodeName& name : kCodeNames)
        if (name.code == rv) text = std::string(": ") + name.text;
    std::cerr << "zelvane-ukey: " << what << " failed (" << code << text << ")\n";
    return 1;
}

// Accepts the text only if all of it is a number no greater than ulMax: with a limit of 15, "15"
// passes while "16", "12x" and "" fail. A leading sign is refused first, because strtoull takes
// "-1" and wraps it to its largest value instead of failing. value is written only on success, so
// a default already in it survives a failure.
bool ParseNumber(const std::string& text, ULONG ulMax, ULONG& value, int base = 10)
{
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise be taken for one of this call.
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, base);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v > ulMax) return false;
    value = static_cast<ULONG>(v);
    return true;
}

// A PIN kept only as long as the command needs it.
class Pin {
public:
    // Running this in the destructor covers each early return of Create and ReadNewPin, so neither
    // needs a wipe of its own.
    ~Pin() { OPENSSL_cleanse(m_text.data(), m_text.size()); }
    std::string& Text() { return m_text; }

private:
    std::string m_text;
};

enum class PinRead { Read, NoTerminal, Differs };

// A new PIN from the setting, else from the terminal without echo, typed twice: a typing error
// in a PIN nobody has seen would lock its owner out of the key.
PinRead ReadNewPin(const char* setting, const char* name, Pin& pin)
{
    // A set variable is taken as it is, even when empty, and is not confirmed by a second reading.
    if (const char* fromEnv = std::getenv(setting)) {
        pin.Text() = fromEnv;
        return PinRead::Read;
    }
    Pin again;
    // A failed first prompt skips the second. A failure of either is reported as NoTerminal,
    // before the texts are compared.
    if (!AskHidden((std::string(name) + ": ").c_str(), pin.Text()) ||
        !AskHidden((std::string(name) + " again: ").c_str(), again.Text()))
        return PinRead::NoTerminal;
    return pin.Text() == again.Text() ? PinRead::Read : PinRead::Differs;
}

// A changed PIN with 0 of 6 tries left reads "0 of 6 tries left, blocked, changed".
std::string PinLine(const UKEY_PIN_INFO& pin)
{
    return std::to_string(pin.ulTriesLeft) + " of " + std::to_string(pin.ulMaxTries) +
           " tries left" + (pin.ulTriesLeft == 0 ? ", blocked" : "") +
           (pin.bDefault ? ", default" : ", changed");
}

// The serial comes first, then options in pairs of name and value; a repeated option overwrites
// the earlier one. All arguments are checked before a PIN is read, and both PINs are read before
// UKeyCreate is called, so a failure on the way leaves no key behind.
int Create(const std::vector<std::string>& args)
{
    if (args.empty()) return Usage("create needs a serial");
    std::string label;
    ULONG adminTries = kDefaultTries, userTries = kDefaultTries;
    for (size_t i = 1; i < args.size(); ++i) {
        // Tested before the index moves on, so that args[++i] stays in range. From there args[i -
        // 1] is the option's name and the loop's own ++i steps past the value.
        if (i + 1 >= args.size()) return Usage("missing value for " + args[i]);
        const std::string& value = args[++i];
        if (args[i - 1] == "--label") {
            label = value;
        } else if (args[i - 1] == "--admin-tries") {
            // ParseNumber enforces the upper limit of 15 but lets 0 through, hence the separate
            // test.
            if (!ParseNumber(value, 15, adminTries) || adminTries == 0)
                return Usage("tries are 1 to 15");
        } else if (args[i - 1] == "--user-tries") {
            if (!ParseNumber(value, 15, userTries) || userTries == 0)
                return Usage("tries are 1 to 15");
        } else {
            return Usage("unknown option " + args[i - 1]);
        }
    }
    // Before the PINs are asked for, so that a typing error does not cost them.
    if (!UKeyIsValidSerial(args[0])) return Failed("create " + args[0], UK_ERR_BAD_ARGUMENT);
    Pin adminPin, userPin;
    PinRead read = ReadNewPin("ZELVANE_UKEY_ADMIN_PIN", "Administrator PIN", adminPin);
    // Asked for only if the first PIN was read, so the one status below stands for both PINs.
    if (read == PinRead::Read) read = ReadNewPin("ZELVANE_UKEY_USER_PIN", "User PIN", userPin);
    if (read == PinRead::NoTerminal) {
        std::cerr << "zelvane-ukey: no terminal to ask for the PINs; set ZELVANE_UKEY_ADMIN_PIN "
                     "and ZELVANE_UKEY_USER_PIN\n";
        return 1;
    }
    if (read == PinRead::Differs) {
        std::cerr << "zelvane-ukey: the two PINs typed differ; nothing was created\n";
        return 1;
    }
    ULONG rv = UKeyCreate(args[0], adminPin.Text(), adminTries, userPin.Text(), userTries, label);
    if (rv != UK_OK) return Failed("create " + args[0], rv);
    std::cout << "created " << args[0] << "\n";
    return 0;
}

int Show(const std::string& serial)
{
    UKEY_INFO info;
    // The condition takes any nonzero code as failure, which relies on success being zero.
    if (ULONG rv = UKeyShow(serial, info)) return Failed("show " + serial, rv);
    // The user PIN's counters are shown only for an initialised key; on a wiped one the line says
    // none, while the administrator's counters are printed either way.
    std::cout << "serial: " << info.serial << "\n"
              << "label: " << info.label << "\n"
              << "inserted: "
              << (info.bPresent ? "yes (generation " + std::to_string(info.ulGeneration) + ")"
                                : std::string("no"))
              << "\n"
              << "file system: " << (info.bInitialised ? "yes" : "wiped") << "\n"
              << "user PIN: " << (info.bInitialised ? PinLine(info.user) : "none") << "\n"
              << "admin PIN: " << PinLine(info.admin) << "\n"
              << "containers: " << info.ulContainers << "\n"
              << "data objects: " << info.ulDataObjects << "\n";
    return 0;
}

int List()
{
    std::vector<UKEY_INFO> keys;
    if (ULONG rv = UKeyList(keys)) return Failed("list", rv);
    for (const UKEY_INFO& key : keys) {
        std::cout << key.serial << "\t" << (key.bPresent ? "inserted" : "removed") << "\t"
                  << key.label << "\n";
    }
    std::vector<UKEY_FAULT> faults;
    // The keys are already printed by now, so a failure here leaves their lines on standard output
    // and still ends with status 1.
    if (ULONG rv = UKeyListFaults(faults)) return Failed("list", rv);
    for (const UKEY_FAULT& fault : faults) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", fault.ulCode);
        std::cout << "fault " << fault.operation << " "
                  << (fault.serial == "*" ? std::string("any") : fault.serial) << " "
                  << (fault.bRemove ? std::string("remove") : std::string(code)) << " after "
                  << fault.ulAfter << " times " << fault.ulTimes << " (seen " << fault.ulSeen
                  << ", fired " << fault.ulFired << ")\n";
    }
    return 0;
}

// Login any 0x80006A82 --after 2 --times 3 becomes operation Login, serial "*", that code, ulAfter
// 2 and ulTimes 3. Options left out keep the values a new UKEY_FAULT starts with. List turns "*"
// back into any.
int Fault(const std::vector<std::string>& args)
{
    if (args.size() < 3) return Usage("fault needs an operation, a serial or any, and a code");
    UKEY_FAULT fault;
    fault.operation = args[0];
    fault.serial = args[1] == "any" ? "*" : args[1];
    if (args[2] == "remove") {
        fault.bRemove = true;
    } else if (!ParseNumber(args[2], 0xFFFFFFFF, fault.ulCode, 16) || fault.ulCode == 0) {
        return Usage("the code is a nonzero hexadecimal number or remove");
    }
    for (size_t i = 3; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return Usage("missing value for " + args[i]);
        ULONG value;
        // The number is parsed before the option's name is looked at, so an unknown option with a
        // bad value is reported as a bad number. --after 0 is accepted; --times 0 falls to the
        // last branch as a bad option.
        if (!ParseNumber(args[i + 1], 0xFFFFFFFF, value)) return Usage("bad number " + args[i + 1]);
        if (args[i] == "--after") {
            fault.ulAfter = value;
        } else if (args[i] == "--times" && value > 0) {
            fault.ulTimes = value;
        } else {
            return Usage("bad option " + args[i]);
        }
    }
    if (ULONG rv = UKeyAddFault(fault)) return Failed("fault", rv);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (AnswerVersion(argc, argv, "zelvane-ukey")) return 0;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage("no command");
    const std::string command = args[0];
    // From here args holds only the command's own arguments, which is why Create and Fault find
    // their first one at index 0.
    args.erase(args.begin());
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << kUsage;
        return 0;
    }
    if (command == "create") return Create(args);
    if (command == "list" && args.empty()) return List();
    if (command == "clear-faults" && args.empty()) {
        if (ULONG rv = UKeyClearFaults()) return Failed("clear-faults", rv);
        return 0;
    }
    if (command == "fault") return Fault(args);
    if (args.size() == 1) {
        const std::string& serial = args[0];
        if (command == "show") return Show(serial);
        ULONG rv = UK_ERR_BAD_ARGUMENT;
        // Doubles as the sign that the command was recognised: while it is null, rv means nothing
        // and control falls through to Usage, as for an unknown command with one argument.
        const char* done = nullptr;
        if (command == "delete") {
            rv = UKeyDelete(serial);
            done = "deleted ";
        } else if (command == "insert") {
            rv = UKeyInsert(serial);
            done = "inserted ";
        } else if (command == "remove") {
            rv = UKeyRemove(serial);
            done = "removed ";
        }
        if (done != nullptr) {
            if (rv != UK_OK) return Failed(command + " " + serial, rv);
            std::cout << done << serial << "\n";
            return 0;
        }
    }
    return Usage("bad arguments for " + command);
}
