// Process-wide settings: environment first, then the settings file, then
// the caller's default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// Value of `key`. The environment variable QV_SETTING_<KEY> (key upper-cased,
// '.' and '-' turned into '_') wins when it is set, even to an empty text;
// then a `key = value` line of the settings file; then `fallback`.
std::string setting(std::string_view key, std::string_view fallback);

// Value of `key` read as an unsigned decimal number in [min, max]. A value
// that is anything else (a sign, a fraction, trailing text, out of range or
// empty) is refused and `fallback` is used, so a typing slip can never turn
// a wait into an endless one.
std::uint32_t unsignedSetting(std::string_view key, std::uint32_t fallback, std::uint32_t min = 0,
                              std::uint32_t max = UINT32_MAX);

// The settings file in use: the one fixed by useSettingsFile, else
// $QUORVELAN_SETTINGS, else $XDG_CONFIG_HOME/quorvelan/settings.ini, else
// ~/.config/quorvelan/settings.ini.
std::string settingsFilePath();

// Fixes this process's settings file, whatever its environment says (the
// machine's server reads the machine's file, not a user's). Empty: none.
void useSettingsFile(std::string_view path);

// Adds the line `key = value` to the settings file, where it wins over any
// earlier line of the key. The file is written whole under a temporary name
// and renamed into place, with mode 0600 (it may hold a private key); folders
// made for it get mode 0700. On failure the file is as it was and `error`
// says which file could not be written and why.
bool storeSetting(std::string_view key, std::string_view value, std::string& error);

// Forget the cached file so that the next lookup reads it again (tests).
void reloadSettings();

// Environment variable that overrides `key`, e.g. "QV_SETTING_MAIL_COMPOSER".
std::string settingEnvName(std::string_view key);

}  // namespace qv
