#include "storage/password_protection.hpp"

#include <windows.h>

// wincrypt.h needs the types that windows.h declares, so it comes second.
#include <wincrypt.h>

#include <string>
#include <system_error>

#include "storage/app_folders.hpp"
#include "storage/password_protection_platform.hpp"
#include "system/error.hpp"

namespace kestrova {

using password_platform::checked_utf8;
using password_platform::stored_bytes;

// The Data Protection API binds the value to the user account.

namespace {

// The output buffer belongs to the system until LocalFree, on every path.
struct LocalBlob {
    DATA_BLOB blob{0, nullptr};
    LocalBlob() = default;
    LocalBlob(const LocalBlob&) = delete;
    LocalBlob& operator=(const LocalBlob&) = delete;
    ~LocalBlob() {
        if (blob.pbData != nullptr) LocalFree(blob.pbData);
    }
    std::string bytes() const {
        return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
    }
};

[[noreturn]] void throw_windows_error() {
    const DWORD code = GetLastError();
    throw_system_error(static_cast<int>(code));
}

DATA_BLOB input_blob(const std::string& bytes) {
    DATA_BLOB blob;
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return blob;
}

}  // namespace

std::string dpapi_encrypt(const std::string& text) {
    // The caller's buffer outlives the call; the API only reads it.
    DATA_BLOB input = input_blob(text);
    std::wstring description;
    for (const char* c = APP_NAME; *c != '\0'; ++c) description += static_cast<wchar_t>(*c);
    LocalBlob output;
    if (!CryptProtectData(&input, description.c_str(), nullptr, nullptr, nullptr, 0, &output.blob))
        throw_windows_error();
    return base64_encode(output.bytes());
}

std::string dpapi_decrypt(const std::string& value) {
    std::string protected_bytes = stored_bytes(value);
    DATA_BLOB input = input_blob(protected_bytes);
    LocalBlob output;
    // Another account or machine, or an altered value: DPAPI tells them apart by its
    // code alone, and the user's way out is the same for all.
    if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, 0, &output.blob))
        throw UnreadablePassword(system_error_text(
            std::error_code(static_cast<int>(GetLastError()), std::system_category())));
    return checked_utf8(output.bytes());
}

}  // namespace kestrova
