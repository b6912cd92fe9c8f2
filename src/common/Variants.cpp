/*
 * Keeps Empty (an invalid QVariant) and Null (a std::nullptr_t value) apart, and converts variants
 * to text, integers and date-times by switching on the metatype id, raising EVariantError for any
 * type left over. Arrays come in two kinds: one-dimensional QVariantList or QStringList values,
 * and VarArray2D, a registered metatype holding a flat vector in which the first index runs
 * fastest. The private isList and is2D tests are shared by the conversions, which refuse arrays,
 * and by the array functions, which accept only them.
 */
#include "common/Variants.h"

#include "common/DateTime.h"
#include "common/NDataTypes.h"
#include "common/SysUtils.h"

#include <cmath>

namespace qub {

namespace {
// A QStringList also counts as a one-dimensional array, so VarArrayHighBound and VarArrayGet read
// both list kinds.
bool isList(const QVariant& v) {
    const int id = v.metaType().id();
    return id == QMetaType::QVariantList || id == QMetaType::QStringList;
}

// VarArray2D has no fixed id among the QMetaType enum values, so the whole metatype is compared.
bool is2D(const QVariant& v) {
    return v.metaType() == QMetaType::fromType<VarArray2D>();
}

[[noreturn]] void raiseBounds() {
    throw EVariantError(QString::fromLatin1(errtext::VarArrayBounds));
}

// Numbers in the platform's general form: up to 15 significant digits, "E" exponent without "+".
QString floatToStr(double value) {
    if (std::isnan(value))
        return QStringLiteral("NAN");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("INF") : QStringLiteral("-INF");
    QString text = QString::number(value, 'g', 15);
    const qsizetype e = text.indexOf(QLatin1Char('e'));
    if (e < 0)
        return text;
    QString mantissa = text.left(e);
    QString exponent = text.mid(e + 1);
    const bool negative = exponent.startsWith(QLatin1Char('-'));
    if (exponent.startsWith(QLatin1Char('+')) || negative)
        exponent.remove(0, 1);
    // At least one digit is kept, so an exponent of "00" becomes "0".
    while (exponent.size() > 1 && exponent.startsWith(QLatin1Char('0')))
        exponent.remove(0, 1);
    return mantissa + QLatin1Char('E') + (negative ? QStringLiteral("-") : QString()) + exponent;
}

// Empty and Null are tested first because their metatypes would otherwise fall to the default
// branch; other unnamed types report Qt's registered type name.
QString typeName(const QVariant& v) {
    if (IsEmpty(v))
        return QStringLiteral("Empty");
    if (IsNull(v))
        return QStringLiteral("Null");
    switch (v.metaType().id()) {
    case QMetaType::QString:
        return QStringLiteral("UnicodeString");
    case QMetaType::Double:
    case QMetaType::Float:
        return QStringLiteral("Double");
    case QMetaType::Bool:
        return QStringLiteral("Boolean");
    case QMetaType::QDateTime:
    case QMetaType::QDate:
        return QStringLiteral("Date");
    default:
        return QString::fromLatin1(v.typeName());
    }
}
} // namespace

QVariant MakeNull() {
    return QVariant::fromValue(nullptr);
}

QVariant MakeEmpty() {
    return QVariant();
}

bool IsNull(const QVariant& value) {
    return value.metaType() == QMetaType::fromType<std::nullptr_t>();
}

bool IsEmpty(const QVariant& value) {
    return !value.isValid();
}

bool IsNullOrEmpty(const QVariant& value) {
    return IsEmpty(value) || IsNull(value);
}

QString VarToStr(const QVariant& value) {
    if (IsNullOrEmpty(value))
        return QString();
    switch (value.metaType().id()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Bool:
        return BoolToStr(value.toBool());
    case QMetaType::Double:
    case QMetaType::Float:
        return floatToStr(value.toDouble());
    case QMetaType::QDateTime:
        return DateTimeToStr(DateTimeFromQDateTime(value.toDateTime()));
    case QMetaType::QDate:
        return DateTimeToStr(DateTimeFromQDate(value.toDate()));
    case QMetaType::QTime:
        return value.toTime().toString(QStringLiteral("hh:mm:ss"));
    case QMetaType::QByteArray:
        return QString::fromLatin1(value.toByteArray());
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        // Arrays have no text form, whether they are lists or VarArray2D.
        throw EVariantError(QString::fromLatin1(errtext::InvalidVarCast));
    default:
        break;
    }
    if (is2D(value))
        throw EVariantError(QString::fromLatin1(errtext::InvalidVarCast));
    // Any other type uses QVariant's own string conversion when Qt offers one.
    if (value.canConvert<QString>())
        return value.toString();
    throw EVariantError(QString::fromLatin1(errtext::InvalidVarCast));
}

// Empty gives 0, but Null reaches the default branch and raises.
int VarToInt(const QVariant& value) {
    if (IsEmpty(value))
        return 0;
    bool ok = false;
    int result = 0;
    switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: {
        // Every integer type is widened to qint64 and then range-checked, so a UInt of 3000000000
        // is refused instead of wrapping.
        const qint64 v = value.toLongLong(&ok);
        ok = ok && v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
        result = int(v);
        break;
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        // Under the default rounding mode halves go to even: 2.5 gives 2 and 3.5 gives 4. A NaN
        // fails both comparisons, so it raises.
        const double d = std::nearbyint(value.toDouble());
        ok = d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max();
        result = ok ? int(d) : 0;
        break;
    }
    case QMetaType::Bool:
        ok = true;
        // True converts to -1, not 1.
        result = value.toBool() ? -1 : 0;
        break;
    case QMetaType::QString:
        ok = TryStrToInt(value.toString(), result);
        break;
    default:
        break;
    }
    if (!ok)
        throw EVariantError(QStringLiteral("Could not convert variant of type (%1) into type (Integer)")
                                .arg(typeName(value)));
    return result;
}

