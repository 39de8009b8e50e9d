#pragma once

#include "pdf/engine/EngineTypes.h"

// text, elements, at (and save-as): argv as main received it.
bool IsPageCommand(const char* command);
int PageCommand(int argc, char** argv);

// A user mark as the command line gives it: TYPE,x,y,dx,dy,RRGGBBAA[,PAGE] (page 1 by default).
bool ParseMark(const char* text, PageAnnotation* mark);
