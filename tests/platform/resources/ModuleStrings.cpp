// A library with resources of its own under ids the test program uses too.
#include "platform/resources/Resources.h"

namespace {

const RESOURCE_STRING_ENTRY kStrings[] = {
    {9001, LANG_ENGLISH_US, u"Hello from the library"},
    {9100, LANG_ENGLISH_US, u"Only in the library"},
};
const unsigned char kPng[] = {0x89, 'L', 'I', 'B'};
const RESOURCE_DATA_ENTRY kData[] = {{u"PNG", 105, 0, kPng, sizeof kPng}};
const ResourceRegistration kRegistration(kStrings, 2, kData, 1);

} // namespace
