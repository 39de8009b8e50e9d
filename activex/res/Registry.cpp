// The control's registry scripts.
#include "activex/res/Resource.h"
#include "platform/resources/Resources.h"

namespace {

// The two GUIDs repeat CLSID_TesselAgent and LIBID_OrvellaLib as text and have to change with
// them. NoRemove keeps the CLSID key, which all classes share, at unregistration; ForceRemove
// clears the class's own key before it is written anew.
const char kTesselAgentScript[] = R"(HKCR
{
    Orvella.TesselAgent.1 = s 'TesselAgent Class'
    {
        CLSID = s '{34BA8F2A-7C92-4A4A-8450-AAD0571CD2DE}'
    }
    Orvella.TesselAgent = s 'TesselAgent Class'
    {
        CLSID = s '{34BA8F2A-7C92-4A4A-8450-AAD0571CD2DE}'
        CurVer = s 'Orvella.TesselAgent.1'
    }
    NoRemove CLSID
    {
        ForceRemove {34BA8F2A-7C92-4A4A-8450-AAD0571CD2DE} = s 'TesselAgent Class'
        {
            ProgID = s 'Orvella.TesselAgent.1'
            VersionIndependentProgID = s 'Orvella.TesselAgent'
            ForceRemove 'Programmable'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            'TypeLib' = s '{7C927B61-DB29-43D8-BCF2-34D2604DC9C1}'
        }
    }
}
)";

// The key name and the AppID value take the same %APPID% replacement, so they stay equal.
const char kOrvellaScript[] = R"(HKCR
{
    NoRemove AppID
    {
        '%APPID%' = s 'Orvella'
        'Orvella.DLL'
        {
            val AppID = s '%APPID%'
        }
    }
}
)";

// The sizes leave out the zero that ends a string literal, so it is not part of the script.
const RESOURCE_DATA_ENTRY kScripts[] = {
    {u"REGISTRY", IDR_TESSELAGENT, 0, kTesselAgentScript, sizeof kTesselAgentScript - 1},
    {u"REGISTRY", IDR_ORVELLA, 0, kOrvellaScript, sizeof kOrvellaScript - 1},
};
const ResourceRegistration kRegistration(nullptr, 0, kScripts, 2);

} // namespace
