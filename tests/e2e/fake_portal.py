"""fake_portal.py CODE [DELAY_S]: org.freedesktop.portal.Desktop on the session bus, whose Screenshot answers
every call with Response code CODE (1: cancelled, 2: failed) after DELAY_S seconds, through the Request path
the portal's documentation prescribes. Prints "ready" once it owns the name and "called" for each call; runs
until stdin closes."""

import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """<node><interface name="org.freedesktop.portal.Screenshot">
  <method name="Screenshot">
    <arg type="s" name="parent_window" direction="in"/>
    <arg type="a{sv}" name="options" direction="in"/>
    <arg type="o" name="handle" direction="out"/>
  </method>
</interface></node>"""

code = int(sys.argv[1])
delay_ms = int(float(sys.argv[2]) * 1000) if len(sys.argv) > 2 else 0
loop = GLib.MainLoop()


def on_call(conn, sender, path, iface, method, args, invocation):
    _parent, options = args.unpack()
    handle = "/org/freedesktop/portal/desktop/request/{}/{}".format(
        sender[1:].replace(".", "_"), options.get("handle_token", "t"))
    invocation.return_value(GLib.Variant("(o)", (handle,)))
    print("called", flush=True)

    def respond():
        conn.emit_signal(sender, handle, "org.freedesktop.portal.Request", "Response",
                         GLib.Variant("(ua{sv})", (code, {})))
        return GLib.SOURCE_REMOVE
    GLib.timeout_add(delay_ms, respond)


def on_bus(conn, _name):
    conn.register_object("/org/freedesktop/portal/desktop", Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0],
                         on_call, None, None)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, on_bus,
                 lambda *_: print("ready", flush=True), lambda *_: loop.quit())
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                  GLib.IOCondition.IN | GLib.IOCondition.HUP, lambda *_: loop.quit())
loop.run()
