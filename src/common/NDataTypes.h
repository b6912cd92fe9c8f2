#pragma once
// The fixed, locale-independent text forms of values that cross the wire:
// date-times (YYYY-MM-DD, HH:MM:SS.ZZZ, joined by T) and variant arrays as
// delimited text; and the data type codes of server data set fields.
#include "common/DateTime.h"

#include <QString>
#include <QVariant>

namespace qub {

// The data type of a server data set field.
enum TNDataType : int { dtString = 0, dtDateTime = 1, dtLong = 2, dtCurrency = 3, dtBCD = 4, dtBinary = 5 };

// The shortest of "", "HH:MM:SS.ZZZ", "YYYY-MM-DD", "YYYY-MM-DDTHH:MM:SS.ZZZ" that keeps the value.
QString DateTimeToText(TDateTime value);
// Parses the forms above (10, 12, 21..23 characters; 24..29 use the first 23)
// and "" (0). Raises EConvertError "Can not convert string to TDateTime: <text>"
// for other lengths and for a non-digit in a date or time field, the date or
// time encode error for values that do not exist, and the integer conversion
// error for a millisecond part that is not a number.
TDateTime TextToDateTime(const QString& text);
// A one-dimensional array as "a;b;c" with LF, ";" and "\" escaped by "\";
// "emptyArray" for Empty, Null or an array without elements. Raises
// EVariantError for a value that is not a one-dimensional array.
QString VarArrayToText(const QVariant& value);
// Fills a new array of texts from delimited text: a QVariantList of count1
// elements (oneDimensional), or a VarArray2D count1 x count2 where ";" steps the
// first index and LF the second. CR is dropped, "\" takes the next character
// literally, text after the last separator is not stored. A store outside the
// bounds raises EVariantError "Variant or safe array index out of bounds".
// Counts that ask for more than 4096 values and more than the text's length
// plus one (each value takes at least its separator) raise EVariantError
// before anything is allocated.
void TextToVarArray(const QString& text, int count1, int count2, bool oneDimensional, QVariant& value);

} // namespace qub
