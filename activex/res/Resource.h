// The control's resource ids.
#pragma once

// Registry scripts: the class with its ProgIDs, and the module's AppID.
inline constexpr unsigned IDR_TESSELAGENT = 101;
inline constexpr unsigned IDR_ORVELLA = 102;
// CA chains: the RSA production and the RSA test chain.
inline constexpr unsigned IDR_RSA_OPERATION_CHAIN = 205;
inline constexpr unsigned IDR_RSA_TEST_CHAIN = 206;
