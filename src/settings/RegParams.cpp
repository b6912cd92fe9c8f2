/*
 * Keeps named parameters in a list sorted by name ignoring case, found by binary search, and
 * mirrors changes to a registry section through the owned TPmRegistry. A subclass declares every
 * parameter by calling SetValue inside SetDefaults. Reset runs SetDefaults with writing switched
 * off. Load resets and then overwrites each value from the registry. SetValue is the only path
 * that inserts entries, which it does at the lower bound so the order holds, and the only one that
 * runs listeners or writes.
 */
#include "settings/RegParams.h"

#include "common/ClientVars.h"

namespace qub {

namespace {

QString notFound(const QString& name) {
    return QStringLiteral("Параметр %1 не найден").arg(name);
}

// The parameter type of a variant holding a new value.
TParamType typeOfVariant(const QVariant& value) {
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
        return tpInteger;
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return tpString;
    case QMetaType::Bool:
        return tpBool;
    // Refused here, so SetValue never creates a tpInt64 entry and the tpInt64 cases below never
    // run.
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        throw Exception(QStringLiteral("Параметр int64 пока не обрабатывается"));
    default:
        throw Exception(QStringLiteral("Неверный тип параметра"));
    }
}

} // namespace

// A subclass constructor runs after this and may move the section before anything is read.
TParams::TParams() : FReg(std::make_unique<TPmRegistry>()) {
    FReg->SetRootSection(RegistryRoot());
    FReg->SetSection(QStringLiteral("Params"));
}

TParams::~TParams() = default;

// Finds the first index whose name is not less than name, ignoring case, which is also the
// insertion point. With A, C, E and "d": mid 1 gives C < d, so lo is 2. Mid 2 gives E ≥ d, so hi
// is 2. The result is 2.
int TParams::lowerBound(const QString& name) const {
    int lo = 0;
    int hi = int(FValueList.size());
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (FValueList[mid]->name.compare(name, Qt::CaseInsensitive) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

int TParams::FindParam(const QString& name) const {
    const int i = lowerBound(name);
    if (i < FValueList.size() && FValueList[i]->name.compare(name, Qt::CaseInsensitive) == 0)
        return i;
    throw Exception(notFound(name));
}

QVariant TParams::GetValue(const QString& name) const {
    return FValueList[FindParam(name)]->data->value;
}

TParamType TParams::ParamType(const QString& name) const {
    return FValueList[FindParam(name)]->data->vType;
}

QStringList TParams::Names() const {
    QStringList names;
    for (const auto& entry : FValueList)
        names.append(entry->name);
    return names;
}

void TParams::SetValue(const QString& name, const QVariant& value) {
    const int i = lowerBound(name);
    std::shared_ptr<Entry> entry;
    if (i < FValueList.size() && FValueList[i]->name.compare(name, Qt::CaseInsensitive) == 0) {
        entry = FValueList[i];
        // An equal value returns before listeners or the registry see it, so a repeated
        // SetDefaults with unchanged values is quiet.
        if (entry->data->value == value)
            return;
        entry->data->value = value;
        if (entry->data->listeners) {
            // A listener may add or remove listeners: walk a copy.
            const QList<TClientParamsListener> listeners = *entry->data->listeners;
            for (TClientParamsListener listener : listeners)
                listener();
        }
    } else {
        entry = std::make_shared<Entry>();
        entry->name = name;
        entry->data = std::make_unique<TParamData>();
        // The first value fixes the type for good. Later values of another type are converted by
        // writeThrough and Load.
        entry->data->vType = typeOfVariant(value);
        entry->data->value = value;
        FValueList.insert(i, entry);
    }
    // In mdSetDefault (during Reset) the value changes and listeners run, but the registry keeps
    // its old value.
    if (FMode == mdNormal)
        writeThrough(*entry);
}

void TParams::writeThrough(const Entry& entry) {
    const QVariant& value = entry.data->value;
    switch (entry.data->vType) {
    case tpInteger:
        FReg->WriteInteger(entry.name, value.toInt());
        break;
    case tpBool:
        FReg->WriteBool(entry.name, value.toBool());
        break;
    case tpString:
        FReg->WriteString(entry.name, value.toString());
        break;
    case tpInt64:
        break;
    }
}

void TParams::Reset() {
    const TParamMode previous = FMode;
    FMode = mdSetDefault;
    // The mode is restored on the throwing path too, so a failing SetDefaults cannot leave later
    // SetValue calls without writing.
    try {
        SetDefaults();
    } catch (...) {
        FMode = previous;
        throw;
    }
    FMode = previous;
}

void TParams::Load() {
    // Reset first, so every declared parameter exists and its default becomes the fallback of the
    // read.
    Reset();
    for (const auto& entry : FValueList) {
        TParamData& data = *entry->data;
        switch (data.vType) {
        case tpInteger:
            // Assigned directly rather than through SetValue, so loading neither runs listeners
            // nor writes back.
            data.value = QVariant(FReg->ReadInteger(entry->name, data.value.toInt()));
            break;
        case tpBool:
            data.value = QVariant(FReg->ReadBool(entry->name, data.value.toBool()));
            break;
        case tpString:
            data.value = QVariant(FReg->ReadString(entry->name, data.value.toString()));
            break;
        case tpInt64:
            break;
        }
    }
}

void TParams::addListener(const QString& paramName, TClientParamsListener listener) {
    TParamData& data = *FValueList[FindParam(paramName)]->data;
    if (!data.listeners)
        data.listeners = std::make_unique<QList<TClientParamsListener>>();
    // Function pointers compare by address, so adding the same procedure twice keeps one copy.
    if (!data.listeners->contains(listener))
        data.listeners->append(listener);
}

void TParams::removeListener(const QString& paramName, TClientParamsListener listener) {
    TParamData& data = *FValueList[FindParam(paramName)]->data;
    if (data.listeners)
        data.listeners->removeOne(listener);
}

} // namespace qub
