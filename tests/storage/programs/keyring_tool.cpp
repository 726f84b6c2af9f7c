// Test helper for the password protection: runs its commands in order against the
// keyring of the session it was started in and prints one line per command,
// "ok <result>" or "error <message>" (line breaks in a message shown as " / ").
//
//   encrypt TEXT    dpapi_encrypt(TEXT)
//   decrypt VALUE   dpapi_decrypt(VALUE)
//   decrypt-last    dpapi_decrypt of the last value that encrypt printed
//   lock            locks every collection of the keyring
//   lock-other      adds a second collection beside the default one and locks it
//   count           the number of the program's key items (locked ones included)
//   refuse-prompts  takes the desktop's prompter name on the bus and refuses every
//                   prompt the keyring opens (as a user who dismisses it would)
//   prompts         the number of prompts refused so far
//   race N          N copies of this program encrypt at the same moment; then every
//                   value they printed is decrypted here ("ok" only if all open)
#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "storage/app_folders.hpp"
#include "storage/password_protection.hpp"
#include "system/error.hpp"
#include "system/process.hpp"

#ifndef _WIN32
#include <libsecret/secret.h>
#endif

using namespace kestrova;

namespace {

std::string one_line(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += " / ";
        else
            out += c;
    }
    return out;
}

#ifndef _WIN32
SecretService* service_or_throw() {
    GError* error = nullptr;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    if (service == nullptr) {
        std::string message = error ? error->message : "no service";
        if (error) g_error_free(error);
        throw Error(message);
    }
    return service;
}

void lock_keyring() {
    SecretService* service = service_or_throw();
    GList* collections = secret_service_get_collections(service);
    GError* error = nullptr;
    secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
    if (error) {
        std::string message = error->message;
        g_error_free(error);
        throw Error(message);
    }
}

// gnome-keyring makes a collection without a prompt only through its own interface,
// given the new collection's password in a "plain" session.
void add_locked_collection() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    auto call = [&](const char* interface, const char* method, GVariant* arguments,
                    const char* reply) {
        GVariant* result = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", interface, method,
            arguments, G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (result == nullptr) {
            std::string message = std::string(method) + ": " + (error ? error->message : "?");
            if (error) g_error_free(error);
            throw Error(message);
        }
        return result;
    };
    if (bus == nullptr) throw Error(error ? error->message : "no session bus");
    GVariant* opened = call("org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", nullptr, &session);

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("Zweiter"));
    const char password[] = "zweites-passwort";
    GVariant* master = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, sizeof password - 1, 1),
        "text/plain");
    GVariant* created = call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                             "CreateWithMasterPassword",
                             g_variant_new("(@a{sv}@(oayays))", g_variant_builder_end(&properties),
                                           master),
                             "(o)");
    const gchar* collection = nullptr;
    g_variant_get(created, "(&o)", &collection);
    const gchar* paths[] = {collection, nullptr};
    GVariant* locked = call("org.freedesktop.Secret.Service", "Lock",
                            g_variant_new("(^ao)", paths), "(aoo)");
    g_variant_unref(locked);
    g_variant_unref(created);
    g_variant_unref(opened);
    g_object_unref(bus);
}

std::atomic<int> refused_prompts{0};

// gnome-keyring shows its unlock prompt through the prompter that owns this name; a
// prompter that cannot begin counts as dismissed. The filter answers on the
// connection's own thread, so no main loop is needed.
GDBusMessage* refuse_prompt(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                            gpointer) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    const gchar* member = g_dbus_message_get_member(message);
    if (member != nullptr && std::string(member) == "BeginPrompting") ++refused_prompts;
    GDBusMessage* reply = g_dbus_message_new_method_error(
        message, "org.freedesktop.DBus.Error.AccessDenied", "Prompt refused");
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
    g_object_unref(reply);
    g_object_unref(message);
    return nullptr;
}

