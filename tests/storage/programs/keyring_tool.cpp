// Test helper for the password protection: runs its commands in order against the
// keyring of the session it was started in and prints one line per command,
// "ok <result>" or "error <message>" (line breaks in a message shown as " / ").
//
//   encrypt TEXT    dpapi_encrypt(TEXT)
//   decrypt VALUE   dpapi_decrypt(VALUE)
//   decrypt-last    dpapi_decrypt of the last value that encrypt printed
//   lock            locks every collection of the keyring
//   count           the number of the program's key items (locked ones included)
//   race N          N copies of this program encrypt at the same moment; then every
//                   value they printed is decrypted here ("ok" only if all open)
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "storage/app_folders.hpp"
#include "storage/error.hpp"
#include "storage/password_protection.hpp"
#include "storage/process.hpp"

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
