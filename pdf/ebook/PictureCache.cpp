#include "pdf/ebook/PictureCache.h"

#include "pdf/engine/FzImgReader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace ebook {

namespace {

// Pixels kept at most (32-bit pixels): a few pages' pictures at a large window's size.
constexpr size_t kKeptBytes = size_t{160} << 20;
// Pictures remembered at most, decoded or not (those that failed cost only their entry).
constexpr size_t kKeptEntries = 512;
// The bytes of each end a fingerprint covers.
constexpr size_t kFingerprintEnds = 4096;

uint64_t Fingerprint(const char* data, size_t len)
{
    uint64_t h = 1469598103934665603ull ^ len;
    auto mix = [&h](const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
    };
    const size_t head = std::min(len, kFingerprintEnds);
    mix(data, head);
    const size_t tail = std::min(len - head, kFingerprintEnds);
    mix(data + len - tail, tail);
    return h;
}

struct Key {
    const char* data;
    size_t len;
    uint64_t fingerprint;
    bool SamePicture(const Key& o) const
    {
        return data == o.data && len == o.len && fingerprint == o.fingerprint;
    }
};

enum class State { Queued, Decoding, Ready, Failed };

struct Entry {
    Key key{};
    SizeI size;
    State state = State::Queued;
    std::shared_ptr<Gdiplus::Bitmap> bitmap;
    std::vector<char> bytes; // a copy of the picture's bytes while it waits to be decoded
    uint64_t lastUse = 0;
};

bool SameSize(SizeI a, SizeI b)
{
    return a.dx == b.dx && a.dy == b.dy;
}

size_t BitmapBytes(SizeI size)
{
    return static_cast<size_t>(size.dx) * static_cast<size_t>(size.dy) * 4;
}

class Cache {
public:
    ~Cache()
    {
        std::thread worker;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            // Nothing more is decoded, and nobody is told: the worker ends after the picture it
            // holds, while what the callback would reach may already be gone.
            m_ready = nullptr;
            for (Entry& e : m_entries)
                if (e.state == State::Queued) e.state = State::Failed;
            worker = std::move(m_thread);
        }
        if (worker.joinable()) worker.join();
    }

    PagePicture Get(const char* data, size_t len, SizeI size)
    {
        const Key key{data, len, Fingerprint(data, len)};
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool ahead = m_ready != nullptr && std::this_thread::get_id() == m_readyThread;
        Entry* e = Find(key, size);
        if (e != nullptr) {
            e->lastUse = ++m_clock;
            if (e->state == State::Ready) return {e->bitmap, false};
            if (e->state == State::Failed) return {};
        }
        if (!ahead) {
            // Decoded here and now; one already on its way on the decoding thread is decoded
            // again rather than waited for.
            lock.unlock();
            std::shared_ptr<Gdiplus::Bitmap> bmp(BitmapFromImageDataAtSize(data, len, size));
            lock.lock();
            Store(key, size, bmp);
            return {bmp, false};
        }
        if (e == nullptr) {
            // Another size of the same picture that waits is not wanted any more.
            std::erase_if(m_entries, [&](const Entry& o) {
                return o.state == State::Queued && o.key.SamePicture(key);
            });
            Entry added;
            added.key = key;
            added.size = size;
            added.bytes.assign(data, data + len);
            added.lastUse = ++m_clock;
            m_entries.push_back(std::move(added));
            Trim();
            StartWorker();
        }
        return {StandIn(key), true};
    }

    void SetReady(void (*ready)())
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_ready = ready;
        m_readyThread = std::this_thread::get_id();
    }

    void Forget()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.clear();
        m_keptBytes = 0;
    }

