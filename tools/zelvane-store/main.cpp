// zelvane-store: the certificate stores and key containers of the toolkit under $ZELVANE_HOME.
#include "tools/common/AskHidden.h"
#include "tools/common/Version.h"
#include "tools/zelvane-store/StoreCommands.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <openssl/crypto.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Turns the command line of zelvane-store into one call of a store_tool function, whose return
// value becomes the exit status. main splits the arguments into the command word, a --machine flag
// and the remaining operands, then tests the commands in turn; the first whose operand count and
// flag fit returns at once. What fits none falls through to Usage and status 2. For import-pfx the
// password is also fetched here before the command runs, and wiped after it.
const char kUsage[] =
    "usage: zelvane-store COMMAND [ARGUMENTS]\n"
    "\n"
    "The certificate stores and key containers of the Zelvane toolkit, kept under\n"
    "$ZELVANE_HOME (default ~/.local/share/zelvane).\n"
    "\n"
    "commands:\n"
    "  list                          the stores' certificates and the providers' containers\n"
    "  import-pfx FILE               a PKCS#12 file: an RSA key into a software RSA container\n"
    "                                with its certificate in MY, an SM2 key into a container\n"
    "                                of the SM2 provider with its certificate; the password\n"
    "                                comes from ZELVANE_PFX_PASSWORD or is asked for\n"
    "  register PROVIDER CONTAINER   the certificates a key container holds with its keys\n"
    "                                (an SM2 provider's, for instance) into MY, with the\n"
    "                                container as the place of their key\n"
    "  import-cert [--machine] STORE FILE\n"
    "                                certificates (PEM or DER) into ROOT, CA, MY or ADDRESSBOOK\n"
    "  delete [--machine] STORE THUMBPRINT\n"
    "                                removes the certificate with that SHA-1 thumbprint\n"
    "  demo [--if-empty]             a demo profile of fresh keys: demo CAs in ROOT, RSA signing\n"
    "                                and encryption certificates in MY, SM2 ones in the SM2\n"
    "                                provider (replaces an earlier demo profile); with\n"
    "                                --if-empty only when there is no certificate and no key\n"
    "                                container yet: a demo profile already there is kept, and\n"
    "                                any other profile is left untouched (exit status 3)\n"
    "  import-chain FILE             a CA-chain document (XML): its roots into the machine's\n"
    "                                root store, its intermediates into the machine's CA store;\n"
    "                                prints the installer's code\n"
    "  check-chain FILE              whether the document's whole chain is in the stores;\n"
    "                                prints the check's code (0x80092004: something missing)\n"
    "\n"
    "--machine works on the local machine's stores instead of the current user's.\n";

// Returns 2 so that main can end with return Usage(...). Help that was asked for goes to standard
// output with status 0 instead.
int Usage(const char* problem)
{
    std::cerr << "zelvane-store: " << problem << "\n\n" << kUsage;
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (AnswerVersion(argc, argv, "zelvane-store")) return 0;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage("no command");
    const std::string command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << kUsage;
        return 0;
    }
    // The flag is taken out wherever it stands after the command: import-cert ROOT --machine a.pem
    // and import-cert --machine ROOT a.pem both leave rest as ROOT, a.pem. Commands that do not
    // take it must test !machine themselves, or it would be ignored silently.
    bool machine = false;
    std::vector<std::string> rest;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--machine") {
            machine = true;
        } else {
            rest.push_back(args[i]);
        }
    }
    using namespace store_tool;
    if (command == "list" && rest.empty() && !machine) return ListCommand(std::cout, std::cerr);
    // Only an empty rest or exactly one --if-empty passes, so a non-empty rest is enough to mean
    // ifEmpty below.
    if (command == "demo" && !machine &&
        (rest.empty() || rest == std::vector<std::string>{"--if-empty"})) {
        return DemoCommand(!rest.empty(), std::cout, std::cerr);
    }
    if (command == "import-cert" && rest.size() == 2) {
        return ImportCertCommand(rest[0], rest[1], machine, std::cout, std::cerr);
    }
    if (command == "register" && rest.size() == 2 && !machine)
        return RegisterCommand(rest[0], rest[1], std::cout, std::cerr);
    if (command == "delete" && rest.size() == 2) {
        return DeleteCommand(rest[0], rest[1], machine, std::cout, std::cerr);
    }
    if ((command == "import-chain" || command == "check-chain") && rest.size() == 1 && !machine)
        return ChainCommand(command == "import-chain", rest[0], std::cout, std::cerr);
    if (command == "import-pfx" && rest.size() == 1 && !machine) {
        // A file that cannot be read fails for that reason, not for a password nobody was asked.
        if (access(rest[0].c_str(), R_OK) != 0) {
            std::cerr << "zelvane-store: cannot read " << rest[0] << ": " << std::strerror(errno)
                      << "\n";
            return 1;
        }
        std::string password;
        // A variable that is set wins over the prompt even when it is empty, since getenv returns
        // null only for an unset one.
        if (const char* fromEnv = std::getenv("ZELVANE_PFX_PASSWORD")) {
            password = fromEnv;
        } else if (!AskHidden("PKCS#12 password: ", password)) {
            std::cerr << "zelvane-store: no terminal to ask for the password; set "
                         "ZELVANE_PFX_PASSWORD\n";
            return 1;
        }
        // The result is held so that the wipe comes between the command and the return.
        // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is
        // about to be released.
        int result = ImportPfxCommand(rest[0], password, std::cout, std::cerr);
        OPENSSL_cleanse(password.data(), password.size());
        return result;
    }
    // Reached by unknown commands as well as by known ones with the wrong operands. The joined
    // string is a temporary that lives until Usage has returned, so its c_str() stays valid during
    // the call.
    return Usage(("bad arguments for " + command).c_str());
}
