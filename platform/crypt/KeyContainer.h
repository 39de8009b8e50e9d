// Key containers of the software providers, one file per container under
// $ZELVANE_HOME/keys/<storage>/<user|machine>/, created 0600 and replaced atomically.
//
// File: "ZKC1", u32 byte length of the name and the name (UTF-16LE), u32 key count, then per
// key u32 key spec, u32 ALG_ID, u32 flags, u32 length and the PKCS#8 private key, u32 length
// and the certificate (KP_CERTIFICATE, may be empty); integers little-endian.
#pragma once

#include "platform/crypt/CryptInternal.h"

#include <functional>

namespace crypt_detail {

struct ContainerKey {
    DWORD keySpec = 0;
    ALG_ID algId = 0;
    DWORD flags = 0; // CRYPT_EXPORTABLE
    SecretBytes privateKey;
    std::vector<BYTE> certificate;
};

struct Container {
    std::u16string name;
    std::vector<ContainerKey> keys;
    ContainerKey* Find(DWORD keySpec);
};

// Results are HRESULTs in a DWORD (NTE_BAD_KEYSET, NTE_EXISTS, ...) or Win32 errors.
class ContainerFolder {
public:
    ContainerFolder(const char* storage, bool machine);
    DWORD Load(const std::u16string& name, Container& container) const;
    DWORD Create(const std::u16string& name) const;
    DWORD Delete(const std::u16string& name) const;
    // Reads, changes and writes back one container under the folder's lock.
    DWORD Update(const std::u16string& name, const std::function<DWORD(Container&)>& change) const;
    // Names of the containers, in the folders' order of their files.
    DWORD List(std::vector<std::u16string>& names) const;

private:
    std::string Path(const std::u16string& name) const;
    DWORD Write(const Container& container) const;
    std::string m_folder;
};

} // namespace crypt_detail
