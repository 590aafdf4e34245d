/* kwin_pointer X Y [click]: puts the pointer at (X, Y) of the desktop and, with "click", presses and lets go
 * of the left button there, through KWin's org_kde_kwin_fake_input protocol: real input, which activates the
 * window under it whatever its kind (xdotool reaches X11 clients only). Needs what kwin_keys.c needs. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wayland-client.h>

#include "kwin_keys-protocol.h"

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

int main(int argc, char **argv) {
    if (argc < 3 || (argc == 4 && strcmp(argv[3], "click") != 0) || argc > 4) {
        fprintf(stderr, "usage: %s X Y [click]\n", argv[0]);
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
    if (wl_proxy_get_version((struct wl_proxy *)fake) < 3) {
        fprintf(stderr, "the compositor's fake input has no absolute pointer motion\n");
        return 1;
    }
    org_kde_kwin_fake_input_authenticate(fake, "kiru tests", "moves the pointer for the end-to-end tests");
    org_kde_kwin_fake_input_pointer_motion_absolute(fake, wl_fixed_from_int(atoi(argv[1])),
                                                    wl_fixed_from_int(atoi(argv[2])));
    wl_display_roundtrip(display);
    if (argc == 4) {
        /* After the motion's roundtrip, so that KWin has the pointer (and the window under it) where the
         * press is meant to land. */
        usleep(20000);
        org_kde_kwin_fake_input_button(fake, LEFT_BUTTON, 1);
        wl_display_roundtrip(display);
        usleep(20000);
        org_kde_kwin_fake_input_button(fake, LEFT_BUTTON, 0);
        wl_display_roundtrip(display);
    }
    wl_display_disconnect(display);
    return 0;
}
