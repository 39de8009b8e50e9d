// import-chain and check-chain: a CA-chain document run through the installer's import or the
// chain check, on a thread with COM as an installer program has it.
#include "platform/com/ComApi.h"
#include "sdk/access/CertificateChainCheck.h"
#include "sdk/access/CertificateChainOperate.h"
#include "tools/zelvane-store/StoreCommands.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace store_tool {

// The file goes through unparsed: bImport picks the import or the check, and the result code is
// printed in hex. The exit code is 0 for VELM_OK and 1 for anything else.
int ChainCommand(bool bImport, const std::string& file, std::ostream& out, std::ostream& err)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        err << "zelvane-store: cannot read " << file << "\n";
        return 1;
    }
    std::vector<char> text;
    // One byte more than the limit is asked for, so an overlong file shows itself by filling the
    // spare byte.
    text.resize(MAX_CERT_CHAIN_RESOURCE + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file within the limit ends the read early, which sets the fail and eof bits but not bad,
    // so the byte count decides.
    if (in.bad() || in.gcount() <= 0 || static_cast<DWORD>(in.gcount()) > MAX_CERT_CHAIN_RESOURCE) {
        err << "zelvane-store: " << file << " is empty, unreadable or longer than "
            << MAX_CERT_CHAIN_RESOURCE << " bytes\n";
        return 1;
    }
    text.resize(static_cast<size_t>(in.gcount()));
    const HRESULT hrInit = CoInitialize(nullptr);
    if (FAILED(hrInit)) {
        err << "zelvane-store: COM did not start\n";
        return 1;
    }
    const auto* pbXML = reinterpret_cast<const BYTE*>(text.data());
    const auto cbXML = static_cast<DWORD>(text.size());
    const ErrorCode nResult = bImport ? ImportCertificateChainfromBlobData(pbXML, cbXML)
                                      : CheckCertChainfromBlobData(pbXML, cbXML);
    // Balances the successful CoInitialize above, on the same thread.
    CoUninitialize();
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(nResult));
    out << code << "\n";
    return nResult == VELM_OK ? 0 : 1;
}

} // namespace store_tool
