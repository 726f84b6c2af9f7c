#include "storage/password_protection.hpp"

#include <libsecret/secret.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/app_folders.hpp"
#include "storage/password_protection_platform.hpp"
#include "system/error.hpp"

namespace kestrova {

using password_platform::checked_utf8;
using password_platform::stored_bytes;

// One random 256-bit key per user lives in the Secret Service keyring (item
// "Kestrova"); the password is sealed with it (XChaCha20-Poly1305) and the stored form is
// Base64(tag + nonce + sealed bytes). Keys are only ever added, never replaced, and
// decryption tries every key of the program: two processes that create a key at the
// same moment each keep a key that opens their values, and both then settle on the
// oldest key for new ones.

namespace {

constexpr std::string_view kFormatTag{"KSB\x01", 4};
constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kMacBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr const char* kKeyAttribute = "application";

const char* const kUnreachable =
    "Der Schlüsselbund (Secret Service) ist nicht erreichbar, daher kann Kestrova das "
    "gespeicherte Passwort weder schützen noch lesen. Bitte melden Sie sich in einer "
    "Desktop-Sitzung mit Schlüsselbund an (zum Beispiel GNOME Keyring oder KeePassXC).";
const char* const kLocked =
    "Der Schlüsselbund ist gesperrt, daher kann Kestrova seinen Schlüssel darin nicht "
    "lesen. Bitte entsperren Sie den Schlüsselbund und versuchen Sie es erneut.";
const char* const kNoKey =
    "Im Schlüsselbund liegt kein Schlüssel von Kestrova. Das gespeicherte Passwort wurde "
    "unter einem anderen Benutzer, auf einem anderen Rechner oder mit einem inzwischen "
    "gelöschten Schlüssel geschützt.";
const char* const kNotOpened =
    "Das gespeicherte Passwort lässt sich mit dem Schlüssel im Schlüsselbund nicht öffnen: "
    "Es wurde verändert oder unter einem anderen Benutzer oder auf einem anderen Rechner "
    "geschützt.";
const char* const kBadFormat = "Das gespeicherte Passwort hat kein gültiges Format.";

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct ItemListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, ObjectUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Key bytes that wipe themselves.
struct Key {
    std::array<unsigned char, kKeyBytes> bytes{};
    Key() = default;
    Key(const Key& other) : bytes(other.bytes) {}
    Key& operator=(const Key& other) {
        bytes = other.bytes;
        return *this;
    }
    ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

void init_sodium() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = sodium_init() >= 0; });
    if (!ready) throw Error("Die Verschlüsselungsbibliothek libsodium ließ sich nicht starten.");
}

const SecretSchema* key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.kestrova.PasswordKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = kKeyAttribute;
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

AttributesPtr key_attributes() {
    AttributesPtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>(kKeyAttribute),
                        const_cast<char*>(APP_NAME));
    return attributes;
}

[[noreturn]] void throw_unreachable(const GError* error) {
    std::string message = kUnreachable;
    if (error != nullptr && error->message != nullptr)
        message += std::string("\n(") + error->message + ")";
    throw Error(message);
}

ServicePtr connect_service() {
    GError* raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
    ErrorPtr error(raw);
    if (!service) throw_unreachable(error.get());
    return service;
}

struct KeyItem {
    ItemPtr item;
    bool locked = false;
    std::optional<Key> key;  // the unlocked item's key, when its secret is one
    guint64 created = 0;
    std::string object_path;
};

std::optional<Key> key_from_secret(SecretItem* item) {
    SecretValuePtr value(secret_item_get_secret(item));
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* text = secret_value_get(value.get(), &length);
    if (text == nullptr || length != kKeyBytes * 2) return std::nullopt;
    Key key;
    std::size_t decoded = 0;
    if (sodium_hex2bin(key.bytes.data(), key.bytes.size(), text, length, nullptr, &decoded,
                       nullptr) != 0 ||
        decoded != kKeyBytes)
        return std::nullopt;
    return key;
}

