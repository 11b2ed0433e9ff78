/*
 * Turns the user's language choice into a Windows LANGID. GetUserDefaultLangID takes a nonzero
 * user.language_id setting first, then the first non-empty variable among LC_ALL, LC_MESSAGES and
 * LANG, which fromLocale looks up in a fixed table. US English stands in when none of these yields
 * an id.
 */
#include "win32/winnls.h"

#include <qv/settings.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr LANGID kUsEnglish = 0x0409;

struct LocaleRow {
  std::string_view locale;  // "ll" or "ll_CC"
  LANGID id;
};

// Regional variants first, then each language's default.
constexpr LocaleRow kLocales[] = {
    {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009}, {"de_CH", 0x0807}, {"de_AT", 0x0C07}, {"de_LU", 0x1007},
    {"de_LI", 0x1407}, {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C}, {"fr_LU", 0x140C}, {"fr_MC", 0x180C},
    {"es_MX", 0x080A}, {"es_AR", 0x2C0A}, {"it_CH", 0x0810}, {"pt_BR", 0x0416}, {"pt_PT", 0x0816}, {"zh_TW", 0x0404},
    {"zh_HK", 0x0C04}, {"zh_CN", 0x0804}, {"en", 0x0409},    {"de", 0x0407},    {"fr", 0x040C},    {"es", 0x0C0A},
    {"it", 0x0410},    {"ja", 0x0411},    {"ko", 0x0412},    {"zh", 0x0804},    {"pt", 0x0416},    {"nl", 0x0413},
    {"ru", 0x0419},    {"pl", 0x0415},    {"sv", 0x041D},    {"da", 0x0406},    {"fi", 0x040B},    {"nb", 0x0414},
    {"cs", 0x0405},    {"hu", 0x040E},    {"tr", 0x041F},    {"el", 0x0408},
};

// Returns 0 when neither the whole name nor its language part is listed. "de_DE.UTF-8" loses its
// encoding, misses as "de_DE", then matches "de" and gives 0x0407.
LANGID fromLocale(std::string_view locale) {
  const std::size_t end = locale.find_first_of(".@");
  if (end != std::string_view::npos) locale = locale.substr(0, end);
  for (const LocaleRow& row : kLocales)
    if (locale == row.locale) return row.id;
  const std::string_view language = locale.substr(0, locale.find('_'));
  for (const LocaleRow& row : kLocales)
    if (language == row.locale) return row.id;
  return 0;
}

}  // namespace

extern "C" LANGID WINAPI GetUserDefaultLangID(void) {
  if (const std::uint32_t configured = qv::unsignedSetting("user.language_id", 0, 0, 0xFFFF))
    return static_cast<LANGID>(configured);
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (!value || !*value) continue;
    const LANGID id = fromLocale(value);
    // The first variable that is set decides, even with an unknown name: LC_ALL=C gives US English
    // although LANG may name German.
    return id ? id : kUsEnglish;
  }
  return kUsEnglish;
}
