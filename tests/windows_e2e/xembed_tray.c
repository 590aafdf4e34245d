/* A small XEmbed tray manager for the tests: owns _NET_SYSTEM_TRAY_S<screen>, announces itself, and docks
 * every icon that asks (SYSTEM_TRAY_REQUEST_DOCK) into a panel window of its own, side by side, mapped, so
 * that the icon can be clicked. Unlike tests/e2e/xembed_tray_host.py, which only holds the selection, it
 * embeds for real. Says on stdout, a line each:
 *
 *   ready                  the selection is owned and the panel shown
 *   docked 0xWINDOW        an icon was embedded (its window, as xdotool takes it)
 *   undocked 0xWINDOW      an icon window left the panel or was destroyed
 *
 * and ends when its standard input closes.
 *
 *   cc -o xembed_tray xembed_tray.c -lX11 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#define SYSTEM_TRAY_REQUEST_DOCK 0
#define XEMBED_EMBEDDED_NOTIFY 0
#define ICON_SIZE 24
#define MAX_ICONS 16

static Window icons[MAX_ICONS];
static int icon_count;

static void send_embedded_notify(Display* d, Window icon, Window panel, Atom xembed) {
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = icon;
    e.xclient.message_type = xembed;
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = XEMBED_EMBEDDED_NOTIFY;
    e.xclient.data.l[3] = (long)panel;
    e.xclient.data.l[4] = 0; /* protocol version */
    XSendEvent(d, icon, False, NoEventMask, &e);
}

static void forget(Window icon) {
    for (int i = 0; i < icon_count; ++i) {
        if (icons[i] != icon) continue;
        icons[i] = icons[--icon_count];
        printf("undocked 0x%lx\n", (unsigned long)icon);
        fflush(stdout);
        return;
    }
}

int main(void) {
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "xembed_tray: cannot open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    char name[64];
    snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", screen);
    const Atom selection = XInternAtom(d, name, False);
    const Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
    const Atom manager = XInternAtom(d, "MANAGER", False);
    const Atom xembed = XInternAtom(d, "_XEMBED", False);
    const Atom orientation = XInternAtom(d, "_NET_SYSTEM_TRAY_ORIENTATION", False);

    /* The panel: top right, override-redirect so that no window manager moves it. */
    XSetWindowAttributes attributes;
    attributes.override_redirect = True;
    attributes.background_pixel = 0x808080;
    attributes.event_mask = SubstructureNotifyMask;
    const int width = ICON_SIZE * MAX_ICONS;
    const Window panel = XCreateWindow(d, root, DisplayWidth(d, screen) - width, 0, width, ICON_SIZE, 0,
                                       CopyFromParent, InputOutput, CopyFromParent,
                                       CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    long horizontal = 0;
    XChangeProperty(d, panel, orientation, XA_CARDINAL, 32, PropModeReplace, (unsigned char*)&horizontal, 1);
    XMapRaised(d, panel);

    XSetSelectionOwner(d, selection, panel, CurrentTime);
    if (XGetSelectionOwner(d, selection) != panel) {
        fprintf(stderr, "xembed_tray: another tray manager owns %s\n", name);
        return 1;
    }
    XEvent announce;
    memset(&announce, 0, sizeof announce);
    announce.xclient.type = ClientMessage;
    announce.xclient.window = root;
    announce.xclient.message_type = manager;
    announce.xclient.format = 32;
    announce.xclient.data.l[0] = CurrentTime;
    announce.xclient.data.l[1] = (long)selection;
    announce.xclient.data.l[2] = (long)panel;
    XSendEvent(d, root, False, StructureNotifyMask, &announce);
    XSync(d, False);
    printf("ready\n");
    fflush(stdout);

    const int x_fd = ConnectionNumber(d);
    for (;;) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == ClientMessage && e.xclient.message_type == opcode &&
                e.xclient.data.l[1] == SYSTEM_TRAY_REQUEST_DOCK) {
                const Window icon = (Window)e.xclient.data.l[2];
                if (icon_count == MAX_ICONS) continue;
                icons[icon_count] = icon;
                XSelectInput(d, icon, StructureNotifyMask);
                XReparentWindow(d, icon, panel, ICON_SIZE * icon_count, 0);
                XResizeWindow(d, icon, ICON_SIZE, ICON_SIZE);
                send_embedded_notify(d, icon, panel, xembed);
                XMapRaised(d, icon);
                XSync(d, False);
                ++icon_count;
                printf("docked 0x%lx\n", (unsigned long)icon);
                fflush(stdout);
            } else if (e.type == DestroyNotify) {
                forget(e.xdestroywindow.window);
            } else if (e.type == ReparentNotify && e.xreparent.parent != panel) {
                forget(e.xreparent.window);
            } else if (e.type == SelectionClear) {
                fprintf(stderr, "xembed_tray: lost the selection\n");
                return 1;
            }
        }
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(x_fd, &ready);
        FD_SET(STDIN_FILENO, &ready);
        if (select(x_fd + 1, &ready, NULL, NULL, NULL) < 0) return 1;
        if (FD_ISSET(STDIN_FILENO, &ready)) {
            char buffer[256];
            if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
        }
    }
    XCloseDisplay(d);
    return 0;
}
