// The unlock control's work, apart from COM: a challenge read from the one key plugged in, the
// check of the issuing service's response, and the user PIN's unblocking. The pending
// challenge is one per process, shared by every control in it.
#pragma once

#include "platform/core/WinTypes.h"

#include <string>

inline constexpr char UNLOCK_LOG_TAG[] = "WEXO_UNLOCK";
inline constexpr char UNLOCK_LOG_PREFIX[] = "c:\\morrelsoft\\WEXO_UNLOCK";
inline constexpr int UNLOCK_LOG_LEVEL = 1;

// The messages UKeyGetChallenge answers instead of a challenge.
inline constexpr char16_t UNLOCK_MSG_NO_DRIVER[] = u"请先安装驱动后重新打开页面";
inline constexpr char16_t UNLOCK_MSG_ONE_KEY[] = u"解锁时请保留一把设备";
inline constexpr char16_t UNLOCK_MSG_OPEN_FAILED[] = u"打开设备失败，请确认驱动是否安装正常";
inline constexpr char16_t UNLOCK_MSG_INFO_FAILED[] = u"获取设备信息失败，请重新插入设备";

inline constexpr LONG UNLOCK_OK = 0;
inline constexpr LONG UNLOCK_FAILED = 1;
inline constexpr LONG UNLOCK_NOT_ONE_KEY = 2;

// What constructing a control does: the log settings and the device library's binding.
void InitUnlockCore();

// The challenge text (Base64 of the key's unlock data and 8 random bytes), or a message.
std::u16string UKeyGetChallenge();
// 0 when the response answers the pending challenge and the user PIN was unblocked; else 1.
// Either way the challenge is spent.
LONG UKeyVerifyUnlock(LPCWSTR szResonse);
// The number of keys plugged in; 0 on failure.
LONG CheckUKeyNum();
// 0 when the administrator PIN setting opens the one key plugged in, 1 when it does not, 2
// when there is not exactly one key, or the device library's code.
LONG CheckUnlock();