// Every key item of the program, oldest first (ties by object path), so that every
// process picks the same one.
std::vector<KeyItem> find_key_items(SecretService* service) {
    GError* raw = nullptr;
    AttributesPtr attributes = key_attributes();
    // No SECRET_SEARCH_UNLOCK: the prompt is asked for only where no key can be read
    // (keys_after_unlock), not for every locked collection that holds one.
    ItemListPtr found(secret_service_search_sync(
        service, key_schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &raw));
    ErrorPtr error(raw);
    if (error) throw_unreachable(error.get());

    std::vector<KeyItem> items;
    for (GList* node = found.get(); node != nullptr; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        KeyItem entry;
        entry.item.reset(static_cast<SecretItem*>(g_object_ref(item)));
        entry.locked = secret_item_get_locked(item);
        if (!entry.locked) entry.key = key_from_secret(item);
        entry.created = secret_item_get_created(item);
        const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
        entry.object_path = path != nullptr ? path : "";
        items.push_back(std::move(entry));
    }
    std::stable_sort(items.begin(), items.end(), [](const KeyItem& a, const KeyItem& b) {
        if (a.created != b.created) return a.created < b.created;
        return a.object_path < b.object_path;
    });
    return items;
}

std::vector<Key> usable_keys(const std::vector<KeyItem>& items) {
    std::vector<Key> keys;
    for (const auto& item : items)
        if (item.key) keys.push_back(*item.key);
    return keys;
}

CollectionPtr default_collection(SecretService* service) {
    GError* raw = nullptr;
    CollectionPtr collection(secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    ErrorPtr error(raw);
    if (error) throw_unreachable(error.get());
    return collection;
}

// A locked keyring hides its items from a search just as a missing key would. Only the
// places of the program's key count: the items found (wherever they lie) and the
// default collection, where a new key goes; another locked collection is none of ours.
bool keyring_locked(SecretService* service, const std::vector<KeyItem>& items) {
    for (const auto& item : items)
        if (item.locked) return true;
    const CollectionPtr collection = default_collection(service);
    return collection && secret_collection_get_locked(collection.get());
}

// Asks the keyring to unlock the places of the program's key; the desktop shows its own
// prompt and this waits for the user's answer. True when anything was unlocked.
bool unlock_keyring(SecretService* service, const std::vector<KeyItem>& items) {
    std::vector<gpointer> objects;
    for (const auto& item : items)
        if (item.locked) objects.push_back(item.item.get());
    const CollectionPtr collection = default_collection(service);
    if (collection && secret_collection_get_locked(collection.get()))
        objects.push_back(collection.get());
    if (objects.empty()) return false;
    GList* list = nullptr;
    for (gpointer object : objects) list = g_list_append(list, object);
    GList* unlocked = nullptr;
    GError* raw = nullptr;
    const gint count = secret_service_unlock_sync(service, list, nullptr, &unlocked, &raw);
    g_list_free(list);
    ItemListPtr unlocked_list(unlocked);
    ErrorPtr error(raw);
    // A dismissed prompt or a failed one: either way the keyring stays locked.
    return !error && count > 0;
}

// The program's usable keys, oldest first. Where the keyring is locked it is asked to
// unlock itself once; refused, that is the error, since a locked keyring hides a key
// just as a missing one would.
std::vector<Key> keys_after_unlock(SecretService* service) {
    std::vector<KeyItem> items = find_key_items(service);
    std::vector<Key> keys = usable_keys(items);
    if (!keys.empty() || !keyring_locked(service, items)) return keys;
    if (!unlock_keyring(service, items)) throw Error(kLocked);
    items = find_key_items(service);
    keys = usable_keys(items);
    if (keys.empty() && keyring_locked(service, items)) throw Error(kLocked);
    return keys;
}

void store_new_key(SecretService* service) {
    CollectionPtr collection = default_collection(service);
    if (!collection)
        throw Error(
            "Der Schlüsselbund hat keine Standardsammlung, in der Kestrova seinen Schlüssel "
            "ablegen könnte. Bitte richten Sie in Ihrem Schlüsselbund eine Standardsammlung "
            "(zum Beispiel \"Anmeldung\") ein.");
    if (secret_collection_get_locked(collection.get())) throw Error(kLocked);

    Key key;
    randombytes_buf(key.bytes.data(), key.bytes.size());
    std::array<char, kKeyBytes * 2 + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), key.bytes.data(), key.bytes.size());
    SecretValuePtr value(secret_value_new(hex.data(), -1, "text/plain"));
    sodium_memzero(hex.data(), hex.size());

    AttributesPtr attributes = key_attributes();
    GError* raw = nullptr;
    // Never replace: a racing process may already have sealed a value with its key.
    ItemPtr item(secret_item_create_sync(collection.get(), key_schema(), attributes.get(), APP_NAME,
                                         value.get(), SECRET_ITEM_CREATE_NONE, nullptr, &raw));
    ErrorPtr error(raw);
    if (!item) {
        std::string message = "Kestrova konnte seinen Schlüssel nicht im Schlüsselbund ablegen.";
        if (error && error->message) message += std::string("\n(") + error->message + ")";
        throw Error(message);
    }
}

}  // namespace

