/*
 * Turns the characters that MuPDF lays out for a page into one flat string and finds web and mail
 * addresses in such a string. A page is first run through a structured text device; the resulting
 * blocks, lines and characters are then written out with white space folded and, on request, one
 * box per code unit. Link detection depends on that pairing, since a position in the text is also
 * the index of its box. An address is carried over a line break only where the separator put a
 * '\n' there. MuPDF objects are created and dropped here under libraryLock.
 */
#include "pdf/engine/PdfEngineText.h"

#include "pdf/base/StrUtil.h"
#include "pdf/engine/PdfEngine.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace {

constexpr char32_t kFirstSupplementary = 0x10000;
constexpr char32_t kLastCodePoint = 0x10FFFF;

// Takes a whole code point and accepts only the space and codes 9 to 13, so a no-break space
// (0xA0) is kept as an ordinary character by the folding in TextPageToString.
bool IsTextWs(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsAlnum(WCHAR c)
{
    return str::IsAlnum(c);
}

// Characters of an address's local part besides letters and digits.
bool IsEmailChar(WCHAR c)
{
    static const char16_t kExtra[] = u".!#$%&'*+=?^_`{|}~-";
    if (IsAlnum(c)) return true;
    for (const char16_t* p = kExtra; *p != 0; ++p)
        if (*p == c) return true;
    return false;
}

bool IsDomainChar(WCHAR c)
{
    return IsAlnum(c) || c == u'-';
}

// Code units a character of the text page takes.
size_t Units(int c)
{
    return c >= static_cast<int>(kFirstSupplementary) && c <= static_cast<int>(kLastCodePoint) ? 2
                                                                                               : 1;
}

const WCHAR* UrlEndInText(const WCHAR* url, WCHAR prev)
{
    const WCHAR* end = url;
    while (*end != 0 && !str::IsWs(*end))
        ++end;
    if (end > url && (end[-1] == u'!' || end[-1] == u',' || end[-1] == u'.' || end[-1] == u'?'))
        --end;
    if (end > url && end[-1] == u')') {
        bool opened = false;
        for (const WCHAR* p = url; p < end - 1 && !opened; ++p)
            opened = *p == u'(';
        if (!opened) --end;
    }
    if (prev == u'"' || prev == u'\'')
        for (const WCHAR* p = url; p < end; ++p)
            if (*p == prev) return p;
    return end;
}

// The end of an address whose local part starts at start; null when there is none.
const WCHAR* EmailEndInText(const WCHAR* start)
{
    const WCHAR* p = start;
    while (IsEmailChar(*p))
        ++p;
    if (p == start || *p != u'@') return nullptr;
    const WCHAR* label = ++p;
    while (IsDomainChar(*p))
        ++p;
    if (p == label) return nullptr;
    const WCHAR* end = nullptr;
    while (*p == u'.' && IsDomainChar(p[1])) {
        ++p;
        while (IsDomainChar(*p))
            ++p;
        end = p;
    }
    return end;
}

// Walks back from the '@' at at, never past the beginning of text, and gives null when no usable
// character precedes it. A ':' stops the walk, so a "mailto:" prefix does not become part of the
// address.
const WCHAR* EmailLocalPartStart(const WCHAR* text, const WCHAR* at)
{
    const WCHAR* start = at;
    while (start > text && IsEmailChar(start[-1]))
        --start;
    return start < at ? start : nullptr;
}

// end must be what UrlEndInText returned. If a closing dot was trimmed, end points at that dot and
// not at the line break, so the address is not continued.
bool UrlContinuesOnNextLine(const WCHAR* text, const WCHAR* end, const RectI* coords)
{
    if (end <= text || *end != u'\n' || end[1] == 0) return false;
    // A break right after a letter or digit counts as the end of the address; only one after a
    // sign such as '/' or '-' can lead on to the next line.
    if (IsAlnum(end[-1]) || str::IsWs(end[1])) return false;
    const RectI& p = coords[end - 1 - text];
    const RectI& n = coords[end + 1 - text];
    // Same font size, the next line right below and starting left of where this one ends.
    if (!(p.y < n.y + n.dy)) return false;
    // With a last character at y 100 and height 10, the next line's top may lie at 113.5 at most,
    // and its first character must be 8.5 to 12 high.
    if (!(n.y <= p.y + p.dy + 0.35 * p.dy)) return false;
    if (!(n.x < p.x + p.dx)) return false;
    if (!(0.85 * p.dy <= n.dy && n.dy <= 1.2 * p.dy)) return false;
    // A line that begins with "http" holds an address of its own, which DetectTextLinks picks up
    // separately.
    return !str::StartsWith(end + 1, u"http");
}

bool HasSize(const RectI& r)
{
    return r.dx > 0 || r.dy > 0;
}

fz_rect ToFzRect(const RectI& r)
{
    return fz_make_rect(static_cast<float>(r.x), static_cast<float>(r.y),
                        static_cast<float>(r.x + r.dx), static_cast<float>(r.y + r.dy));
}

// The rectangle of a piece of text from its first and last characters.
fz_rect PieceRect(const WCHAR* text, const WCHAR* start, const WCHAR* end, const RectI* coords)
{
    const RectI& first = coords[start - text];
    // An empty piece has no last character, so its start stands in and end - 1 is not read before
    // the piece.
    const RectI& last = coords[(end > start ? end - 1 : start) - text];
    if (!HasSize(first)) return ToFzRect(last);
    if (HasSize(last)) return fz_union_rect(ToFzRect(first), ToFzRect(last));
    return ToFzRect(first);
}

// Continues the list's last address over the following lines; returns the end of its last piece.
const WCHAR* ExtendUrlOverLines(const WCHAR* text, const WCHAR* urlStart, const WCHAR* next,
                                const RectI* coords, TextLinkList* list)
{
    // The character before the first piece is used for every following piece too, so an address
    // opened by a quote still ends at the matching quote several lines further down.
    const WCHAR prev = urlStart > text ? urlStart[-1] : u' ';
    std::u16string full = list->urls.back();
    size_t pieces = 0;
    const WCHAR* end = next;
    for (const WCHAR* piece = next;; piece = end + 1) {
        end = UrlEndInText(piece, prev);
        full.append(piece, end);
        list->rects.push_back(PieceRect(text, piece, end, coords));
        ++pieces;
        if (!UrlContinuesOnNextLine(text, end, coords)) break;
    }
    list->urls.back() = full;
    list->urls.insert(list->urls.end(), pieces, full);
    return end;
}

} // namespace

