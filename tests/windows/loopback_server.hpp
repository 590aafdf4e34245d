#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the Win32 tests, on Winsock and a thread of its own: it takes
// connections one after another, reads each request (head and a body of Content-Length bytes) and hands it
// with its socket to the test's handler, which writes what the test needs, at the pace the test sets.

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kiru::test {

struct ReceivedRequest {
    std::string method;
    std::string target;
    std::string head;  // the whole head, for headers the test looks for
    std::string body;
};

inline bool send_all(SOCKET s, std::string_view bytes) {
    while (!bytes.empty()) {
        int n = ::send(s, bytes.data(), static_cast<int>(bytes.size()), 0);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Whether the peer closed its side: reads and throws away until the end or an error.
inline bool wait_for_close(SOCKET s) {
    char buffer[4096];
    while (true) {
        int n = ::recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
}

// Whether this runs under Wine, whose WinHTTP differs from Windows' where a test says so.
inline bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline std::string chunk(std::string_view bytes) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return std::string(size) + std::string(bytes) + "\r\n";
}

// A flag the test and the server's handler wait on.
class Flag {
  public:
    void raise() {
        std::lock_guard lock(mutex_);
        raised_ = true;
        cv_.notify_all();
    }
    // False when it was not raised within `seconds`: the test fails rather than hangs.
    bool wait(int seconds = 30) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return raised_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool raised_ = false;
};

class LoopbackServer {
  public:
    using Handler = std::function<void(SOCKET, const ReceivedRequest&)>;

    explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        int size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // A connection the client keeps for its next request is closed here, or the thread would wait on it.
    ~LoopbackServer() {
        ::closesocket(listener_);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            // Closed here, not shut: Wine's shutdown does not wake a recv waiting on another thread.
            if (client_ != INVALID_SOCKET) ::closesocket(std::exchange(client_, INVALID_SOCKET));
        }
        thread_.join();
        WSACleanup();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    std::vector<ReceivedRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void serve() {
        while (true) {
            SOCKET s = ::accept(listener_, nullptr, nullptr);
            if (s == INVALID_SOCKET) return;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) {
                    ::closesocket(s);
                    return;
                }
                client_ = s;
            }
            // Requests on one connection one after another, until it closes.
            std::string pending;
            while (true) {
                ReceivedRequest request;
                if (!read_request(s, pending, request)) break;
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                }
                handler_(s, request);
            }
            std::lock_guard lock(mutex_);
            if (client_ == s) ::closesocket(std::exchange(client_, INVALID_SOCKET));
        }
    }

    static bool read_request(SOCKET s, std::string& pending, ReceivedRequest& request) {
        char buffer[65536];
        std::size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
            int n = ::recv(s, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        request.head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        std::size_t space = request.head.find(' ');
        request.method = request.head.substr(0, space);
        request.target = request.head.substr(space + 1, request.head.find(' ', space + 1) - space - 1);
        std::size_t length = 0;
        std::string lower = request.head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoul(lower.substr(at + 17));
        while (pending.size() < length) {
            int n = ::recv(s, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        request.body = pending.substr(0, length);
        pending.erase(0, length);
        return true;
    }

    Handler handler_;
    SOCKET listener_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    SOCKET client_ = INVALID_SOCKET;  // the connection being served
    bool stopping_ = false;
};

}  // namespace kiru::test
