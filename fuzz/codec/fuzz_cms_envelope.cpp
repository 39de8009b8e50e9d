// The envelope decoders on arbitrary octets: no crash, and the memory and file decoders agree
// on the result and the pieces, the file decoder leaving its stream where it was.
#include "fuzz/codec/FuzzAsn1Support.h"
#include "sdk/codec/CMSEnvelopeOperations.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

using namespace fuzzasn1;

namespace {

struct Pieces {
    BYTE *rid = nullptr, *key = nullptr, *params = nullptr;
    char *keyAlg = nullptr, *contentAlg = nullptr;
    int nRid = 0, nKey = 0, nParams = 0, nKeyAlg = 0, nContentAlg = 0;
    ~Pieces()
    {
        delete[] rid;
        delete[] key;
        delete[] params;
        delete[] keyAlg;
        delete[] contentAlg;
    }
};

bool Same(const void* a, int na, const void* b, int nb)
{
    return na == nb && (na == 0 || std::memcmp(a, b, na) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Pieces m;
    BYTE* pContent = nullptr;
    int nContent = 0;
    const ErrorCode code = Decode_CMSEnvelopeData(
        data, static_cast<int>(size), &m.rid, &m.nRid, &m.key, &m.nKey, &m.keyAlg, &m.nKeyAlg,
        &m.contentAlg, &m.nContentAlg, &m.params, &m.nParams, &pContent, &nContent);
    std::unique_ptr<BYTE[]> content(pContent);
    Check(code == VELM_OK || code == -1 || code == VELM_E_INVALID_CMS_ENVELOPE, "result code");
    if (code == VELM_OK) {
        Check(pContent != nullptr && pContent[nContent] == 0, "content terminated");
        Check(m.keyAlg[m.nKeyAlg] == 0 && m.contentAlg[m.nContentAlg] == 0, "texts terminated");
    } else {
        Check(m.rid == nullptr && pContent == nullptr, "nothing handed out on failure");
    }

    std::vector<uint8_t> copy(data, data + size);
    FILE* fp = size >= 3 ? fmemopen(copy.data(), size, "rb") : nullptr;
    if (fp == nullptr) return 0;
    std::fseek(fp, 1, SEEK_SET);
    Pieces f;
    NodeEx* pNode = nullptr;
    const ErrorCode fileCode =
        Decode_CMSEnvelopeFile(fp, &f.rid, &f.nRid, &f.key, &f.nKey, &f.keyAlg, &f.nKeyAlg,
                               &f.contentAlg, &f.nContentAlg, &f.params, &f.nParams, &pNode);
    std::unique_ptr<NodeEx> node(pNode);
    Check(std::ftell(fp) == 1, "stream position restored");
    Check(fileCode == code, "memory and file decoders disagree");
    if (code == VELM_OK) {
        Check(Same(m.rid, m.nRid, f.rid, f.nRid) && Same(m.key, m.nKey, f.key, f.nKey) &&
                  Same(m.keyAlg, m.nKeyAlg, f.keyAlg, f.nKeyAlg) &&
                  Same(m.contentAlg, m.nContentAlg, f.contentAlg, f.nContentAlg) &&
                  Same(m.params, m.nParams, f.params, f.nParams),
              "pieces differ");
        Check(node != nullptr && node->fpSourceFile == fp, "content node refers to the file");
    }
    std::fclose(fp);
    return 0;
}
