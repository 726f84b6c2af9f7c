#include "storage/config.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>
#include <string>
#include <string_view>

#include "storage/app_folders.hpp"
#include "system/atomic_file.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "system/text.hpp"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string read_config_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error("Die Datei " + path_to_utf8(file) + " lässt sich nicht öffnen.");
    try {
        // A read error (a folder in place of the file, say) may surface as an exception
        // from the stream buffer rather than as a stream state.
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (in.bad()) throw std::ios_base::failure("read error");
        return bytes;
    } catch (const std::exception& e) {
        throw Error("Die Datei " + path_to_utf8(file) + " lässt sich nicht lesen: " + e.what());
    }
}

// The parser would skip a byte-order mark silently; an editor that added one has
// changed the file, so it counts as damage.
Config parse_config_text(const std::string& bytes) {
    if (bytes.starts_with(kByteOrderMark))
        throw Error("Die Datei beginnt mit einer Byte-Order-Markierung (BOM).");
    // Checked before parsing so that the log line names the cause and carries none of
    // the broken bytes.
    if (const auto at = first_invalid_utf8(bytes); at != std::string_view::npos)
        throw Error("Die Datei ist kein gültiges UTF-8 (Byte " + std::to_string(at) + ").");
    Config parsed;
    try {
        parsed = Config::parse(bytes);
    } catch (const Config::exception& e) {
        throw Error(std::string("Ungültiges JSON: ") + e.what());
    }
    if (!parsed.is_object()) throw Error("Die Datei enthält kein JSON-Objekt.");
    return parsed;
}

// Whole numbers too large for 64 bits, as written in the file, by their place in it (a
// JSON pointer). The parser keeps such a number only as a double, which would be written
// back as 1.2345678901234568e+29; its own digits go back wherever the record still holds
// the double they stand for.
using RawNumbers = std::map<std::string, std::string>;

std::string pointer_step(std::string_view key) {
    std::string step(1, '/');
    for (char c : key) {
        if (c == '~')
            step += "~0";
        else if (c == '/')
            step += "~1";
        else
            step += c;
    }
    return step;
}

// Built by appending: the cross compiler misreads "/" + std::string.
std::string index_step(std::size_t index) {
    std::string step(1, '/');
    step += std::to_string(index);
    return step;
}

bool is_integer_literal(const std::string& text) {
    const std::size_t digits = text.starts_with('-') ? 1 : 0;
    return text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos;
}

// Reads only the places and texts of such numbers; the record itself is parsed as usual.
class RawNumberReader : public nlohmann::json_sax<Config> {
public:
    RawNumbers numbers;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t& text) override {
        value();
        if (is_integer_literal(text)) numbers[pointer()] = text;
        return true;
    }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override {
        value();
        frames_.push_back({false, 0, {}});
        return true;
    }
    bool key(string_t& key) override {
        frames_.back().step = pointer_step(key);
        return true;
    }
    bool end_object() override {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        value();
        frames_.push_back({true, 0, {}});
        return true;
    }
    bool end_array() override {
        frames_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    struct Frame {
        bool array;
        std::size_t next;
        std::string step;
    };
    std::vector<Frame> frames_;

    // Every value in an array takes the next index.
    bool value() {
        if (!frames_.empty() && frames_.back().array)
            frames_.back().step = index_step(frames_.back().next++);
        return true;
    }
    std::string pointer() const {
        std::string result;
        for (const auto& frame : frames_) result += frame.step;
        return result;
    }
};

// The numbers of the file on disk now; a file that cannot be read has none.
RawNumbers raw_numbers_on_disk() {
    RawNumberReader reader;
    try {
        const std::string bytes = read_config_file(CONFIG_FILE());
        Config::sax_parse(bytes, &reader);
    } catch (const std::exception&) {
        return {};
    }
    return reader.numbers;
}

// The layout of dump(2) (two-space indent, ": ", empty containers as "{}"/"[]",
// non-ASCII as itself), with the file's own digits for numbers in `raw`.
void write_value(const Config& value, const RawNumbers& raw, const std::string& pointer,
                 int depth, std::string& out) {
    const bool object = value.is_object();
    if (object || value.is_array()) {
        if (value.empty()) {
            out += object ? "{}" : "[]";
            return;
        }
        out += object ? "{\n" : "[\n";
        std::size_t index = 0;
        for (auto it = value.begin(); it != value.end(); ++it, ++index) {
            if (index > 0) out += ",\n";
            out.append(static_cast<std::size_t>(2 * (depth + 1)), ' ');
            std::string step;
            if (object) {
                out += Config(it.key()).dump() + ": ";
                step = pointer_step(it.key());
            } else {
                step = index_step(index);
            }
            write_value(*it, raw, pointer + step, depth + 1, out);
        }
        out += '\n';
        out.append(static_cast<std::size_t>(2 * depth), ' ');
        out += object ? '}' : ']';
        return;
    }
    if (value.is_number_float()) {
        const auto found = raw.find(pointer);
        if (found != raw.end() && Config::parse(found->second) == value) {
            out += found->second;
            return;
        }
    }
    out += value.dump();
}

