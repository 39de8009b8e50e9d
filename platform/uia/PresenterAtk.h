// The presenter's accessibility bridge: GTK's ATK objects for the UI Automation providers that
// windows hand out, so that screen readers find them through the desktop's AT-SPI bus under the
// top-level window that shows them. Part of the presenter's display module; its thread only.
#pragma once

#include "platform/core/WinTypes.h"

#include <gtk/gtk.h>

namespace ui_internal {

// Tells the layer's UI Automation core that the bridge listens; after GTK is initialised.
void AccessibilityBridgeStart();
// The drawing area that shows the content of the top-level window top: its accessible's
// children are the providers of the windows under top.
GtkWidget* AccessibleAreaNew(HWND top);

} // namespace ui_internal