private:
    Entry* Find(const Key& key, SizeI size)
    {
        for (Entry& e : m_entries)
            if (e.key.SamePicture(key) && SameSize(e.size, size)) return &e;
        return nullptr;
    }

    // The most recently drawn decoded size of the picture, to stretch while the asked one waits.
    std::shared_ptr<Gdiplus::Bitmap> StandIn(const Key& key)
    {
        const Entry* best = nullptr;
        for (const Entry& e : m_entries)
            if (e.state == State::Ready && e.bitmap && e.key.SamePicture(key) &&
                (best == nullptr || e.lastUse > best->lastUse))
                best = &e;
        return best != nullptr ? best->bitmap : nullptr;
    }

    // Under the lock: the result of a decode, for an entry that may have gone meanwhile.
    void Store(const Key& key, SizeI size, const std::shared_ptr<Gdiplus::Bitmap>& bmp)
    {
        Entry* e = Find(key, size);
        if (e == nullptr) {
            m_entries.emplace_back();
            e = &m_entries.back();
            e->key = key;
            e->size = size;
        }
        if (e->state == State::Ready) m_keptBytes -= BitmapBytes(e->size);
        e->state = bmp ? State::Ready : State::Failed;
        e->bitmap = bmp;
        e->bytes = {};
        e->lastUse = ++m_clock;
        if (bmp) m_keptBytes += BitmapBytes(size);
        Trim();
    }

    // Under the lock: the least recently drawn pictures go until the bounds hold; the one just
    // drawn or stored stays, whatever its size.
    void Trim()
    {
        while (m_keptBytes > kKeptBytes || m_entries.size() > kKeptEntries) {
            auto oldest = m_entries.end();
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
                if (it->state != State::Decoding && it->lastUse != m_clock &&
                    (oldest == m_entries.end() || it->lastUse < oldest->lastUse))
                    oldest = it;
            if (oldest == m_entries.end()) return;
            if (oldest->state == State::Ready) m_keptBytes -= BitmapBytes(oldest->size);
            m_entries.erase(oldest);
        }
    }

    // Under the lock. The worker runs while pictures wait and ends when none is left, so no
    // thread outlives the books that asked for it (nor the module that holds this code).
    void StartWorker()
    {
        if (m_worker) return;
        // One that has just ended has nothing left to do but return.
        if (m_thread.joinable()) m_thread.join();
        m_worker = true;
        m_thread = std::thread([this] { Work(); });
    }

    void Work()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (std::none_of(m_entries.begin(), m_entries.end(),
                             [](const Entry& e) { return e.state == State::Queued; })) {
                m_worker = false;
                return;
            }
            // The picture asked for last first: it is the one on the page shown now.
            Entry* next = nullptr;
            for (Entry& e : m_entries)
                if (e.state == State::Queued && (next == nullptr || e.lastUse > next->lastUse))
                    next = &e;
            next->state = State::Decoding;
            const Key key = next->key;
            const SizeI size = next->size;
            const std::vector<char> bytes = std::move(next->bytes);
            next->bytes = {};
            lock.unlock();
            std::shared_ptr<Gdiplus::Bitmap> bmp(
                BitmapFromImageDataAtSize(bytes.data(), bytes.size(), size));
            lock.lock();
            // Forgotten meanwhile: the result is not kept.
            if (Find(key, size) != nullptr) Store(key, size, bmp);
            void (*ready)() = m_ready;
            lock.unlock();
            if (ready != nullptr) ready();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::thread m_thread;
    // A deque would keep addresses; entries are found again by key after every unlock instead.
    std::vector<Entry> m_entries;
    size_t m_keptBytes = 0;
    uint64_t m_clock = 0;
    bool m_worker = false;
    void (*m_ready)() = nullptr;
    std::thread::id m_readyThread;
};

Cache& Pictures()
{
    // Destroyed with the module (a control's may be unloaded): it waits for a decode under way.
    static Cache s_cache;
    return s_cache;
}

} // namespace

PagePicture GetPagePicture(const char* data, size_t len, SizeI size)
{
    if (data == nullptr || len == 0 || size.dx <= 0 || size.dy <= 0) return {};
    return Pictures().Get(data, len, size);
}

void SetPictureReadyCallback(void (*ready)())
{
    Pictures().SetReady(ready);
}

void ForgetPagePictures()
{
    Pictures().Forget();
}

} // namespace ebook
