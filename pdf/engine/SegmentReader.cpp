/*
 * Puts a BIO filter in front of a seekable stage so that a reader sees chosen ranges of it as one
 * continuous stream. NewSegmentReader checks and copies the ranges into a context that hangs on
 * the BIO; the read callback moves through that context, and the destroy callback frees it. The
 * callbacks reach OpenSSL through one shared method table, while the reading position belongs to
 * the single BIO.
 */
#include "pdf/engine/SegmentReader.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

struct SegmentReaderCtx {
    int* ranges; // (start, length) pairs
    int pairCount;
    int current; // index of the pair being served
    int served;  // bytes already served from it
};

int segment_reader_read(BIO* bio, char* out, int requested)
{
    auto* ctx = static_cast<SegmentReaderCtx*>(BIO_get_data(bio));
    BIO* next = BIO_next(bio);
    if (ctx == nullptr || next == nullptr || out == nullptr || requested <= 0) return 0;
    int total = 0;
    // Ranges (0, 10) and (20, 5) with 12 bytes requested: the first pass reads 10 bytes, the
    // second finds nothing left and moves to the next pair, the third seeks to 20 and reads 2. The
    // call returns 12 and served stays at 2 for the next call.
    while (requested > 0 && ctx->current < ctx->pairCount) {
        int start = ctx->ranges[2 * ctx->current];
        int length = ctx->ranges[2 * ctx->current + 1];
        int available = length - ctx->served;
        if (available > requested) available = requested;
        if (available <= 0) {
            ++ctx->current;
            ctx->served = 0;
            continue;
        }
        // The seek happens at the start of a range; later reads go on from where the next stage
        // stands, so nothing else may move that stage in mid-range.
        if (ctx->served == 0 && BIO_seek(next, start) < 0) break;
        int got = BIO_read(next, out, available);
        if (got <= 0) break;
        ctx->served += got;
        out += got;
        total += got;
        requested -= got;
        // A short read ends the call with what was gathered; served lets the next call resume
        // there.
        if (got < available) break;
    }
    return total;
}

long segment_reader_ctrl(BIO* bio, int cmd, long num, void* ptr)
{
    BIO* next = BIO_next(bio);
    return next != nullptr ? BIO_ctrl(next, cmd, num, ptr) : 0;
}

long segment_reader_callback_ctrl(BIO* bio, int cmd, BIO_info_cb* fp)
{
    BIO* next = BIO_next(bio);
    return next != nullptr ? BIO_callback_ctrl(next, cmd, fp) : 0;
}

int segment_reader_create(BIO* bio)
{
    // Zeroed memory means no ranges yet, so the destroy callback can free a reader that was never
    // filled.
    auto* ctx = static_cast<SegmentReaderCtx*>(std::calloc(1, sizeof(SegmentReaderCtx)));
    if (ctx == nullptr) return 0;
    BIO_set_data(bio, ctx);
    BIO_set_init(bio, 1);
    BIO_clear_flags(bio, INT_MAX);
    return 1;
}

int reader_destroy(BIO* bio)
{
    if (bio == nullptr) return 0;
    auto* ctx = static_cast<SegmentReaderCtx*>(BIO_get_data(bio));
    if (ctx != nullptr) {
        std::free(ctx->ranges);
        std::free(ctx);
    }
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    BIO_clear_flags(bio, INT_MAX);
    return 1;
}

} // namespace

const BIO_METHOD* GetSegmentReaderMethod()
{
    // Made once and kept: digests may run on several engines' threads at a time. It goes with
    // the program, or with the module that holds this code when that is unloaded.
    static const std::unique_ptr<BIO_METHOD, decltype(&BIO_meth_free)> method(
        [] {
            int type = BIO_get_new_index();
            BIO_METHOD* m =
                type > 0 ? BIO_meth_new(type | BIO_TYPE_FILTER, "segment reader") : nullptr;
            if (m == nullptr) return m;
            // A table missing a callback is dropped, and the null is kept: later calls do not try
            // again.
            if (BIO_meth_set_read(m, segment_reader_read) != 1 ||
                BIO_meth_set_ctrl(m, segment_reader_ctrl) != 1 ||
                BIO_meth_set_callback_ctrl(m, segment_reader_callback_ctrl) != 1 ||
                BIO_meth_set_create(m, segment_reader_create) != 1 ||
                BIO_meth_set_destroy(m, reader_destroy) != 1) {
                BIO_meth_free(m);
                return static_cast<BIO_METHOD*>(nullptr);
            }
            return m;
        }(),
        BIO_meth_free);
    return method.get();
}

BIO* NewSegmentReader(const int* startLengthPairs, int pairCount)
{
    if (pairCount < 0 || (pairCount > 0 && startLengthPairs == nullptr)) return nullptr;
    for (int i = 0; i < 2 * pairCount; ++i)
        if (startLengthPairs[i] < 0) return nullptr;
    const BIO_METHOD* method = GetSegmentReaderMethod();
    if (method == nullptr) return nullptr;
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return nullptr;
    auto* ctx = static_cast<SegmentReaderCtx*>(BIO_get_data(bio));
    size_t bytes = sizeof(int) * 2 * static_cast<size_t>(pairCount);
    // At least one byte is asked for, so that null means failure even with no pairs.
    ctx->ranges = static_cast<int*>(std::malloc(bytes > 0 ? bytes : 1));
    if (ctx->ranges == nullptr) {
        BIO_free(bio);
        return nullptr;
    }
    if (bytes > 0) std::memcpy(ctx->ranges, startLengthPairs, bytes);
    ctx->pairCount = pairCount;
    return bio;
}
