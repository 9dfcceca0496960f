#pragma once
// The service keys of a state.json the loader rejected. Such a file is set
// aside whole, for the user to look at; its keys are not left in it in the
// clear. Each key found as a complete JSON string is taken out of the text
// and carried into the new settings, with the service address and origin it
// was saved for (so it is never sent anywhere else); the key store then moves
// it to the keyring as it does any key an older version left in state.json.
// A key whose text cannot be read (cut off, bytes that are not UTF-8) stays in
// the set-aside file, and the settings say so.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nw::secrets {

struct RejectedKeys {
    // What the new settings start with: the keys found and their services.
    std::map<std::string, nlohmann::json> settings;
    // The file's text with every key found replaced by "".
    std::string text;
    // Key settings ("ai.apiKey") whose text is still in `text`.
    std::vector<std::string> left;
};

RejectedKeys take_keys(std::string_view text);

// The setting that names the set-aside file still holding `setting`'s key.
std::string aside_setting(std::string_view setting);

}  // namespace nw::secrets
