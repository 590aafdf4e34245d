#!/usr/bin/env bash
# Installs what building, running and testing Kiru needs on Debian 12, skipping what is already there.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev nlohmann-json3-dev libsimdjson-dev libcurl4-openssl-dev libssl-dev libdeflate-dev
  libx11-dev libxext-dev libxrandr-dev libdbusmenu-glib-dev libgtest-dev
  libpipewire-0.3-dev  # a screen cast's frame on Wayland
  libpulse-dev  # listening: the default output's monitor
  # the shared layers compiled for Windows (tests/portable): MinGW-w64's C++ compiler with POSIX threads; its
  # binutils and Windows headers come as its dependencies
  g++-mingw-w64-x86-64-posix
  # the Windows build: zlib for MinGW-w64; apt-get source's unpacking (dpkg-source) and NASM for the libraries
  # built from Debian's sources (scripts/windows-deps.sh); the installer's compiler; Wine to run the tests (the
  # program's icon is made with ImageMagick, in the test tools below).
  # The WebView2 SDK is restored with the .NET SDK's dotnet, which Debian does not package: configuring
  # build-windows says where to get it when it is missing.
  libz-mingw-w64-dev dpkg-dev nasm nsis wine wine64
  # kiru-gateway: HTTP server and client, PNG decoding, image scaling, content hashes; TLS for GLib
  libsoup-3.0-dev libspng-dev libxxhash-dev libturbojpeg0-dev glib-networking
  ca-certificates
  # run: recording in the page (AAC in MP4); the page's icons are emoji
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad fonts-noto-color-emoji
  # test
  xvfb openbox x11-utils x11-xserver-utils xdotool dbus dbus-x11 webkit2gtk-driver
  python3 python3-gi gir1.2-gtk-3.0 openssl curl libpng-dev imagemagick libglib2.0-bin
  pulseaudio  # a microphone (null source) for the permission dialog's test
  espeak-ng sox  # listening: known sentences spoken into a sink, and a loud microphone beside it
  # screen capture on Wayland: a headless compositor with Xwayland, the desktop portal with the backends that
  # offer its Screenshot (wlr takes the picture with grim; the portal wants PipeWire and gtk's Access)
  sway xwayland grim pipewire xdg-desktop-portal xdg-desktop-portal-wlr xdg-desktop-portal-gtk
  # global shortcuts on Wayland: headless KWin with the KDE portal's GlobalShortcuts, keys pressed through
  # KWin's fake-input protocol (its description, and wayland-scanner for the test's small client)
  kwin-wayland xdg-desktop-portal-kde qtwayland5 plasma-wayland-protocols libwayland-bin libwayland-dev
  # the KDE portal's Screenshot builds a QML dialog even when not interactive, and crashes without these
  plasma-workspace qml-module-org-kde-kirigami2 qml-module-qtquick-controls2 qml-module-qtquick-layouts
  qml-module-org-kde-pipewire  # the screen-cast chooser (a Recommends of plasma-workspace only)
  # GNOME: headless GNOME Shell with its portal backend; WirePlumber and PipeWire's PulseAudio server, through
  # which the shell's sounds play (libcanberra's pulse backend names them), and pactl to make the null sink
  gnome-shell xdg-desktop-portal-gnome wireplumber pipewire-pulse pulseaudio-utils libcanberra-pulse
  # package: dpkg-shlibdeps needs file; the checks distributions run; systemd-socket-activate; wmctrl closes
  file lintian desktop-file-utils appstream systemd wmctrl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