RectI GlyphBox(const fz_quad& q)
{
    // MuPDF's own bounds, so that even a NaN corner gives what it gives.
    const fz_rect box = fz_rect_from_quad(q);
    const double x0 = box.x0, y0 = box.y0, x1 = box.x1, y1 = box.y1;
    constexpr double kNudge = 1.0 / (1 << 23);
    constexpr double kFast = 1 << 28;
    const double left = x0 + kNudge, top = y0 + kNudge;
    const double right = x0 + (x1 - x0) - kNudge, bottom = y0 + (y1 - y0) - kNudge;
    // Each comparison is false for a NaN.
    const auto inRange = [](double v) { return v > -kFast && v < kFast; };
    // Converting a NaN or a value beyond the range of int is undefined, so such boxes go through
    // RectD instead. The bound of 2^28 also keeps the differences below from overflowing.
    if (!(inRange(left) && inRange(top) && inRange(right) && inRange(bottom)))
        return RectD::FromXY(x0, y0, x1, y1).Round();
    // The cast cuts towards zero, which is already the floor for positive values; -2.5 becomes -2
    // and needs the step down to -3. ceilInt mirrors this for positive fractions.
    const auto floorInt = [](double v) {
        const int i = static_cast<int>(v);
        return v < i ? i - 1 : i;
    };
    const auto ceilInt = [](double v) {
        const int i = static_cast<int>(v);
        return v > i ? i + 1 : i;
    };
    const int l = floorInt(left), t = floorInt(top), r = ceilInt(right), b = ceilInt(bottom);
    return RectI{std::min(l, r), std::min(t, b), std::abs(r - l), std::abs(b - t)};
}

