// The control's registry script.
#include "keyutil/numis/res/Resource.h"
#include "platform/resources/Resources.h"

namespace {

// MiscStatus 1 is 0x20191 in decimal.
const char kScript[] = R"(HKCR
{
    NUMIS.NumisCtrl.1 = s 'Numis Control'
    {
        CLSID = s '{6DB9B7D1-C41A-4679-AD35-6F2131DA0134}'
    }
    NUMIS.NumisPropPage.1 = s 'Numis Property Page'
    {
        CLSID = s '{EB727233-6615-496F-9095-AF9C9E9C65FD}'
    }
    NoRemove CLSID
    {
        ForceRemove {6DB9B7D1-C41A-4679-AD35-6F2131DA0134} = s 'Numis Control'
        {
            ProgID = s 'NUMIS.NumisCtrl.1'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            ToolboxBitmap32 = s '%MODULE%, 1'
            MiscStatus = s '0'
            {
                '1' = s '131473'
            }
            TypeLib = s '{EDEB9796-3A76-4D6E-BC3D-5A6B1415062E}'
            Version = s '1.0'
            Control
        }
        ForceRemove {EB727233-6615-496F-9095-AF9C9E9C65FD} = s 'Numis Property Page'
        {
            ProgID = s 'NUMIS.NumisPropPage.1'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
        }
    }
}
)";

// The size leaves out the literal's closing NUL, so the resource is the script's text alone.
// IDR_NUMIS is the id the control's registration asks for, and both sides must use the same one.
const RESOURCE_DATA_ENTRY kScripts[] = {
    {u"REGISTRY", IDR_NUMIS, 0, kScript, sizeof kScript - 1},
};
// The constructor of this static object runs when the module is loaded, before an export such as
// DllRegisterServer can be called. Nothing refers to the object by name, so it must not be dropped
// as unused.
const ResourceRegistration kRegistration(nullptr, 0, kScripts, 1);

} // namespace