QVariant VarFromDateTime(TDateTime value) {
    return DateTimeToQDateTime(value);
}

TDateTime VarToDateTime(const QVariant& value) {
    switch (value.metaType().id()) {
    case QMetaType::QDateTime:
        return DateTimeFromQDateTime(value.toDateTime());
    case QMetaType::QDate:
        return DateTimeFromQDate(value.toDate());
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::LongLong:
        // A number is taken as it stands as the date-time value.
        return value.toDouble();
    case QMetaType::QString:
        try {
            // A failed text parse is not passed on as EConvertError; it falls through so that the
            // caller gets the same EVariantError, naming the type, as for any other type.
            return TextToDateTime(value.toString());
        } catch (const EConvertError&) {
        }
        break;
    default:
        break;
    }
    throw EVariantError(
        QStringLiteral("Could not convert variant of type (%1) into type (Date)").arg(typeName(value)));
}

// Negative counts become 0. The product is taken in qsizetype so that a large count1 × count2
// cannot overflow int.
VarArray2D::VarArray2D(int count1, int count2)
    : count1_(qMax(count1, 0)), count2_(qMax(count2, 0)),
      data_(qsizetype(count1_) * count2_, QVariant(QString())) {}

const QVariant& VarArray2D::at(int i, int j) const {
    if (i < 0 || i >= count1_ || j < 0 || j >= count2_)
        raiseBounds();
    // The element sits at index j × count1 + i; in a 3 × 2 array, (1, 1) is at 1×3+1 = 4.
    return data_[qsizetype(j) * count1_ + i];
}

void VarArray2D::set(int i, int j, const QVariant& value) {
    if (i < 0 || i >= count1_ || j < 0 || j >= count2_)
        raiseBounds();
    data_[qsizetype(j) * count1_ + i] = value;
}

QList<QVariantList> VarArray2D::rows() const {
    QList<QVariantList> result;
    result.reserve(count2_);
    for (int j = 0; j < count2_; ++j)
        result.append(
            QVariantList(data_.begin() + qsizetype(j) * count1_, data_.begin() + qsizetype(j + 1) * count1_));
    return result;
}

bool IsVarArray(const QVariant& value) {
    return isList(value) || is2D(value);
}

int VarArrayDimCount(const QVariant& value) {
    return isList(value) ? 1 : is2D(value) ? 2 : 0;
}

// dim counts from 1. A list has dimension 1 only, and a VarArray2D has dimensions 1 and 2.
int VarArrayHighBound(const QVariant& value, int dim) {
    if (isList(value)) {
        if (dim != 1)
            raiseBounds();
        return int(value.metaType().id() == QMetaType::QStringList ? value.toStringList().size()
                                                                   : value.toList().size()) -
               1;
    }
    if (is2D(value)) {
        const VarArray2D a = value.value<VarArray2D>();
        if (dim == 1)
            return a.count1() - 1;
        if (dim == 2)
            return a.count2() - 1;
        // raiseBounds never returns, so a bad dimension of a 2-D array does not reach the "not an
        // array" error.
        raiseBounds();
    }
    throw EVariantError(QString::fromLatin1(errtext::VarNotArray));
}

QVariant VarArrayCreate1D(int count) {
    // A negative count gives an empty list. The elements are empty QStrings, not Empty variants.
    return QVariantList(qMax(count, 0), QVariant(QString()));
}

// A VarArray2D is refused here as "not an array"; it is read through VarArray2D::at.
QVariant VarArrayGet(const QVariant& array, int i) {
    if (!isList(array))
        throw EVariantError(QString::fromLatin1(errtext::VarNotArray));
    if (array.metaType().id() == QMetaType::QStringList) {
        const QStringList list = array.toStringList();
        if (i < 0 || i >= list.size())
            raiseBounds();
        return list[i];
    }
    const QVariantList list = array.toList();
    if (i < 0 || i >= list.size())
        raiseBounds();
    return list[i];
}

} // namespace qub
