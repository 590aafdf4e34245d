#pragma once
// Ctrl+= (and Ctrl++, the keypad's +), Ctrl+- and Ctrl+0 zoom the page for the run, on the physical key in
// any keyboard layout. The keys are the host's: the page never sees them. UI thread only.

#include <webkit2/webkit2.h>

namespace kiru::gtk::page_zoom {

// For as long as `view` lives.
void watch(WebKitWebView* view);

}  // namespace kiru::gtk::page_zoom
