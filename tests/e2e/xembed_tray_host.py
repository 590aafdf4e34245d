"""A stand-in XEmbed tray manager: owns the selection _NET_SYSTEM_TRAY_S<screen> on the display, which is what
the program watches to know that a tray can show its icon (it hides its window only while one can). It embeds
nothing. Run as a script it prints "ready" once it owns the selection and holds it until stdin closes;
TrayManager runs it for a test."""

import os
import subprocess
import sys
import warnings


class TrayManager:
    """The stand-in in a child process on the given Desktop, until close()."""

    def __init__(self, desktop):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__)],
                                     env=desktop.env({"NO_AT_BRIDGE": "1", "GTK_A11Y": "none"}),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            self.close()
            raise RuntimeError("the stand-in tray manager did not start")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def main():
    import gi
    gi.require_version("Gdk", "3.0")
    gi.require_version("Gtk", "3.0")
    from gi.repository import Gdk, GLib, Gtk

    Gtk.init(None)
    display = Gdk.Display.get_default()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # GDK 3 has no other way to name the X screen
        screen = display.get_default_screen().get_number()
    owner = Gtk.Invisible()
    owner.realize()
    atom = Gdk.Atom.intern(f"_NET_SYSTEM_TRAY_S{screen}", False)
    if not Gdk.selection_owner_set_for_display(display, owner.get_window(), atom, Gdk.CURRENT_TIME, False):
        sys.exit("cannot own the tray selection")
    display.sync()
    print("ready", flush=True)
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, lambda *a: (Gtk.main_quit(), False)[1])
    Gtk.main()


if __name__ == "__main__":
    main()
