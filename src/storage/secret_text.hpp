#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova {

// Text held in memory that the system is asked never to write to swap, and that is
// wiped when it goes (POSIX: libsodium's guarded allocation; Windows: locked pages).
// It keeps the password from the login to the lock, so that the lock needs no keyring.
class SecretText {
public:
    // Throws Error when no such memory can be had.
    explicit SecretText(std::string_view text);
    ~SecretText();
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    // A copy for a call that takes a std::string (the archiver's password).
    std::string text() const { return std::string(data_, size_); }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace kestrova