std::string serialize(const Config& config, const RawNumbers& raw) {
    try {
        std::string out;
        write_value(config, raw, "", 0, out);
        return out;
    } catch (const Config::exception& e) {
        throw Error(std::string("Die Konfiguration lässt sich nicht speichern: ") + e.what());
    }
}

#ifdef _WIN32
std::string with_platform_line_ends(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}
#else
const std::string& with_platform_line_ends(const std::string& text) { return text; }
#endif

}  // namespace

Config default_config() {
    const fs::path documents = home_directory() / "Documents";
    Config config = Config::object();
    config["archive_path"] = path_text(documents / "Kestrova.7z");
    config["working_folder"] = path_text(documents / "Kestrova-Daten");
    config["password_dpapi"] = "";
    config["backup_count"] = 3;
    config["auto_open_explorer"] = true;
    return config;
}

Config load_config() {
    create_private_directories(APPDATA());
    create_private_directories(BACKUP_ROOT());

    Config config = default_config();
    try {
        const fs::path& file = CONFIG_FILE();
        std::error_code error;
        const bool present = fs::exists(file, error);
        if (error)
            throw Error("Die Datei " + path_to_utf8(file) +
                        " ist nicht zugänglich: " + error.message());
        if (present) {
            const Config stored = parse_config_text(read_config_file(file));
            // Known keys keep their place in the defaults; others follow in file order.
            for (const auto& [key, value] : stored.items()) config[key] = value;
        }
    } catch (const Error& e) {
        log("Konfiguration konnte nicht gelesen werden: " + e.message());
        return default_config();
    }
    return config;
}

std::optional<std::string> lock_refusal(const fs::path& folder, const fs::path& archive) {
    if (same_place(archive, folder)) return "Archiv und Arbeitsordner dürfen nicht identisch sein.";
    if (lies_inside(archive, folder)) return "Das Archiv darf nicht im Arbeitsordner liegen.";
    if (same_place(APPDATA(), folder) || lies_inside(APPDATA(), folder))
        return "Der Datenordner von Kestrova (" + path_to_utf8(APPDATA()) +
               ") darf nicht im Arbeitsordner liegen.";
    return std::nullopt;
}

std::string serialize_config(const Config& config) { return serialize(config, {}); }

void save_config(const Config& config) {
    create_private_directories(APPDATA());
    const std::string text = serialize(config, raw_numbers_on_disk());
    fs::path temporary = CONFIG_FILE();
    temporary.replace_extension(".tmp");
    // The file can hold the protected password: readable by the user alone.
    write_file_atomically(temporary, CONFIG_FILE(), with_platform_line_ends(text), true);
}

namespace {

Config::const_iterator find_setting(const Config& config, std::string_view key) {
    return config.find(std::string(key));
}

}  // namespace

std::string setting_text(const Config& config, std::string_view key) {
    const auto found = find_setting(config, key);
    if (found == config.end() || !found->is_string())
        throw Error("Die Einstellung \"" + std::string(key) + "\" ist kein Text.");
    return found->get<std::string>();
}

std::string setting_shown(const Config& config, std::string_view key) {
    const auto found = find_setting(config, key);
    if (found == config.end()) return {};
    return found->is_string() ? found->get<std::string>() : found->dump();
}

long long setting_whole_number(const Config& config, std::string_view key, long long missing) {
    const auto found = find_setting(config, key);
    if (found == config.end()) return missing;
    if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<long long>();
    if (found->is_number_unsigned()) {
        const auto value = found->get<unsigned long long>();
        constexpr auto kLargest = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
        return value > kLargest ? std::numeric_limits<long long>::max() : static_cast<long long>(value);
    }
    if (found->is_number_float()) {
        const double value = found->get<double>();
        if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.0e18)
            return static_cast<long long>(value);
    }
    throw Error("Die Einstellung \"" + std::string(key) +
                "\" in config.json ist keine ganze Zahl: " + found->dump());
}

bool setting_flag(const Config& config, std::string_view key, bool missing) {
    const auto found = find_setting(config, key);
    if (found == config.end()) return missing;
    if (found->is_boolean()) return found->get<bool>();
    if (found->is_number()) return found->get<double>() != 0.0;
    if (found->is_string()) return !found->get<std::string>().empty();
    return !found->is_null() && !found->empty();
}

}  // namespace kestrova
