// The pictures of books as their pages draw them: each decoded once at the size of its box
// (BitmapFromImageDataAtSize) and kept while it is drawn now and then, so that turning, resizing
// and restoring a page only copies pixels. Pictures are told apart by their bytes' place, length
// and a fingerprint of their ends, so a book freed and another loaded at the same place are never
// mixed up. Memory is bounded: the least recently drawn pictures go first.
#pragma once

#include "pdf/base/EngineTypes.h"
#include "platform/ui/GdiPlus.h"

#include <cstddef>
#include <memory>

namespace ebook {

// What a page has of a picture for its box.
struct PagePicture {
    // The picture at exactly the box's size, or, while that is being decoded, the picture at
    // another size it was drawn at before (to be stretched); null when there is none.
    std::shared_ptr<Gdiplus::Bitmap> bitmap;
    // True while a decoding thread works on the picture at this size.
    bool pending = false;
};

// The picture of the bytes at `size`. On the thread that set a ready callback (the windows'
// thread), a picture not yet decoded is handed to the decoding thread and the callback is called
// (from that thread) when it is done; on any other thread it is decoded there and then. A picture
// that does not decode, or is too large, gives nothing, and is not tried again at that size.
PagePicture GetPagePicture(const char* data, size_t len, SizeI size);

// The callback called from the decoding thread after each picture it made; set on the thread
// whose paints must never wait for a picture. Null removes it.
void SetPictureReadyCallback(void (*ready)());

// Every kept picture is dropped (pictures being decoded are dropped when done).
void ForgetPagePictures();

} // namespace ebook
