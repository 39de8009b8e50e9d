// An OpenSSL filter stage that serves only chosen byte ranges of the stage behind it: the bytes a
// signature's /ByteRange covers, read straight from the file without loading it whole.
#pragma once

#include <openssl/bio.h>

// The process-wide method table, made once on first use (thread-safe); null when OpenSSL could
// not make it. Never freed by callers.
const BIO_METHOD* GetSegmentReaderMethod();

// A new segment reader over pairCount (start, length) pairs (copied); push it in front of a
// seekable stage with BIO_push. Null on failure, or for a negative start, length or count.
BIO* NewSegmentReader(const int* startLengthPairs, int pairCount);
