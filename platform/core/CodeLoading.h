// Inside the layer: libraries loaded while a display toolkit runs on a thread of its own.
//
// The dynamic loader runs a library's constructors under its own lock. Some of those constructors
// take the toolkit's module lock (the browser's network library does, to look for a clashing
// version of itself), while the toolkit's thread, holding that lock as it makes a widget, asks
// the loader for a symbol: two threads loading code, each waiting for the other's lock. A library
// whose constructors may touch the toolkit is therefore loaded on the toolkit's own thread once
// the toolkit runs (before that, anywhere).
#pragma once

// Runs fn(arg) on the thread that loads code and returns when it has run (at once, on that
// thread itself).
using CodeLoadingThread = void (*)(void (*fn)(void*), void* arg);
// Set by the presenter once its toolkit runs (null again: anywhere).
void SetCodeLoadingThread(CodeLoadingThread run);
// dlopen(path, mode) on the thread that loads code: the handle, or null when it did not load.
void* LoadCodeLibrary(const char* path, int mode);
