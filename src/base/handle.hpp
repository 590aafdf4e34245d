#pragma once
// One owning pointer for every C library handle: the release function is part of the type, so each library
// names its handles once (`using EasyPtr = Handle<CURL, curl_easy_cleanup>;`) and no release call is written
// by hand. A null handle is never passed to its release function.

#include <memory>

namespace kiru {

template <auto release>
struct Release {
    template <class T>
    void operator()(T* p) const {
        if (p) release(p);
    }
};

template <class T, auto release>
using Handle = std::unique_ptr<T, Release<release>>;

}  // namespace kiru
