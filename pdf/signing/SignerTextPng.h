// A signer's one or two texts drawn black on white into a bitmap of the signature's size and
// encoded as PNG, so that a text signature is signed as an image. The face is "KaiTi" at the
// largest height (48 pixels at most) at which the lines fit with a line of room under each.
#pragma once

#include "platform/ui/GdiPlus.h"
#include "platform/ui/WinGdi.h"

#include <string>
#include <vector>

inline constexpr int kSignerTextMaxHeight = 48;

// 0, with a new PNG (released with delete[]) and its length; -1 when it could not be encoded.
// Either text may be null or empty; with two, each gets half of the bitmap along its longer side.
int TransTextToPngImageData(const WCHAR* text1, const WCHAR* text2, UINT width, UINT height,
                            BYTE** png, UINT* length);

// The text fitted into the rectangle: one slot of height / lines per line, from the top, each
// line centred in its slot; a single line is centred across, several are left-aligned.
void DrawTextLines(HDC hdc, const RECT& rect, const WCHAR* text);

// The largest height from 48 pixels down at which lines x line height x 2 fits the rectangle's
// height, with the lines split at that height; 1 pixel when none does.
void FitTextFontHeight(HDC hdc, const WCHAR* text, const RECT& rect,
                       std::vector<std::u16string>* lines, int* fontHeight);

// Lines of the text no wider than the rectangle with the font selected in hdc, broken after a
// space, a control character or a character outside printable ASCII where the line has one.
// Stops where not one character fits. lineHeight: the text's measured height.
void SplitTextToLines(HDC hdc, const WCHAR* text, const RECT& rect,
                      std::vector<std::u16string>* lines, int* lineHeight);

// 0, with the bitmap as a new PNG (delete[]) and its length, or -1.
int GetPNGStreamFromHBITMAP(HBITMAP bitmap, BYTE** png, UINT* length);

// The index of the "image/png" encoder among the image encoders and its CLSID, or -1.
int FindPngEncoder(CLSID* clsid);
