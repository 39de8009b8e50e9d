// The choices of the print dialog's Advanced page, which the print job and the settings string
// of a print command also carry.
#pragma once

enum PrintRangeAdv : int {
    PrintRangeAll = 0,
    PrintRangeEven = 1,
    PrintRangeOdd = 2,
};

enum PrintScaleAdv : int {
    PrintScaleNone = 0,   // the pages' own size
    PrintScaleShrink = 1, // shrunk to the printable area when larger
    PrintScaleFit = 2,    // fitted to the printable area
};

struct PrintAdvancedData {
    PrintRangeAdv range = PrintRangeAll;
    PrintScaleAdv scale = PrintScaleShrink;
    bool asImage = false;
};
