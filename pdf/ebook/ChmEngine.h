// The CHM engine's interface lives beside the display model that drives it.
#pragma once

#include "pdf/engine/ChmEngine.h"