void refuse_prompts() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* bus =
        address == nullptr
            ? nullptr
            : g_dbus_connection_new_for_address_sync(
                  address,
                  static_cast<GDBusConnectionFlags>(
                      G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &error);
    g_free(address);
    if (bus == nullptr) {
        std::string message = error ? error->message : "no session bus";
        if (error) g_error_free(error);
        throw Error(message);
    }
    // Kept for the rest of the run: the name goes with the connection.
    g_dbus_connection_add_filter(bus, refuse_prompt, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (owned == nullptr) {
        std::string message = error ? error->message : "RequestName failed";
        if (error) g_error_free(error);
        throw Error(message);
    }
    guint32 answer = 0;
    g_variant_get(owned, "(u)", &answer);
    g_variant_unref(owned);
    if (answer != 1) throw Error("the prompter name is taken");
}

int count_key_items() {
    SecretService* service = service_or_throw();
    // Matches the items by their attribute alone, whatever schema name they carry.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("application"), const_cast<char*>(APP_NAME));
    GError* error = nullptr;
    GList* items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL,
                                              nullptr, &error);
    g_hash_table_unref(attributes);
    g_object_unref(service);
    if (error) {
        std::string message = error->message;
        g_error_free(error);
        throw Error(message);
    }
    int count = 0;
    for (GList* node = items; node != nullptr; node = node->next) {
        gchar* label = secret_item_get_label(static_cast<SecretItem*>(node->data));
        if (label != nullptr && std::string(label) == APP_NAME) ++count;
        g_free(label);
    }
    g_list_free_full(items, g_object_unref);
    return count;
}
#endif

std::string race(int copies) {
    const auto self = executable_directory() / "keyring_tool";
    std::vector<std::string> outputs(static_cast<std::size_t>(copies));
    std::vector<std::thread> threads;
    for (int i = 0; i < copies; ++i)
        threads.emplace_back([&, i] {
            try {
                outputs[static_cast<std::size_t>(i)] =
                    run_process(self, {"encrypt", "Wert " + std::to_string(i)}).standard_output;
            } catch (const std::exception& e) {
                outputs[static_cast<std::size_t>(i)] = std::string("error ") + e.what();
            }
        });
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < copies; ++i) {
        const std::string& output = outputs[static_cast<std::size_t>(i)];
        if (output.rfind("ok ", 0) != 0) throw Error("copy " + std::to_string(i) + ": " + output);
        const std::string value = output.substr(3, output.find('\n') - 3);
        if (dpapi_decrypt(value) != "Wert " + std::to_string(i))
            throw Error("copy " + std::to_string(i) + " decrypted to another text");
    }
    return std::to_string(copies) + " values open";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string last_value;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& command = args[i];
        const bool takes_argument =
            command == "encrypt" || command == "decrypt" || command == "race";
        if (takes_argument && i + 1 >= args.size()) {
            std::fprintf(stderr, "%s needs an argument\n", command.c_str());
            return 2;
        }
        try {
            std::string result;
            if (command == "encrypt") {
                result = last_value = dpapi_encrypt(args[++i]);
            } else if (command == "decrypt") {
                result = dpapi_decrypt(args[++i]);
            } else if (command == "decrypt-last") {
                result = dpapi_decrypt(last_value);
            } else if (command == "race") {
                result = race(std::stoi(args[++i]));
#ifndef _WIN32
            } else if (command == "lock") {
                lock_keyring();
            } else if (command == "lock-other") {
                add_locked_collection();
            } else if (command == "refuse-prompts") {
                refuse_prompts();
            } else if (command == "prompts") {
                result = std::to_string(refused_prompts.load());
            } else if (command == "count") {
                result = std::to_string(count_key_items());
#endif
            } else {
                std::fprintf(stderr, "unknown command %s\n", command.c_str());
                return 2;
            }
            std::printf("ok %s\n", result.c_str());
        } catch (const std::exception& e) {
            std::printf("error %s\n", one_line(e.what()).c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}
