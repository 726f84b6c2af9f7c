#include "storage/secret_text.hpp"

#include <cstring>

#include "storage/secret_text_platform.hpp"

namespace kestrova {

SecretText::SecretText(std::string_view text)
    : data_(static_cast<char*>(secret_memory::allocate(text.size()))), size_(text.size()) {
    if (size_ != 0) std::memcpy(data_, text.data(), size_);
}

SecretText::~SecretText() { secret_memory::release(data_, size_); }

}  // namespace kestrova
