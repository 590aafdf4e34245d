/* Real input through KWin's org_kde_kwin_fake_input protocol, as a keyboard's or a mouse's: it reaches the
 * compositor's global shortcuts, and a click activates the window under it whatever its kind (xdotool reaches
 * X11 clients only). KWin offers the protocol to any client only with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1
 * (kde_session.py sets it).
 *
 *   kwin_input keys CODE...        presses the keys (Linux input codes: 29 left Ctrl, 56 left Alt, 19 R, 31 S)
 *                                  in order and lets them go in reverse
 *   kwin_input pointer X Y [click] puts the pointer at (X, Y) of the desktop; with "click", presses and lets go
 *                                  of the left button there */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wayland-client.h>

#include "kwin_input-protocol.h"

#define LEFT_BUTTON 0x110 /* BTN_LEFT */

static struct org_kde_kwin_fake_input *fake;

static void announced(void *data, struct wl_registry *registry, uint32_t name, const char *interface,
                      uint32_t version) {
    (void)data;
    if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0)
        fake = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, version < 4 ? version : 4);
}

static void removed(void *data, struct wl_registry *registry, uint32_t name) {
    (void)data, (void)registry, (void)name;
}

static const struct wl_registry_listener listener = {announced, removed};

/* Each event waits for the compositor to have it, then a little: pressed and let go at once, a key or a
 * button can reach the window as nothing. */
static void sent(struct wl_display *display) {
    wl_display_roundtrip(display);
    usleep(20000);
}

static int keys(struct wl_display *display, int count, char **codes) {
    for (int i = 0; i < count; i++) {
        org_kde_kwin_fake_input_keyboard_key(fake, (uint32_t)atoi(codes[i]), 1);
        sent(display);
    }
    for (int i = count - 1; i >= 0; i--) {
        org_kde_kwin_fake_input_keyboard_key(fake, (uint32_t)atoi(codes[i]), 0);
        sent(display);
    }
    return 0;
}

static int pointer(struct wl_display *display, const char *x, const char *y, int click) {
    if (wl_proxy_get_version((struct wl_proxy *)fake) < 3) {
        fprintf(stderr, "the compositor's fake input has no absolute pointer motion\n");
        return 1;
    }
    org_kde_kwin_fake_input_pointer_motion_absolute(fake, wl_fixed_from_int(atoi(x)), wl_fixed_from_int(atoi(y)));
    /* After the motion's roundtrip, so that KWin has the pointer (and the window under it) where the press is
     * meant to land. */
    sent(display);
    if (click) {
        org_kde_kwin_fake_input_button(fake, LEFT_BUTTON, 1);
        sent(display);
        org_kde_kwin_fake_input_button(fake, LEFT_BUTTON, 0);
        wl_display_roundtrip(display);
    }
    return 0;
}

int main(int argc, char **argv) {
    const int is_keys = argc >= 3 && strcmp(argv[1], "keys") == 0;
    const int is_pointer = (argc == 4 || (argc == 5 && strcmp(argv[4], "click") == 0)) &&
                           strcmp(argv[1], "pointer") == 0;
    if (!is_keys && !is_pointer) {
        fprintf(stderr, "usage: %s keys CODE... | %s pointer X Y [click]\n", argv[0], argv[0]);
        return 2;
    }
    struct wl_display *display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "no Wayland display\n");
        return 1;
    }
    struct wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, NULL);
    wl_display_roundtrip(display);
    if (!fake) {
        fprintf(stderr, "the compositor offers no org_kde_kwin_fake_input\n");
        return 1;
    }
    org_kde_kwin_fake_input_authenticate(fake, "kiru tests", "presses keys and moves the pointer for the tests");
    const int status = is_keys ? keys(display, argc - 2, argv + 2) : pointer(display, argv[2], argv[3], argc == 5);
    wl_display_disconnect(display);
    return status;
}
