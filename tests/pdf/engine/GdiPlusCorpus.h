// Pages that exercise the GDI+ device, written as PDF content streams, and the comparison of two
// renderings of them.
#pragma once

#include "pdf/engine/GdiPlusDevice.h"

#include <string>
#include <vector>

// One PDF of many pages, 300 x 200 points each, each covering one area of the device.
struct CorpusPage {
    std::string name;
    std::string content;
    std::string resources; // the page's /Resources dictionary
};
std::vector<CorpusPage> CorpusPages(std::vector<std::string>* extraObjects, int firstObject);
// Writes the corpus to path; false on failure.
bool WriteCorpus(const std::string& path, std::vector<std::string>* names);

// How far one rendering is from another of the same size.
struct PixelDifference {
    double meanError = 0;   // mean absolute difference per channel, in levels
    double farFraction = 0; // share of pixels with a channel more than kFarLevels off
    int worstChannel = 0;
};
inline constexpr int kFarLevels = 64;
// How far a GDI+ rendering may be from MuPDF's: edges differ by up to a level step while areas
// agree, so a missing shape, a wrong colour, blend mode or mask goes far beyond these.
inline constexpr double kMaxMeanError = 3.0;
inline constexpr double kMaxFarFraction = 0.01;
PixelDifference Compare(const RgbPixels& a, const RgbPixels& b);
// The w x h part of a picture from (x, y).
RgbPixels Crop(const RgbPixels& all, int x, int y, int w, int h);
// The absolute difference, amplified, as a picture.
RgbPixels DiffPicture(const RgbPixels& a, const RgbPixels& b);
// A PNG file as RGB pixels (alpha dropped over white); false when unreadable.
bool LoadPng(const std::string& path, RgbPixels* out);

// Pages drawn with cairo's PDF surface: embedded TrueType text, curves, dashes, gradients, blend
// operators, masks, surface patterns, a rotated image and a user font (a Type 3 font in the
// file). False on failure.
bool WriteCairoCorpus(const std::string& path, std::vector<std::string>* names);
