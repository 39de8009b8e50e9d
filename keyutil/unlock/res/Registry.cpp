// The control's registry script.
#include "keyutil/unlock/res/Resource.h"
#include "platform/resources/Resources.h"

namespace {

// MiscStatus 1 is 0x20091 in decimal.
const char kScript[] = R"(HKCR
{
    VELM_DRAVON_UNL.VELM_Dravon_UnlCtrl.1 = s 'VELM_Dravon_Unlock Control'
    {
        CLSID = s '{54E8A6FE-0F00-4954-BB8B-A83EA0F6ABCD}'
    }
    VELM_DRAVON_U.VELM_Dravon_UPropPage.1 = s 'VELM_Dravon_Unlock Property Page'
    {
        CLSID = s '{CE2F0087-BE66-415C-988D-579E9781DFF0}'
    }
    NoRemove CLSID
    {
        ForceRemove {54E8A6FE-0F00-4954-BB8B-A83EA0F6ABCD} = s 'VELM_Dravon_Unlock Control'
        {
            ProgID = s 'VELM_DRAVON_UNL.VELM_Dravon_UnlCtrl.1'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            ToolboxBitmap32 = s '%MODULE%, 1'
            MiscStatus = s '0'
            {
                '1' = s '131217'
            }
            TypeLib = s '{B1E52FA4-C5F3-4B19-9BC0-87A043D8C2A7}'
            Version = s '1.0'
            Control
        }
        ForceRemove {CE2F0087-BE66-415C-988D-579E9781DFF0} = s 'VELM_Dravon_Unlock Property Page'
        {
            ProgID = s 'VELM_DRAVON_U.VELM_Dravon_UPropPage.1'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
        }
    }
}
)";

// kScript is an array, so sizeof counts its closing NUL; taking one off registers the script text
// alone. Were it changed to a pointer, the same expression would give the pointer's size less one.
const RESOURCE_DATA_ENTRY kScripts[] = {
    {u"REGISTRY", IDR_VELM_DRAVON_UNLOCK, 0, kScript, sizeof kScript - 1},
};
// There is no string table here, hence the null and the 0. The last argument is the number of
// entries in kScripts, written by hand, so it has to grow with that array. Nothing in these lines
// calls the object: constructing it does the registering.
const ResourceRegistration kRegistration(nullptr, 0, kScripts, 1);

} // namespace
