#pragma once
// Text helpers with the platform's rules that many layers share: trimming of
// blanks and control characters, strict decimal integers, Boolean words.
#include <QString>
#include <QStringList>

namespace qub {

// Removes leading and trailing characters up to U+0020 (blanks and control characters).
QString Trim(const QString& text);
// Removes leading characters up to U+0020.
QString TrimLeft(const QString& text);
// Removes trailing characters up to U+0020.
QString TrimRight(const QString& text);
// Equality without regard to the case of letters.
bool SameText(const QString& a, const QString& b);

// Strict decimal conversion: optional leading blanks, an optional sign, then
// digits only, within the 32-bit range. False (result untouched) otherwise.
bool TryStrToInt(const QString& text, int& result);
// TryStrToInt; raises EConvertError "'<text>' — неверное целое число" on failure.
int StrToInt(const QString& text);
// TryStrToInt; the default on failure.
int StrToIntDef(const QString& text, int defaultValue);
// The 64-bit forms of the three above.
bool TryStrToInt64(const QString& text, qint64& result);
qint64 StrToInt64(const QString& text);
qint64 StrToInt64Def(const QString& text, qint64 defaultValue);

// Boolean words: "True"/"False" (any case) or a strict integer (non-zero is true).
bool TryStrToBool(const QString& text, bool& result);
// TryStrToBool; raises EConvertError "'<text>' — неверное логическое значение" on failure.
bool StrToBool(const QString& text);
// "True" or "False"; with useBoolStrs false "-1" or "0", as the platform writes them.
QString BoolToStr(bool value, bool useBoolStrs = true);

// Splits a list as the platform's delimited-text reader does in non-strict
// mode with ";" as delimiter: items also end at blanks and control
// characters, and an item in double quotes may hold both ("" is one quote).
QStringList split_delimited(const QString& text);

} // namespace qub
