// The serial-number control's resource ids.
#pragma once

// Registry script: the control and its property page with their ProgIDs.
inline constexpr unsigned IDR_NUMIS = 101;
// Strings: the two type names and the page's caption.
inline constexpr unsigned IDS_NUMIS = 1;
inline constexpr unsigned IDS_NUMIS_PPG = 2;
inline constexpr unsigned IDS_NUMIS_PPG_CAPTION = 200;
// The About box and the property page's form.
inline constexpr unsigned IDD_ABOUTBOX_NUMIS = 1;
inline constexpr unsigned IDD_PROPPAGE_NUMIS = 200;
