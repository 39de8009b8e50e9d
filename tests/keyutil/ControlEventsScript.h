// What a page does with the events a smart-key control declares, as a container-harness
// script: handlers attached although none is ever raised, sinks coming and going by their
// cookies, a freed cookie taken again, and no other interface as a source. @CONTROL@ is the
// control's library.
#pragma once

#include <string>

inline std::string ControlEventsScript(const std::string& clsid, const std::string& eventsIid,
                                       const std::string& otherIid)
{
    const std::string events = "\"object\":\"a\",\"iid\":\"" + eventsIid + "\"";
    return "= \"a\" {\"function\":\"@create\",\"clsid\":\"" + clsid +
           "\",\"path\":\"@CONTROL@\",\"name\":\"a\"}\n"
           "= 1 {\"function\":\"@advise\"," +
           events +
           "}\n"
           "= 2 {\"function\":\"@advise\"," +
           events +
           "}\n"
           "= [1,2] {\"function\":\"@connections\"," +
           events +
           "}\n"
           "! {\"function\":\"@unadvise\"," +
           events +
           ",\"cookie\":1}\n"
           "= [2] {\"function\":\"@connections\"," +
           events +
           "}\n"
           "{\"function\":\"@unadvise\"," +
           events +
           ",\"cookie\":1,\"expect\":\"0x80040200\"}\n"
           "{\"function\":\"@unadvise\"," +
           events +
           ",\"cookie\":3,\"expect\":\"0x80040200\"}\n"
           "= 1 {\"function\":\"@advise\"," +
           events +
           "}\n"
           "{\"function\":\"@advise\",\"object\":\"a\",\"iid\":\"" +
           otherIid +
           "\",\"expect\":\"0x80040200\"}\n"
           "! {\"function\":\"@unadvise\"," +
           events +
           ",\"cookie\":2}\n"
           "= [1] {\"function\":\"@connections\"," +
           events +
           "}\n"
           // Released with a sink still connected: the harness checks that both went.
           "! {\"function\":\"@release\",\"object\":\"a\"}\n";
}
