// The unlock control's resource ids.
#pragma once

// Registry script: the control and its property page with their ProgIDs.
inline constexpr unsigned IDR_VELM_DRAVON_UNLOCK = 101;
// Strings: the two type names and the page's caption.
inline constexpr unsigned IDS_VELM_DRAVON_UNLOCK = 1;
inline constexpr unsigned IDS_VELM_DRAVON_UNLOCK_PPG = 2;
inline constexpr unsigned IDS_VELM_DRAVON_UNLOCK_PPG_CAPTION = 200;
// The property page's form.
inline constexpr unsigned IDD_PROPPAGE_VELM_DRAVON_UNLOCK = 200;
