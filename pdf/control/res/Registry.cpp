// The registry scripts of the module's four classes.
#include "pdf/control/res/Resource.h"
#include "platform/resources/Resources.h"

namespace {

// An ATL registrar script; the %...% names are filled in when it runs. NoRemove protects the
// shared CLSID key, which unregistering would otherwise delete with every class in it. ForceRemove
// clears the class's own key before writing it again. The class id occurs three times and must
// stay identical, and 102 in ToolboxBitmap32 must match IDB_AXPDFVIEWER.
const char kAxPDFViewerScript[] = R"(HKCR
{
    PDFViewer.AxPDFViewer.1 = s 'AxPDFViewer Class'
    {
        CLSID = s '{6F60FE31-F827-4295-8AC4-775EF7478A6A}'
    }
    PDFViewer.AxPDFViewer = s 'AxPDFViewer Class'
    {
        CLSID = s '{6F60FE31-F827-4295-8AC4-775EF7478A6A}'
        CurVer = s 'PDFViewer.AxPDFViewer.1'
    }
    NoRemove CLSID
    {
        ForceRemove {6F60FE31-F827-4295-8AC4-775EF7478A6A} = s 'AxPDFViewer Class'
        {
            ProgID = s 'PDFViewer.AxPDFViewer.1'
            VersionIndependentProgID = s 'PDFViewer.AxPDFViewer'
            ForceRemove 'Programmable'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            val AppID = s '%APPID%'
            ForceRemove 'Control'
            ForceRemove 'ToolboxBitmap32' = s '%MODULE%, 102'
            'MiscStatus' = s '0'
            {
                '1' = s '%OLEMISC%'
            }
            'TypeLib' = s '{3A85969E-7C6E-41CB-B7DC-812A0A0C5FD8}'
            'Version' = s '1.0'
        }
    }
}
)";

// A plain automation class: it has none of the Control, ToolboxBitmap32, MiscStatus and AppID
// entries of the viewer control. Its version-independent name holds only CurVer, so a lookup goes
// from there to the ".1" name and then to the class id.
const char kPDFSignatureScript[] = R"(HKCR
{
    PDFViewer.PDFSignature.1 = s 'PDFSignature Class'
    {
        CLSID = s '{0E8972BB-044F-403F-A524-F7546A1E03E8}'
    }
    PDFViewer.PDFSignature = s 'PDFSignature Class'
    {
        CurVer = s 'PDFViewer.PDFSignature.1'
    }
    NoRemove CLSID
    {
        ForceRemove {0E8972BB-044F-403F-A524-F7546A1E03E8} = s 'PDFSignature Class'
        {
            ProgID = s 'PDFViewer.PDFSignature.1'
            VersionIndependentProgID = s 'PDFViewer.PDFSignature'
            ForceRemove 'Programmable'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            'TypeLib' = s '{3A85969E-7C6E-41CB-B7DC-812A0A0C5FD8}'
            'Version' = s '1.0'
        }
    }
}
)";

// Has the same layout as the signature class, with its own names and class id. The Apartment model
// makes COM run its objects in a single-threaded apartment, so calls from other apartments are
// marshalled.
const char kFindResultScript[] = R"(HKCR
{
    PDFViewer.FindResult.1 = s 'FindResult Class'
    {
        CLSID = s '{76A0E0B1-83D0-46E5-9C67-643001984E21}'
    }
    PDFViewer.FindResult = s 'FindResult Class'
    {
        CurVer = s 'PDFViewer.FindResult.1'
    }
    NoRemove CLSID
    {
        ForceRemove {76A0E0B1-83D0-46E5-9C67-643001984E21} = s 'FindResult Class'
        {
            ProgID = s 'PDFViewer.FindResult.1'
            VersionIndependentProgID = s 'PDFViewer.FindResult'
            ForceRemove 'Programmable'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            'TypeLib' = s '{3A85969E-7C6E-41CB-B7DC-812A0A0C5FD8}'
            'Version' = s '1.0'
        }
    }
}
)";

// The TypeLib id is the same in all four scripts; changing it in one would cut that class off from
// the shared type library.
const char kPreviewSignatureScript[] = R"(HKCR
{
    PDFViewer.PreviewSignature.1 = s 'PreviewSignature Class'
    {
        CLSID = s '{86F4DA8E-462A-4B90-9740-E5445BE36E98}'
    }
    PDFViewer.PreviewSignature = s 'PreviewSignature Class'
    {
        CurVer = s 'PDFViewer.PreviewSignature.1'
    }
    NoRemove CLSID
    {
        ForceRemove {86F4DA8E-462A-4B90-9740-E5445BE36E98} = s 'PreviewSignature Class'
        {
            ProgID = s 'PDFViewer.PreviewSignature.1'
            VersionIndependentProgID = s 'PDFViewer.PreviewSignature'
            ForceRemove 'Programmable'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            'TypeLib' = s '{3A85969E-7C6E-41CB-B7DC-812A0A0C5FD8}'
            'Version' = s '1.0'
        }
    }
}
)";

// sizeof counts the closing zero of each literal, so 1 is taken off to leave the text alone. This
// works because the scripts are arrays; with pointers, sizeof would give the pointer's size.
const RESOURCE_DATA_ENTRY kScripts[] = {
    {u"REGISTRY", IDR_AXPDFVIEWER, 0, kAxPDFViewerScript, sizeof kAxPDFViewerScript - 1},
    {u"REGISTRY", IDR_PDFSIGNATURE, 0, kPDFSignatureScript, sizeof kPDFSignatureScript - 1},
    {u"REGISTRY", IDR_FINDRESULT, 0, kFindResultScript, sizeof kFindResultScript - 1},
    {u"REGISTRY", IDR_PREVIEWSIGNATURE, 0, kPreviewSignatureScript,
     sizeof kPreviewSignatureScript - 1},
};
// A static object, so its constructor makes the scripts known while the module loads. The 4 must
// follow the number of entries in kScripts.
const ResourceRegistration kRegistration(nullptr, 0, kScripts, 4);

} // namespace