// Works in two passes: the first counts the most code units the text can take, the second writes
// them. Any change to what is written must keep within that count. Both buffers come from calloc
// and pass to the caller; on failure the result is null and *coordsOut is left untouched.
WCHAR* TextPageToString(fz_stext_page* textPage, const WCHAR* lineSep, RectI** coordsOut)
{
    const size_t sepLen = lineSep != nullptr ? str::Len(lineSep) : 0;
    size_t size = 0;
    for (fz_stext_block* block = textPage->first_block; block != nullptr; block = block->next) {
        if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
        for (fz_stext_line* line = block->u.t.first_line; line != nullptr; line = line->next) {
            for (fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next)
                size += Units(ch->c);
            size += sepLen;
        }
    }
    // The extra zeroed unit is the terminator, and zeroed boxes give separators an empty rectangle
    // without writing one.
    auto* text = static_cast<WCHAR*>(calloc(size + 1, sizeof(WCHAR)));
    RectI* coords = nullptr;
    if (coordsOut != nullptr) coords = static_cast<RectI*>(calloc(size + 1, sizeof(RectI)));
    if (text == nullptr || (coordsOut != nullptr && coords == nullptr)) {
        free(text);
        free(coords);
        return nullptr;
    }
    size_t len = 0;
    // The boxes only when they are asked for (the search reads text alone).
    const auto boxOf = [&](const fz_stext_char* ch) {
        return coords != nullptr ? GlyphBox(ch->quad) : RectI{};
    };
    auto put = [&](WCHAR c, const RectI& box) {
        text[len] = c;
        if (coords != nullptr) coords[len] = box;
        ++len;
    };
    for (fz_stext_block* block = textPage->first_block; block != nullptr; block = block->next) {
        if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
        for (fz_stext_line* line = block->u.t.first_line; line != nullptr; line = line->next) {
            const size_t lineStart = len;
            for (fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) {
                const int c = ch->c;
                if (Units(c) == 2) {
                    // Both halves of a pair stand for the same glyph.
                    const RectI box = boxOf(ch);
                    // U+1F600 leaves 0xF600 here, which splits into 0xD83D and 0xDE00.
                    const auto v = static_cast<char32_t>(c) - kFirstSupplementary;
                    put(static_cast<WCHAR>(0xD800 + (v >> 10)), box);
                    put(static_cast<WCHAR>(0xDC00 + (v & 0x3FF)), box);
                } else if (c > ' ') {
                    put(static_cast<WCHAR>(c), boxOf(ch));
                } else if (IsTextWs(c)) {
                    // A run of white space becomes one space, and none is written at the beginning
                    // of the text or after a separator that itself ends in white space.
                    if (len > 0 && !IsTextWs(text[len - 1])) put(u' ', boxOf(ch));
                } else {
                    // Remaining control characters become a visible mark; a zero written as it is
                    // would end the string early.
                    put(u'?', boxOf(ch));
                }
            }
            // Lines before the first written character add no separator, so the text does not
            // begin with one. Later empty lines still add theirs.
            if (sepLen == 0 || len == 0) continue;
            // Comparing with lineStart makes sure that only a space of this line is removed, not
            // the end of an earlier separator. The box must be cleared as well, because the
            // separator loop writes text only.
            if (len > lineStart && text[len - 1] == u' ') {
                --len;
                text[len] = 0;
                if (coords != nullptr) coords[len] = RectI{};
            }
            for (size_t i = 0; i < sepLen; ++i)
                text[len++] = lineSep[i];
        }
    }
    if (coordsOut != nullptr) *coordsOut = coords;
    return text;
}

