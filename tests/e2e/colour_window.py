"""colour_window.py TITLE RRGGBB: a GTK 3 window of one colour, for known content on a test desktop. GDK_BACKEND
picks native Wayland or Xwayland. Prints "drawn" once the window has painted itself, then runs until killed."""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

title, colour = sys.argv[1], sys.argv[2]
style = Gtk.CssProvider()
style.load_from_data(f"window {{ background: #{colour}; }}".encode())
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), style, Gtk.STYLE_PROVIDER_PRIORITY_USER)

window = Gtk.Window(title=title)
window.set_decorated(False)
window.set_default_size(200, 200)
window.connect("destroy", Gtk.main_quit)


def realized(*_):
    # Said once the first frame, which paints the window, has been handed to the display server.
    clock = window.get_frame_clock()

    def after_paint(*_):
        clock.disconnect(painted)
        print("drawn", flush=True)
    painted = clock.connect_after("after-paint", after_paint)


window.connect_after("realize", realized)
window.show_all()
Gtk.main()
