/* kwin_keys CODE...: presses the keys (Linux input codes: 29 left Ctrl, 56 left Alt, 19 R, 31 S) in order and
 * lets them go in reverse, through KWin's org_kde_kwin_fake_input protocol: real input, which reaches the
 * compositor's global shortcuts as a keyboard's would. KWin offers the protocol to any client only with
 * KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 (kde_session.py sets it). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wayland-client.h>

#include "kwin_keys-protocol.h"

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

static void key(struct wl_display *display, int code, int pressed) {
    org_kde_kwin_fake_input_keyboard_key(fake, (uint32_t)code, pressed ? 1 : 0);
    wl_display_roundtrip(display);
    usleep(20000);
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s CODE...\n", argv[0]);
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
    org_kde_kwin_fake_input_authenticate(fake, "kiru tests", "presses keys for the end-to-end tests");
    for (int i = 1; i < argc; i++) key(display, atoi(argv[i]), 1);
    for (int i = argc - 1; i >= 1; i--) key(display, atoi(argv[i]), 0);
    wl_display_disconnect(display);
    return 0;
}