// Needs a zero-terminated text and a box for each of its code units; coords is read without a null
// check. Entry i of urls belongs to entry i of rects.
TextLinkList DetectTextLinks(const WCHAR* text, const RectI* coords)
{
    TextLinkList list;
    const WCHAR* s = text;
    while (*s != 0) {
        const WCHAR prev = s > text ? s[-1] : u' ';
        const WCHAR* start = s;
        const WCHAR* end = nullptr;
        bool multiline = false;
        std::u16string url;
        if (*s == u'@') {
            // A bare mail address is noticed only at its '@', so the start is searched backwards
            // and the whole address is then read forwards from there.
            start = EmailLocalPartStart(text, s);
            end = start != nullptr ? EmailEndInText(start) : nullptr;
            if (end != nullptr) url = u"mailto:" + std::u16string(start, end);
        } else if ((*s != u'h' && *s != u'w' && *s != u'm') || prev == u'/' || IsAlnum(prev)) {
            // Addresses start at a word's beginning only, with one of the three beginnings
            // below: the character before is weighed only then, as a letter other than ASCII
            // takes the Unicode tables to weigh.
        } else if (str::Parse(s, u"http%?s://") != nullptr) {
            end = UrlEndInText(s, prev);
            multiline = UrlContinuesOnNextLine(text, end, coords);
            url.assign(s, end);
        } else if (str::StartsWith(s, u"www.")) {
            end = UrlEndInText(s, prev);
            multiline = UrlContinuesOnNextLine(text, end, coords);
            bool dotted = false;
            for (const WCHAR* p = s + 5; p < end && !dotted; ++p)
                dotted = *p == u'.';
            if (end - s <= 4 || (!multiline && !dotted))
                end = nullptr;
            else
                url = u"http://" + std::u16string(s, end);
        } else if (str::StartsWith(s, u"mailto:")) {
            end = EmailEndInText(s + 7);
            if (end != nullptr) url.assign(s, end);
        }
        if (end == nullptr) {
            ++s;
            continue;
        }
        list.urls.push_back(url);
        list.rects.push_back(PieceRect(text, start, end, coords));
        if (multiline) end = ExtendUrlOverLines(text, start, end + 1, coords, &list);
        // Resuming at the end keeps the '@' inside a "mailto:" link from being reported a second
        // time.
        s = end > s ? end : s + 1;
    }
    return list;
}

WCHAR* PdfEngineImpl::ExtractTextFromPage(pdf_page* page, const WCHAR* lineSep, RectI** coordsOut,
                                          RenderUsage usage, bool useCache)
{
    if (page == nullptr) return nullptr;
    // Declared outside the guarded block so that whatever was created before a MuPDF error can
    // still be dropped.
    fz_context* ctx = nullptr;
    fz_stext_page* textPage = nullptr;
    fz_device* dev = nullptr;
    {
        std::lock_guard<LibraryLock> lock(libraryLock);
        ctx = Ctx();
        if (ctx == nullptr) return nullptr;
        const bool made = FzGuard(ctx, [&] {
            // Kept white space lets tabs and control characters reach the folding rules as
            // they are.
            fz_stext_options options{};
            options.flags = FZ_STEXT_PRESERVE_WHITESPACE;
            textPage = fz_new_stext_page(ctx, pdf_bound_page(ctx, page));
            // Without MuPDF's no-cache hint, which marks every object of the document before
            // the run and drops what the run parsed after it: the next page of a search, whose
            // objects share the same object streams, would parse them all again.
            dev = fz_new_stext_device(ctx, textPage, &options);
        });
        if (!made) {
            fz_drop_device(ctx, dev);
            fz_drop_stext_page(ctx, textPage);
            return nullptr;
        }
    }
    // The run reuses the page's recorded list when there is one, and frees the device.
    const bool ok =
        RunPageOnDevice(page, dev, fz_identity, usage, nullptr, useCache, nullptr, false);
    std::lock_guard<LibraryLock> lock(libraryLock);
    WCHAR* text = ok ? TextPageToString(textPage, lineSep, coordsOut) : nullptr;
    // The text page has to outlive the run that fills it and is dropped whether or not that run
    // succeeded.
    fz_drop_stext_page(ctx, textPage);
    return text;
}

// A page obtained from GetPdfPage is used without being dropped here. If there is none, the page
// is loaded for this call alone, provided pageNo lies within 1 to pageCount, and dropped once its
// text has been copied out.
WCHAR* PdfEngineImpl::ExtractPageText(int pageNo, const WCHAR* lineSep, RectI** coordsOut,
                                      RenderUsage usage)
{
    pdf_page* page = GetPdfPage(pageNo, true, false);
    if (page != nullptr) return ExtractTextFromPage(page, lineSep, coordsOut, usage, false);
    if (pageNo < 1 || pageNo > pageCount) return nullptr;
    fz_context* ctx = nullptr;
    {
        std::lock_guard<LibraryLock> lock(libraryLock);
        ctx = Ctx();
        if (ctx == nullptr || (page = LoadPdfPage(pageNo)) == nullptr) return nullptr;
    }
    WCHAR* text = ExtractTextFromPage(page, lineSep, coordsOut, usage, false);
    std::lock_guard<LibraryLock> lock(libraryLock);
    fz_drop_page(ctx, &page->super);
    return text;
}
