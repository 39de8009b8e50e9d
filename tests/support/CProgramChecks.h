/* What the C test programs share: checks that count their failures, and removing a test's
 * folder with everything in it. Included once, by the program's own source. */
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>

static int g_failures = 0;
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
            ++g_failures;                                                                          \
        }                                                                                          \
    } while (0)

static int RemoveEntry(const char* path, const struct stat* st, int flag, struct FTW* ftw)
{
    (void)st, (void)flag, (void)ftw;
    return remove(path);
}

/* The folder and everything below it, links not followed. */
static void RemoveTree(const char* path)
{
    nftw(path, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}
