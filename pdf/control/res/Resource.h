// The control module's resource ids.
#pragma once

// Registry scripts of the four classes.
inline constexpr unsigned IDR_AXPDFVIEWER = 103;
inline constexpr unsigned IDR_PDFSIGNATURE = 104;
inline constexpr unsigned IDR_FINDRESULT = 105;
inline constexpr unsigned IDR_PREVIEWSIGNATURE = 106;
// The control's toolbox bitmap, named by its class key.
inline constexpr unsigned IDB_AXPDFVIEWER = 102;
// CA chains: RSA and SM2 production, RSA and SM2 test.
inline constexpr unsigned IDR_RSA_PRODUCTION_CHAIN = 5000;
inline constexpr unsigned IDR_SM2_PRODUCTION_CHAIN = 5001;
inline constexpr unsigned IDR_RSA_TEST_CHAIN = 5002;
inline constexpr unsigned IDR_SM2_TEST_CHAIN = 5003;
