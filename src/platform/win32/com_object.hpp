#pragma once
// Our own COM objects, without WRL (MinGW-w64 has none): a reference count, QueryInterface over the listed
// interfaces, and handlers built from lambdas for the WebView2 SDK's one-method callback interfaces.

#include <windows.h>

#include <atomic>
#include <exception>
#include <type_traits>
#include <utility>

#include "support/win32/handle.hpp"

namespace kiru::win32 {

// Implements IUnknown for a class deriving from every interface in `Interfaces`. Objects are made with
// make_com<T>(...) and live as long as their references.
template <class... Interfaces>
class ComObject : public Interfaces... {
  public:
    ComObject() = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;
    virtual ~ComObject() = default;

    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid == __uuidof(IUnknown)) {
            *out = static_cast<IUnknown*>(static_cast<first*>(this));
        } else {
            (void)((iid == iid_of<Interfaces>() ? (*out = static_cast<Interfaces*>(this), true) : false) ||
                   ...);
        }
        if (!*out) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

  private:
    template <class I, class... Rest>
    struct head {
        using type = I;
    };
    using first = typename head<Interfaces...>::type;

    // The SDK's interfaces carry their identifiers as IID_<name> constants, not as __uuidof data: each
    // interface a class implements names its own through this.
    template <class I>
    static const IID& iid_of();

    std::atomic<ULONG> refs_{1};
};

// The identifier of interface I, declared for each one used with ComObject by KIRU_COM_IID.
template <class I>
struct InterfaceId;

#define KIRU_COM_IID(I)                             \
    template <>                                     \
    struct kiru::win32::InterfaceId<I> {            \
        static const IID& get() { return IID_##I; } \
    }

template <class... Interfaces>
template <class I>
const IID& ComObject<Interfaces...>::iid_of() {
    return InterfaceId<I>::get();
}

// A new object with its first reference held by the result.
template <class T, class... Args>
ComPtr<T> make_com(Args&&... args) {
    return ComPtr<T>::adopt(new T(std::forward<Args>(args)...));
}

namespace detail {
template <class M>
struct invoke_of;
template <class C, class... A>
struct invoke_of<HRESULT (STDMETHODCALLTYPE C::*)(A...)> {
    template <class I, class F>
    class Handler final : public ComObject<I> {
      public:
        explicit Handler(F f) : f_(std::move(f)) {}
        HRESULT STDMETHODCALLTYPE Invoke(A... args) override {
            // An exception must not cross into the caller's frames, which are not ours.
            try {
                return f_(args...);
            } catch (...) {
                return E_FAIL;
            }
        }

      private:
        F f_;
    };
};
}  // namespace detail

// A handler object for a one-method callback interface I (its Invoke), running `f` with Invoke's arguments.
template <class I, class F>
ComPtr<I> handler(F f) {
    using Impl = typename detail::invoke_of<decltype(&I::Invoke)>::template Handler<I, F>;
    return ComPtr<I>::adopt(new Impl(std::move(f)));
}

}  // namespace kiru::win32
