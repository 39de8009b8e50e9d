/*
 * Feeds one buffer to uchardet in a single pass and turns the charset name it reports into a
 * Windows code page through a fixed table. An empty name and a name with no table row both end in
 * E_FAIL, so a caller can't tell an undecided detector from an unlisted charset.
 */
#include "platform/nls/MLang.h"

#include "platform/core/WinError.h"

#include <cstring>
#include <memory>
#include <strings.h>
#include <uchardet/uchardet.h>

namespace {

struct UchardetDeleter {
    void operator()(uchardet_t ud) const { uchardet_delete(ud); }
};

struct CharsetCodePage {
    const char* charset;
    UINT codePage;
};
const CharsetCodePage kCodePages[] = {
    {"GB18030", 936},       {"BIG5", 950},          {"SHIFT_JIS", 932},     {"EUC-KR", 949},
    {"UHC", 949},           {"EUC-JP", 51932},      {"UTF-8", 65001},       {"ASCII", 20127},
    {"UTF-16LE", 1200},     {"UTF-16BE", 1201},     {"WINDOWS-1250", 1250}, {"WINDOWS-1251", 1251},
    {"WINDOWS-1252", 1252}, {"WINDOWS-1253", 1253}, {"WINDOWS-1254", 1254}, {"WINDOWS-1255", 1255},
    {"WINDOWS-1256", 1256}, {"WINDOWS-1257", 1257}, {"WINDOWS-1258", 1258}, {"ISO-8859-1", 28591},
    {"ISO-8859-2", 28592},  {"ISO-8859-5", 28595},  {"ISO-8859-7", 28597},  {"KOI8-R", 20866},
};

} // namespace

HRESULT DetectInputCodepage(DWORD dwFlag, DWORD /*dwPrefWinCodePage*/, const CHAR* pSrcStr,
                            INT* pcSrcSize, DetectEncodingInfo* lpEncoding, INT* pnScores)
{
    // The capacity in *pnScores has to be checked here, because the result count overwrites it
    // further down.
    if (dwFlag != MLDETECTCP_NONE || pSrcStr == nullptr || pcSrcSize == nullptr ||
        *pcSrcSize <= 0 || lpEncoding == nullptr || pnScores == nullptr || *pnScores <= 0)
        return E_INVALIDARG;
    std::unique_ptr<uchardet, UchardetDeleter> ud(uchardet_new());
    if (ud == nullptr) return E_OUTOFMEMORY;
    if (uchardet_handle_data(ud.get(), pSrcStr, static_cast<size_t>(*pcSrcSize)) != 0)
        return E_FAIL;
    uchardet_data_end(ud.get());
    // The name belongs to the detector, so ud must stay alive until the table search is done.
    const char* charset = uchardet_get_charset(ud.get());
    *pnScores = 0;
    if (charset == nullptr || *charset == 0) return E_FAIL;
    for (const CharsetCodePage& row : kCodePages) {
        if (strcasecmp(row.charset, charset) == 0) {
            // Both 100s are constants, not measurements by uchardet. A report of EUC-JP, for
            // example, stores {0, 51932, 100, 100}.
            lpEncoding[0] = DetectEncodingInfo{0, row.codePage, 100, 100};
            *pnScores = 1;
            return S_OK;
        }
    }
    return E_FAIL;
}
