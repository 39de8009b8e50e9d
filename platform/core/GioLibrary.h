// Inside the layer: the functions of GIO (and of the GLib beneath it) that the shell's parts call,
// from the library loaded when a program first asks, not by every program that links the layer.
// It is loaded on the thread that loads code (CodeLoading.h), once for the process.
#pragma once

#include <cstddef>

// GLib's own records, as far as the layer reads them.
struct GioError {
    unsigned domain;
    int code;
    char* message;
};
struct GioBookmarkFile;
// A GList: here of GAppInfo objects.
struct GioList {
    void* data;
    GioList* next;
    GioList* prev;
};

// Each null when the library, or that function of it, is missing: callers check those they use.
struct GioFunctions {
    // Content types.
    char* (*contentTypeGuess)(const char*, const unsigned char*, size_t, int*) = nullptr;
    int (*contentTypeIsA)(const char*, const char*) = nullptr;
    char* (*contentTypeMime)(const char*) = nullptr;
    char* (*genericIconName)(const char*) = nullptr;
    // The applications of a content type.
    GioList* (*appsForType)(const char*) = nullptr;
    GioList* (*recommendedForType)(const char*) = nullptr;
    void* (*defaultForType)(const char*, int) = nullptr;
    const char* (*appExecutable)(void*) = nullptr;
    const char* (*appName)(void*) = nullptr;
    char* (*findProgram)(const char*) = nullptr;
    // The recently used files' bookmark file.
    GioBookmarkFile* (*bookmarkNew)() = nullptr;
    int (*bookmarkLoad)(GioBookmarkFile*, const char*, GioError**) = nullptr;
    void (*setMimeType)(GioBookmarkFile*, const char*, const char*) = nullptr;
    void (*addApplication)(GioBookmarkFile*, const char*, const char*, const char*) = nullptr;
    int (*bookmarkSave)(GioBookmarkFile*, const char*, GioError**) = nullptr;
    void (*bookmarkFree)(GioBookmarkFile*) = nullptr;
    char* (*filenameToUri)(const char*, const char*, GioError**) = nullptr;
    char* (*shellQuote)(const char*) = nullptr;
    // Memory and objects.
    void (*listFree)(GioList*) = nullptr;
    void (*unref)(void*) = nullptr;
    void (*errorFree)(GioError*) = nullptr;
    void (*free)(void*) = nullptr;
};

const GioFunctions& GioLibrary();
