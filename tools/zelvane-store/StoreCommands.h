// The commands of zelvane-store: the user's certificate stores and key containers under
// $ZELVANE_HOME, as the toolkit sees them. Each returns a process exit code and writes its
// report to out, its errors to err.
#pragma once

#include <ostream>
#include <string>

namespace store_tool {

int ListCommand(std::ostream& out, std::ostream& err);
// The password is wiped by the command.
int ImportPfxCommand(const std::string& file, std::string& password, std::ostream& out,
                     std::ostream& err);
// The certificates a provider's key container holds with its keys, put into MY with the
// container as their key's place.
int RegisterCommand(const std::string& provider, const std::string& container, std::ostream& out,
                    std::ostream& err);
int ImportCertCommand(const std::string& store, const std::string& file, bool machine,
                      std::ostream& out, std::ostream& err);
int DeleteCommand(const std::string& store, const std::string& thumbprint, bool machine,
                  std::ostream& out, std::ostream& err);
// Creates the demo profile (replacing an earlier one). With ifEmpty only where the profile holds
// no certificate and no key container yet: an existing demo profile is kept (0), and a profile
// with anything else in it is left untouched (kProfileNotEmpty).
int DemoCommand(bool ifEmpty, std::ostream& out, std::ostream& err);
inline constexpr int kProfileNotEmpty = 3;
// A CA-chain document imported as the plug-in's installer does (bImport), or checked as the
// enrollment plug-in checks it; prints the code, exit status 0 only for 0.
int ChainCommand(bool bImport, const std::string& file, std::ostream& out, std::ostream& err);

} // namespace store_tool
