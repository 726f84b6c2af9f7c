#pragma once

// What both halves of password_protection share (password_protection_posix.cpp: the
// Secret Service keyring and libsodium; password_protection_windows.cpp: DPAPI).

#include <string>

namespace kestrova::password_platform {

// Opened bytes as password text; bytes that are no UTF-8 throw UnreadablePassword.
std::string checked_utf8(std::string bytes);

// The stored value's bytes; a value that is no Base64 throws UnreadablePassword.
std::string stored_bytes(const std::string& value);

}  // namespace kestrova::password_platform
