#pragma once
// Global shortcuts on X11: keys grabbed on the root window, so that they reach Kiru whichever application
// has the keyboard (the shared coding pad, the call). Under Xwayland such grabs fire only while an X11
// window has the focus, so a Wayland session does not use them. UI thread only.

#include <functional>
#include <string>
#include <vector>

#include <gdk/gdk.h>

namespace kiru::gtk {

class GlobalKeys {
  public:
    struct Binding {
        std::string accelerator;  // GTK's form: "<Control><Alt>k"
        std::function<void()> run;
    };

    GlobalKeys() = default;
    ~GlobalKeys();
    GlobalKeys(const GlobalKeys&) = delete;
    GlobalKeys& operator=(const GlobalKeys&) = delete;

    // Grabs each binding's key, whatever the state of Num Lock and Caps Lock. Returns, one text each, the
    // bindings that could not be had (another program holds the key, or the accelerator names none); the
    // others work.
    std::vector<std::string> grab(std::vector<Binding> bindings);

  private:
    struct Grabbed {
        int keycode = 0;
        unsigned modifiers = 0;
        std::function<void()> run;
        bool down = false;  // a held key repeats its presses: one press, one action
    };

    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent* event, gpointer self);

    std::vector<Grabbed> grabbed_;
    unsigned ignored_ = 0;  // the lock modifiers' masks
    bool filtering_ = false;
};

}  // namespace kiru::gtk
