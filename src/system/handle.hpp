#pragma once

// The one owner of a system handle: a POSIX file descriptor or a Windows HANDLE. It
// closes on every way out and keeps errno / GetLastError() for the caller's report.

#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace kestrova {

template <typename Traits>
class UniqueHandle {
public:
    using Value = typename Traits::Value;

    UniqueHandle() = default;
    explicit UniqueHandle(Value value) : value_(value) {}
    ~UniqueHandle() { close(); }
    UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    Value get() const { return value_; }
    bool valid() const { return Traits::valid(value_); }
    explicit operator bool() const { return valid(); }

    // Gives the handle up without closing it.
    Value release() { return std::exchange(value_, Traits::invalid()); }
    void reset(Value value = Traits::invalid()) {
        close();
        value_ = value;
    }
    // For calls that hand a new handle back through a pointer.
    Value* out() {
        close();
        return &value_;
    }
    void close() noexcept {
        if (valid()) Traits::close(value_);
        value_ = Traits::invalid();
    }

private:
    Value value_ = Traits::invalid();
};

#ifdef _WIN32

struct WindowsHandleTraits {
    using Value = HANDLE;
    static Value invalid() { return nullptr; }
    // Some calls fail with nullptr, others with INVALID_HANDLE_VALUE.
    static bool valid(Value handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
    static void close(Value handle) {
        const DWORD saved = GetLastError();
        CloseHandle(handle);
        SetLastError(saved);
    }
};
using Handle = UniqueHandle<WindowsHandleTraits>;

#else

struct DescriptorTraits {
    using Value = int;
    static Value invalid() { return -1; }
    static bool valid(Value fd) { return fd >= 0; }
    static void close(Value fd) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
};
using Descriptor = UniqueHandle<DescriptorTraits>;

#endif

}  // namespace kestrova
