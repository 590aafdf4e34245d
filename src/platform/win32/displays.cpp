#include "platform/win32/displays.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "support/win32/text.hpp"

namespace kiru::win32 {

namespace {

struct Listed {
    std::vector<platform::Monitor> monitors;
    std::vector<bool> primary;
};

// The device's scale: its pixels over the pixels this process is shown of it.
float scale_of(const wchar_t* device) {
    HDC dc = CreateDCW(L"DISPLAY", device, nullptr, nullptr);
    if (!dc) return 1.0f;
    const int physical = GetDeviceCaps(dc, DESKTOPHORZRES);
    const int shown = GetDeviceCaps(dc, HORZRES);
    DeleteDC(dc);
    return physical > 0 && shown > 0 ? static_cast<float>(physical) / static_cast<float>(shown) : 1.0f;
}

BOOL CALLBACK add_monitor(HMONITOR handle, HDC, LPRECT, LPARAM data) {
    auto& listed = *reinterpret_cast<Listed*>(data);
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(handle, &info)) return TRUE;  // gone since the list was made
    const RECT& r = info.rcMonitor;
    listed.monitors.push_back({to_utf8(info.szDevice), static_cast<int>(r.left), static_cast<int>(r.top),
                               static_cast<int>(r.right - r.left), static_cast<int>(r.bottom - r.top),
                               scale_of(info.szDevice)});
    listed.primary.push_back((info.dwFlags & MONITORINFOF_PRIMARY) != 0);
    return TRUE;
}

// B, G, R, X to R, G, B, A: the fourth byte of a screen's DIB is padding, so every pixel is opaque.
void bgrx_to_rgba(const std::uint8_t* in, std::uint8_t* out, int count) {
    for (int i = 0; i < count; ++i) {
        std::uint32_t p;
        std::memcpy(&p, in + 4 * i, 4);  // 0xXXRRGGBB
        const std::uint32_t q = (p & 0x0000ff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16) | 0xff000000u;
        std::memcpy(out + 4 * i, &q, 4);  // 0xFFBBGGRR
    }
}

}  // namespace

Displays::~Displays() {
    release();
}

void Displays::release() {
    if (memory_) {
        SelectObject(memory_, previous_);
        DeleteDC(memory_);
    }
    if (bitmap_) DeleteObject(bitmap_);
    memory_ = nullptr;
    bitmap_ = nullptr;
    previous_ = nullptr;
    bits_ = nullptr;
    width_ = height_ = 0;
}

Result<std::vector<platform::Monitor>> Displays::enumerate() {
    Listed listed;
    if (!EnumDisplayMonitors(nullptr, nullptr, &add_monitor, reinterpret_cast<LPARAM>(&listed)))
        return system_error("cannot list the monitors", GetLastError());
    // The system's order, but the primary monitor first: "the first display" is the one the user calls main.
    std::vector<platform::Monitor> ordered;
    for (std::size_t i = 0; i < listed.monitors.size(); ++i) {
        if (listed.primary[i]) ordered.push_back(listed.monitors[i]);
    }
    for (std::size_t i = 0; i < listed.monitors.size(); ++i) {
        if (!listed.primary[i]) ordered.push_back(listed.monitors[i]);
    }
    return ordered;
}

Status Displays::grab(const platform::Monitor& monitor, int width, int height, codec::ScanlineImage& into) {
    if (auto sized = into.reset(width, height); !sized) return sized;
    HDC screen = GetDC(nullptr);
    if (!screen) return system_error("cannot read the screen", GetLastError());
    struct ScreenDc {
        HDC dc;
        ~ScreenDc() { ReleaseDC(nullptr, dc); }
    } screen_owner{screen};

    if (!bitmap_ || width_ != width || height_ != height) {
        release();
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height;  // top row first
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        memory_ = CreateCompatibleDC(screen);
        if (!memory_) return system_error("cannot read the screen", GetLastError());
        bitmap_ = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
        if (!bitmap_ || !bits_) {
            const DWORD code = GetLastError();
            release();
            return code ? system_error("cannot read the screen", code)
                        : make_error("cannot read the screen: no memory for " + std::to_string(width) + "×" +
                                     std::to_string(height) + " pixels");
        }
        previous_ = SelectObject(memory_, bitmap_);
        width_ = width;
        height_ = height;
    }
    // CAPTUREBLT: layered windows (tool tips, the shell's translucent panels) as the user sees them.
    if (!BitBlt(memory_, 0, 0, width, height, screen, monitor.x, monitor.y, SRCCOPY | CAPTUREBLT))
        return system_error("cannot read the screen", GetLastError());
    GdiFlush();  // the DIB's bits are complete only once GDI's batch has run
    const auto* pixels = static_cast<const std::uint8_t*>(bits_);
    const std::size_t stride = static_cast<std::size_t>(width) * 4;  // 32-bit rows need no padding
    for (int y = 0; y < height; ++y)
        bgrx_to_rgba(pixels + stride * static_cast<std::size_t>(y), into.row(y), width);
    if (stride * static_cast<std::size_t>(height) > keep_warm) release();
    return Status::success();
}

}  // namespace kiru::win32
