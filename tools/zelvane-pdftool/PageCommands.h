#pragma once

#include "pdf/base/EngineTypes.h"

#include <cjson/cJSON.h>
#include <cstdlib>
#include <memory>
#include <string>

// text, elements, at (and save-as): argv as main received it.
bool IsPageCommand(const char* command);
int PageCommand(int argc, char** argv);

struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

struct CFree {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using CPtr = std::unique_ptr<T, CFree>;

// The text as UTF-8 (empty for null).
std::string Utf8(const WCHAR* s);
// Prints the JSON on one line to stdout; 1 when it cannot be written.
int PrintJson(const cJSON* j);

// A user mark as the command line gives it: TYPE,x,y,dx,dy,RRGGBBAA[,PAGE] (page 1 by default).
bool ParseMark(const char* text, PageAnnotation* mark);

// A finite number, the whole text; a whole number within [min, max]; a page number (1 or more).
bool ParseNumber(const char* text, double* value);
bool IsWholeNumber(double v, double min, double max);
bool ParsePage(const char* text, int* pageNo);
