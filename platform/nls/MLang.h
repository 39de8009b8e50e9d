// Code-page detection of MLang's CMultiLanguage object (IMultiLanguage2::DetectInputCodepage)
// as a function, over uchardet. The detector's answers are given as Windows code pages:
// GB18030 936, BIG5 950, SHIFT_JIS 932, EUC-KR 949, WINDOWS-125x 125x, UTF-8 65001, and a few
// more; a text it cannot place gives no result.
#pragma once

#include "platform/core/WinTypes.h"

struct DetectEncodingInfo {
    UINT nLangID;
    UINT nCodePage;
    INT nDocPercent;
    INT nConfidence;
};

inline constexpr DWORD MLDETECTCP_NONE = 0;

// Reads *pcSrcSize bytes; stores at most *pnScores results and their count in *pnScores.
// S_OK with one result; E_FAIL when nothing was recognised; E_INVALIDARG for bad arguments.
HRESULT DetectInputCodepage(DWORD dwFlag, DWORD dwPrefWinCodePage, const CHAR* pSrcStr,
                            INT* pcSrcSize, DetectEncodingInfo* lpEncoding, INT* pnScores);
