// The serial-number control's work, apart from COM: the serial of the one key plugged in.
#pragma once

#include <string>

inline constexpr char NUMIS_LOG_TAG[] = "VELM_IINT";
inline constexpr char NUMIS_LOG_PREFIX[] = "C:\\morrelsoft\\MORREL_InitUsbKey";
inline constexpr int NUMIS_LOG_LEVEL = 2;

// The message boxes GetUNumis shows before it answers with nothing.
inline constexpr char16_t NUMIS_MSG_NO_KEY[] = u"请插入UKEY";
inline constexpr char16_t NUMIS_MSG_ONE_KEY[] = u"获取序列号时请保留一把UKEY";
inline constexpr char16_t NUMIS_MSG_CAPTION[] = u"错误";

// What constructing a control does: the device library's binding, then the log settings (so
// what the binding logs goes by the log writer's first settings).
void InitNumisCore();

// The serial of the one key plugged in (at most 32 bytes of ANSI text), or an empty text after
// a failure; no key and more than one key are told to the user in a message box first.
std::u16string GetUNumis();
