// The dialogs' strings, in English (1033) and Chinese (2052).
#include "platform/resources/Resources.h"

namespace {

// Registers the dialogs' texts, one row per id and language. Translations must keep the number,
// types and order of the format arguments: 207 takes year, month and day twice, printing 2024, 1,
// 5 as 2024/01/05.
const RESOURCE_STRING_ENTRY kStrings[] = {
    {0, LANG_ENGLISH_US, u"Ukey password is incorrect. Try again?"},
    {0, LANG_CHINESE_SIMPLIFIED, u"输入的Ukey密码错误，重新输入？"},
    {203, LANG_ENGLISH_US, u"Select a Certificate"},
    {203, LANG_CHINESE_SIMPLIFIED, u"选择证书"},
    {205, LANG_ENGLISH_US, u"Issuer: %ws"},
    {205, LANG_CHINESE_SIMPLIFIED, u"颁发者: %ws"},
    {206, LANG_ENGLISH_US, u"SN: %ws"},
    {206, LANG_CHINESE_SIMPLIFIED, u"序列号: %ws"},
    {207, LANG_ENGLISH_US, u"Valid From: %04d/%02d/%02d to %04d/%02d/%02d"},
    {207, LANG_CHINESE_SIMPLIFIED, u"有效期: %04d/%02d/%02d 至 %04d/%02d/%02d"},
};

// The count follows the table when rows are added.
const ResourceRegistration kRegistration(kStrings, sizeof kStrings / sizeof kStrings[0]);

} // namespace
