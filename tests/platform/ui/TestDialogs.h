#pragma once

inline constexpr unsigned IDD_TEST = 500;
inline constexpr unsigned IDD_TEST_MALFORMED = 501;
inline constexpr unsigned IDD_TEST_PIN = 502;
inline constexpr int IDC_TEST_EDIT = 100;
inline constexpr int IDC_TEST_LIST = 101;
inline constexpr int IDC_TEST_DISABLED = 102;
inline constexpr int IDC_TEST_PIN = 103;
