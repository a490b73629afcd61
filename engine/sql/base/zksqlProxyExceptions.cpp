#include "zksqlProxyExceptions.h"

#include <map>
#include <memory>
#include <mutex>

#include "zkllUtils.h"

const TzkFormatSettings& zkSqlFormatSettings(TzkLCID lcid) {
  // Entries live until the process ends (never destroyed, as the locale
  // cache's): table proxies of any thread keep pointers to them.
  static std::mutex* mutex = new std::mutex;
  // Keyed by the locale's own settings (one per resolved locale: a default
  // locale resolves through the thread's).
  static auto* cache =
      new std::map<const TzkFormatSettings*, std::unique_ptr<const TzkFormatSettings>>;  // guarded by *mutex
  const TzkFormatSettings& base = zkGetLocaleFormatSettings(lcid);
  std::lock_guard<std::mutex> guard(*mutex);
  auto& slot = (*cache)[&base];
  if (!slot) {
    TzkFormatSettings fs = base;
    fs.ThousandSeparator = ',';
    fs.DecimalSeparator = '.';
    fs.DateSeparator = '-';
    fs.ShortDateFormat = "yyyy-mm-dd";
    slot = std::make_unique<const TzkFormatSettings>(std::move(fs));
  }
  return *slot;
}
