#pragma once
// Variants are QVariant, with two different "no value" states kept apart:
// Empty (an invalid QVariant: nothing was ever assigned) and Null (a value
// that says "absent", held as std::nullptr_t). Variant arrays are QVariantList
// (one dimension, indexes from 0) and VarArray2D (two dimensions). A date-time
// variant holds a local QDateTime (VarFromDateTime / VarToDateTime).
#include "common/DateTime.h"
#include "common/Exceptions.h"

#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVector>

namespace qub {

// A Null variant: a value that says "absent".
QVariant MakeNull();
// An Empty variant: no value at all (an invalid QVariant).
QVariant MakeEmpty();
// True for a Null variant only (not for Empty).
bool IsNull(const QVariant& value);
// True for an Empty variant only (not for Null).
bool IsEmpty(const QVariant& value);
// True for Null or Empty.
bool IsNullOrEmpty(const QVariant& value);

// The text form of a variant: empty for Null and Empty; "True"/"False" for
// Booleans; numbers in C-locale form ("." decimal separator, up to 15
// significant digits); date-times as DateTimeToStr; byte arrays as Latin-1.
// Raises EVariantError "Invalid variant type conversion" for arrays.
QString VarToStr(const QVariant& value);
// The integer value of a variant: Empty gives 0; numbers are rounded; texts are
// converted strictly (decimal). Raises EVariantError
// "Could not convert variant of type (<type>) into type (Integer)" otherwise (Null included).
int VarToInt(const QVariant& value);

// A date-time as a variant (a local QDateTime), so that it keeps its type.
QVariant VarFromDateTime(TDateTime value);
// The date-time of a variant: a QDateTime or QDate as is, a number as a day
// count, a text through TextToDateTime's forms; raises EVariantError
// "Could not convert variant of type (<type>) into type (Date)" otherwise (Null and Empty included).
TDateTime VarToDateTime(const QVariant& value);

// A two-dimensional variant array with indexes from 0: the first index
// (0..count1-1) runs fastest, as in a safe array; new elements are empty texts.
class VarArray2D {
public:
    VarArray2D() = default;
    // An array of count1 x count2 elements, each an empty QString.
    VarArray2D(int count1, int count2);

    int count1() const { return count1_; }
    int count2() const { return count2_; }
    // The element at (i, j); EVariantError "Variant or safe array index out of bounds" outside.
    const QVariant& at(int i, int j) const;
    // Stores the element at (i, j); EVariantError "Variant or safe array index out of bounds" outside.
    void set(int i, int j, const QVariant& value);
    // A row-major copy for callers that prefer rows: result[j][i].
    QList<QVariantList> rows() const;

    bool operator==(const VarArray2D& other) const = default;

private:
    int count1_ = 0;
    int count2_ = 0;
    QVector<QVariant> data_;
};

// True for a variant array of either kind (QVariantList, QStringList or VarArray2D).
bool IsVarArray(const QVariant& value);
// The number of dimensions of a variant array; 0 for anything else.
int VarArrayDimCount(const QVariant& value);
// The upper bound of a dimension (1-based, as the platform counts them):
// count - 1, so -1 for an array without elements. EVariantError
// "Variant is not an array" for a non-array, "Variant or safe array index out of bounds" for a bad dimension.
int VarArrayHighBound(const QVariant& value, int dim);
// A one-dimensional array of count empty texts.
QVariant VarArrayCreate1D(int count);
// The element i of a one-dimensional array; EVariantError
// "Variant or safe array index out of bounds" outside, "Variant is not an array" for a non-array.
QVariant VarArrayGet(const QVariant& array, int i);

} // namespace qub

Q_DECLARE_METATYPE(qub::VarArray2D)
