// Owners of MuPDF objects and the one way this code enters MuPDF's error handling.
//
// fz_try is setjmp/longjmp: a MuPDF error jumps over every frame between the failing call and
// the guard without running destructors. So the owners below are made outside a guarded body,
// the body (FzGuard's callable) holds only raw pointers and plain values, and no C++ exception
// leaves a callback that MuPDF calls (locks, warnings, font loading).
#pragma once

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

// The store limit of each engine's context.
inline constexpr size_t kFitzStoreLimit = 256u << 20;

// The lock every MuPDF lock number maps to. Re-entrant: the engine's own uses nest with MuPDF's.
// MuPDF takes it for every allocation and every store access, nearly always on the thread that
// already holds it around the call, so taking it again there is a compare and a count rather
// than another trip through the mutex.
class LibraryLock {
public:
    void lock()
    {
        // Only this thread stores its own token, so a match cannot be a stale value.
        if (m_owner.load(std::memory_order_relaxed) == ThreadToken()) {
            ++m_depth;
            return;
        }
        LockMutex();
    }
    bool try_lock()
    {
        if (m_owner.load(std::memory_order_relaxed) == ThreadToken()) {
            ++m_depth;
            return true;
        }
        if (!m_mutex.try_lock()) return false;
        Own();
        return true;
    }
    void unlock()
    {
        if (--m_depth > 0) return;
        UnlockMutex();
    }

    // Whether the running thread holds the lock and no caller further out does: nobody is in
    // the middle of reading the document.
    bool HeldOnceHere() const
    {
        return m_owner.load(std::memory_order_relaxed) == ThreadToken() && m_depth == 1;
    }

private:
    // What tells the running thread from every other live one, read in one instruction: the
    // address of its own thread control block (never null). Asking the thread library for its
    // id is a call into another library, and MuPDF asks for the lock thousands of times a page.
    static std::uintptr_t ThreadToken()
    {
        return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
    }
    void Own()
    {
        m_owner.store(ThreadToken(), std::memory_order_relaxed);
        m_depth = 1;
    }
    // The trips through the mutex stay out of line, so that the nested case, which MuPDF's
    // requests nearly always are, compiles to a compare and an add with no frame of its own.
    [[gnu::noinline]] void LockMutex()
    {
        m_mutex.lock();
        Own();
    }
    [[gnu::noinline]] void UnlockMutex()
    {
        m_owner.store(0, std::memory_order_relaxed);
        m_mutex.unlock();
    }

    std::mutex m_mutex;
    std::atomic<std::uintptr_t> m_owner{0};
    unsigned m_depth = 0; // touched by the owner only
};

struct FzContextDeleter {
    void operator()(fz_context* ctx) const { fz_drop_context(ctx); }
};
using FzContextPtr = std::unique_ptr<fz_context, FzContextDeleter>;

// A MuPDF object owner bound to the context it was made in.
template <typename T, void (*Drop)(fz_context*, T*)> class FzOwner {
public:
    FzOwner() = default;
    FzOwner(fz_context* ctx, T* p) : m_ctx(ctx), m_p(p) {}
    ~FzOwner() { Reset(); }
    FzOwner(const FzOwner&) = delete;
    FzOwner& operator=(const FzOwner&) = delete;
    FzOwner(FzOwner&& o) noexcept : m_ctx(o.m_ctx), m_p(o.m_p) { o.m_p = nullptr; }
    FzOwner& operator=(FzOwner&& o) noexcept
    {
        if (this != &o) {
            Reset();
            m_ctx = o.m_ctx;
            m_p = o.m_p;
            o.m_p = nullptr;
        }
        return *this;
    }
    void Reset(fz_context* ctx = nullptr, T* p = nullptr)
    {
        if (m_p != nullptr) Drop(m_ctx, m_p);
        if (ctx != nullptr) m_ctx = ctx;
        m_p = p;
    }
    T* Get() const { return m_p; }
    T* Release()
    {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }
    explicit operator bool() const { return m_p != nullptr; }

private:
    fz_context* m_ctx = nullptr;
    T* m_p = nullptr;
};

using FzStream = FzOwner<fz_stream, fz_drop_stream>;
using FzBuffer = FzOwner<fz_buffer, fz_drop_buffer>;
using PdfDocument = FzOwner<pdf_document, pdf_drop_document>;
using PdfObj = FzOwner<pdf_obj, pdf_drop_obj>;
using FzPixmap = FzOwner<fz_pixmap, fz_drop_pixmap>;

// A context whose three MuPDF locks are the given lock, whose warnings and errors go to the
// viewer's trace, whose font context finds system fonts through fontconfig and whose large
// blocks get huge pages (LargeBlocks.h). Null on failure.
FzContextPtr NewFitzContext(LibraryLock* lock);

// Keeps the stubs through which MuPDF reaches its decoders' and script libraries on first use
// (EngineImports.cpp) in the program; NewFitzContext calls it.
void LinkEngineImports();

// Runs body under a MuPDF error guard: true when it returned, false when MuPDF raised an error
// (traced as warning text, when given). The body must own nothing with a destructor.
template <typename F> bool FzGuard(fz_context* ctx, F&& body, const char* warning = nullptr)
{
    volatile bool ok = true;
    fz_try(ctx)
    {
        body();
    }
    fz_catch(ctx)
    {
        ok = false;
        if (warning != nullptr) fz_warn(ctx, "%s", warning);
    }
    return ok;
}

// MD5 of a whole stream, read in blocks from its start; zeros when it cannot be read.
void StreamFingerprint(fz_context* ctx, fz_stream* stm, unsigned char digest[16]);
