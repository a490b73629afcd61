#include "zksqlProxyExceptions.h"

#include "zkllUtils.h"

TzkFormatSettings zkSqlFormatSettings(TzkLCID lcid) {
  TzkFormatSettings fs = zkGetLocaleFormatSettings(lcid);
  fs.ThousandSeparator = ',';
  fs.DecimalSeparator = '.';
  fs.DateSeparator = '-';
  fs.ShortDateFormat = "yyyy-mm-dd";
  return fs;
}