std::string dpapi_encrypt(const std::string& text) {
    init_sodium();
    ServicePtr service = connect_service();
    std::vector<Key> keys = keys_after_unlock(service.get());
    if (keys.empty()) {
        store_new_key(service.get());
        // Read back and use whatever the keyring holds now, which may be a key that
        // another process stored a moment earlier.
        const std::vector<KeyItem> items = find_key_items(service.get());
        keys = usable_keys(items);
        if (keys.empty()) {
            if (keyring_locked(service.get(), items)) throw Error(kLocked);
            throw Error(
                "Der neue Schlüssel von Kestrova ließ sich im Schlüsselbund nicht "
                "wiederfinden.");
        }
    }
    const Key& key = keys.front();

    std::string sealed(kFormatTag.size() + kNonceBytes + text.size() + kMacBytes, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    std::copy(kFormatTag.begin(), kFormatTag.end(), sealed.begin());
    unsigned char* nonce = out + kFormatTag.size();
    randombytes_buf(nonce, kNonceBytes);
    unsigned long long sealed_length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        nonce + kNonceBytes, &sealed_length, reinterpret_cast<const unsigned char*>(text.data()),
        text.size(), reinterpret_cast<const unsigned char*>(kFormatTag.data()), kFormatTag.size(),
        nullptr, nonce, key.bytes.data());
    return base64_encode(sealed);
}

std::string dpapi_decrypt(const std::string& value) {
    const std::string bytes = stored_bytes(value);
    if (bytes.size() < kFormatTag.size() + kNonceBytes + kMacBytes ||
        std::string_view(bytes).substr(0, kFormatTag.size()) != kFormatTag)
        throw UnreadablePassword(kBadFormat);

    init_sodium();
    ServicePtr service = connect_service();
    const std::vector<Key> keys = keys_after_unlock(service.get());
    if (keys.empty()) throw UnreadablePassword(kNoKey);

    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* nonce = in + kFormatTag.size();
    const unsigned char* sealed = nonce + kNonceBytes;
    const std::size_t sealed_length = bytes.size() - kFormatTag.size() - kNonceBytes;
    std::string plain(sealed_length - kMacBytes, '\0');
    for (const Key& key : keys) {
        unsigned long long plain_length = 0;
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(
                reinterpret_cast<unsigned char*>(plain.data()), &plain_length, nullptr, sealed,
                sealed_length, in, kFormatTag.size(), nonce, key.bytes.data()) == 0) {
            plain.resize(plain_length);
            return checked_utf8(std::move(plain));
        }
    }
    throw UnreadablePassword(kNotOpened);
}

}  // namespace kestrova
