/*
 * Feeds MuPDF's stream reader from a file descriptor, one block at a time, with positioned reads
 * that leave the descriptor's own offset alone. The refill, seek and drop callbacks share one heap
 * state hung on the stream. Between calls the stream's pos is the file offset just past the
 * buffered bytes, and the seek arithmetic relies on that.
 */
#include "pdf/engine/DescriptorStream.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct DescriptorState {
    int fd;
    bool ownsFd;
    size_t block;
    bool seeksKeepBlock;
    const BlockWatcher* watcher;
    unsigned char* buffer;
};

int NextBlock(fz_context* ctx, fz_stream* stm, size_t)
{
    auto* state = static_cast<DescriptorState*>(stm->state);
    ssize_t got = 0;
    do {
        // A signal can interrupt the read before a byte arrives, so EINTR just repeats it. A short
        // read is fine, as pos advances by what came.
        got = pread(state->fd, state->buffer, state->block, static_cast<off_t>(stm->pos));
    } while (got < 0 && errno == EINTR);
    if (got < 0) fz_throw(ctx, FZ_ERROR_GENERIC, "read error: %s", std::strerror(errno));
    if (got > 0 && state->watcher != nullptr)
        state->watcher->seen(state->watcher->opaque, stm->pos, state->buffer,
                             static_cast<size_t>(got));
    stm->rp = state->buffer;
    stm->wp = state->buffer + got;
    stm->pos += got;
    if (got == 0) return EOF;
    return *stm->rp++;
}

void SeekBlock(fz_context* ctx, fz_stream* stm, int64_t offset, int whence)
{
    auto* state = static_cast<DescriptorState*>(stm->state);
    if (whence == SEEK_CUR) offset += stm->pos - (stm->wp - stm->rp);
    if (whence == SEEK_END) {
        struct stat st {};
        if (fstat(state->fd, &st) != 0)
            fz_throw(ctx, FZ_ERROR_GENERIC, "cannot seek: %s", std::strerror(errno));
        offset += static_cast<int64_t>(st.st_size);
    }
    if (offset < 0) fz_throw(ctx, FZ_ERROR_GENERIC, "cannot seek before the file's start");
    // Offset of the buffer's first byte: with pos 8192 and 4096 bytes buffered it is 4096, so a
    // seek to 5000 sets rp to buffer + 904.
    int64_t blockStart = stm->pos - (stm->wp - state->buffer);
    if (state->seeksKeepBlock && offset >= blockStart && offset < stm->pos) {
        stm->rp = state->buffer + (offset - blockStart);
        return;
    }
    stm->pos = offset;
    // An empty buffer makes the next read call NextBlock, which starts at the new pos.
    stm->rp = stm->wp = state->buffer;
}

void DropBlocks(fz_context* ctx, void* opaque)
{
    auto* state = static_cast<DescriptorState*>(opaque);
    if (state->ownsFd) close(state->fd);
    fz_free(ctx, state->buffer);
    fz_free(ctx, state);
}

} // namespace

fz_stream* OpenDescriptorStream(fz_context* ctx, int fd, bool ownsFd, size_t block,
                                bool seeksKeepBlock, const BlockWatcher* watcher)
{
    DescriptorState* state = nullptr;
    fz_var(state);
    fz_try(ctx)
    {
        state = fz_malloc_struct(ctx, DescriptorState);
        state->fd = fd;
        state->ownsFd = ownsFd;
        state->block = block > 0 ? block : kRandomAccessBlock;
        state->seeksKeepBlock = seeksKeepBlock;
        state->watcher = watcher;
        state->buffer = static_cast<unsigned char*>(fz_malloc(ctx, state->block));
    }
    fz_catch(ctx)
    {
        // An owned fd belongs to this function from the call on, so a failed allocation has to
        // close it as well.
        if (ownsFd) close(fd);
        if (state != nullptr) fz_free(ctx, state);
        fz_rethrow(ctx);
    }
    // On failure the new stream drops its state itself.
    fz_stream* stm = fz_new_stream(ctx, state, NextBlock, DropBlocks);
    stm->seek = SeekBlock;
    return stm;
}

bool ReadsSameFile(fz_stream* stm, int fd)
{
    // The refill function identifies the stream's kind; the cast of state below depends on this
    // test.
    if (stm == nullptr || stm->next != NextBlock || fd < 0) return false;
    const auto* state = static_cast<const DescriptorState*>(stm->state);
    struct stat ours {
    }, theirs{};
    return fstat(state->fd, &ours) == 0 && fstat(fd, &theirs) == 0 && S_ISREG(ours.st_mode) &&
           ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}
