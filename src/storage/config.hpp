#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// The configuration record: keys kept in order (the five known ones first).
using Config = nlohmann::ordered_json;

Config default_config();

// Whether a lock keeps the replaced archive as the backup (encrypted) instead of the plain
// folder. Not among the defaults: a record without the key, every one written before
// the setting existed, keeps plain backups.
inline constexpr std::string_view ENCRYPTED_BACKUPS_KEY = "encrypted_backups";
inline constexpr bool ENCRYPTED_BACKUPS_DEFAULT = false;
Config load_config();
void save_config(const Config& config);

// The exact text that save_config writes (LF line ends; CR LF added on Windows on write).
std::string serialize_config(const Config& config);

// The one reading of each setting, for every unit: config.json may be edited by hand,
// so each kind has a single rule for values of another JSON type.
//
// Text: a JSON string as itself; a missing key or any other type throws Error
// ("Die Einstellung \"{key}\" ist kein Text.").
std::string setting_text(const Config& config, std::string_view key);
// The value as the user would read it: a string as itself, anything else in its JSON
// form, a missing key as empty text. For showing, never for using.
std::string setting_shown(const Config& config, std::string_view key);
// Whole number: an integer (an unsigned one beyond the signed range is clamped), or a
// float with no fraction (3.0); a missing key gives `missing`; anything else throws
// Error naming the key and the value.
long long setting_whole_number(const Config& config, std::string_view key, long long missing);
// Flag: a boolean as itself; a number is true unless 0; a string is true unless empty;
// null, an empty array or object false; a missing key gives `missing`.
bool setting_flag(const Config& config, std::string_view key, bool missing);

// Why a working folder cannot be locked with this archive, or nothing when it can: the
// archive is the folder or lies inside it (the lock would move it into the backups with
// the folder), or the folder is or holds the data folder (the lock would move the store
// into itself). The settings refuse such a place; the lock refuses one that a
// hand-edited config.json names. Both paths as the user gave them.
std::optional<std::string> lock_refusal(const std::filesystem::path& folder,
                                            const std::filesystem::path& archive);

}  // namespace kestrova
