#pragma once

inline constexpr unsigned IDD_TEST = 500;
inline constexpr unsigned IDD_TEST_MALFORMED = 501;
inline constexpr unsigned IDD_TEST_PIN = 502;
inline constexpr int IDC_TEST_EDIT = 100;
inline constexpr int IDC_TEST_LIST = 101;
inline constexpr int IDC_TEST_DISABLED = 102;
inline constexpr int IDC_TEST_PIN = 103;
// Two groups of radio buttons (ids 110-112 automatic, 113-114 plain) and an icon control 115.
inline constexpr unsigned IDD_TEST_RADIO = 503;
inline constexpr int IDC_TEST_RADIO_FIRST = 110;
inline constexpr int IDC_TEST_RADIO_PLAIN = 113;
inline constexpr int IDC_TEST_ICON = 115;
// An icon group of a red 16 x 16 and a blue 48 x 48 image.
inline constexpr unsigned IDI_TEST_TWO_SIZES = 504;
