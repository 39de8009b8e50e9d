// The control's texts for the seal maker's own codes. It has no entries for PKCS#11 codes in
// general nor for other own codes: those are described by their code line alone.
#include "platform/resources/Resources.h"

namespace {

constexpr LANGID kEnglish = 1033;
constexpr LANGID kChinese = 2052;

const RESOURCE_STRING_ENTRY kStrings[] = {
    {4097, kEnglish, u"There is no available certificate in store."},
    {4097, kChinese, u"证书库中没有可用的证书"},
    {5633, kEnglish, u"More than one USBKey."},
    {5633, kChinese, u"USBKey设备不唯一"},
    {5636, kEnglish, u"The PKCS11 library do not exist."},
    {5636, kChinese, u"PKCS11库文件不存在"},
    {6193, kEnglish, u"Token memory exhausted"},
    {6193, kChinese, u"USBKey可用内存不足"},
    {6304, kEnglish, u"The supplied PIN is incorrect."},
    {6304, kChinese, u"提供的 PIN 不对"},
    {6305, kEnglish, u"PIN is invalid. Probablely connection from USBKey is invalid."},
    {6305, kChinese, u"PIN 无效，可能 USBKey 已经移除"},
    {6306, kEnglish, u"The supplied PIN is incorrect."},
    {6306, kChinese, u"提供的PIN不对"},
    {6308, kEnglish, u"PIN locked."},
    {6308, kChinese, u"USBKey已被锁定"},
    {6368, kEnglish, u"Token not exist"},
    {6368, kChinese, u"USBKey不存在"},
};
const ResourceRegistration kRegistration(kStrings, sizeof kStrings / sizeof kStrings[0]);

} // namespace
