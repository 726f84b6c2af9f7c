#pragma once

#include <string>

namespace kestrova {

// Password text to its stored form (one ASCII string) and back; bound to the current
// user (Windows: DPAPI; Linux: a key in the user's Secret Service keyring).
std::string dpapi_encrypt(const std::string& text);
std::string dpapi_decrypt(const std::string& value);

// Base64, standard alphabet with padding. Decoding skips characters outside the
// alphabet; a non-ASCII character or incomplete groups are errors.
std::string base64_encode(const std::string& bytes);
std::string base64_decode(const std::string& text);

}  // namespace kestrova
