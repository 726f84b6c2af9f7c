#pragma once

#include <string>

#include "system/error.hpp"

namespace kestrova {

// The stored password cannot be read here, though the keyring (or DPAPI) answered: the
// value is broken or altered, or was protected by another user, on another machine or
// with a key that is gone. The user who knows the password can store it anew.
class UnreadablePassword : public Error {
public:
    using Error::Error;
};

// Password text to its stored form (one ASCII string) and back; bound to the current
// user (Windows: DPAPI; Linux: a key in the user's Secret Service keyring). Either may
// be called on any thread, one call at a time: the start reads the password on the UI
// thread, the lock on its worker. On Linux a locked keyring is asked to unlock itself
// first, which may show the desktop's own prompt and wait for it; a refused unlock or
// an unreachable keyring throws Error, a value that does not open UnreadablePassword.
std::string dpapi_encrypt(const std::string& text);
std::string dpapi_decrypt(const std::string& value);

// Base64, standard alphabet with padding. Decoding skips characters outside the
// alphabet; a non-ASCII character or incomplete groups are errors.
std::string base64_encode(const std::string& bytes);
std::string base64_decode(const std::string& text);

}  // namespace kestrova
