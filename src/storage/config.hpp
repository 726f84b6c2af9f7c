#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kestrova {

// The configuration record: keys kept in order (the five known ones first).
using Config = nlohmann::ordered_json;

Config default_config();
Config load_config();
void save_config(const Config& config);

// The exact text that save_config writes (LF line ends; CR LF added on Windows on write).
std::string serialize_config(const Config& config);

}  // namespace kestrova
