#pragma once
// A set of named, typed parameters with defaults and change listeners, loaded
// from one registry key and written through to it on every change.
#include "settings/PmRegistry.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <memory>

namespace qub {

// mdSetDefault while a set declares its defaults (nothing is written then).
enum TParamMode { mdNormal, mdSetDefault };
// The stored type of a parameter.
enum TParamType { tpInteger, tpBool, tpString, tpInt64 };
// A procedure told that a parameter's value has changed.
using TClientParamsListener = void (*)();

// One parameter: its value, type and listeners (none until the first addListener).
struct TParamData {
    QVariant value;
    TParamType vType = tpInteger;
    std::unique_ptr<QList<TClientParamsListener>> listeners;
};

// The parameter set. A concrete set declares its parameters in SetDefaults.
class TParams {
public:
    TParams();
    virtual ~TParams();
    TParams(const TParams&) = delete;
    TParams& operator=(const TParams&) = delete;

    // A copy of the current value; Exception "Параметр %s не найден" for an unknown name.
    QVariant GetValue(const QString& name) const;
    // Stores a value: an equal value changes nothing; a changed one runs the listeners; a new
    // name is declared with the type of the variant. Outside SetDefaults it is written through.
    void SetValue(const QString& name, const QVariant& value);
    // The index of the parameter in name order; Exception "Параметр %s не найден" when absent.
    int FindParam(const QString& name) const;
    // Puts every parameter back to its default (listeners of changed ones run, nothing is written).
    void Reset();
    // Reset, then reads every parameter from the registry with its default as default.
    // A failing read stops the load; values read before it stay.
    virtual void Load();
    // Adds a listener to a parameter unless it is already there.
    void addListener(const QString& paramName, TClientParamsListener listener);
    // Removes a listener; nothing when it is not registered.
    void removeListener(const QString& paramName, TClientParamsListener listener);

    // The registry section of the set.
    QString CurrentSection() const { return FReg->Section(); }
    void SetCurrentSection(const QString& value) { FReg->SetSection(value); }
    // The registry component of the set.
    TPmRegistry& Reg() { return *FReg; }
    // The parameter names in their sorted order.
    QStringList Names() const;
    // The stored type of a parameter; Exception "Параметр %s не найден" when absent.
    TParamType ParamType(const QString& name) const;

protected:
    // Declares every parameter with its default value through SetValue.
    virtual void SetDefaults() = 0;

private:
    struct Entry {
        QString name;
        std::unique_ptr<TParamData> data;
    };
    int lowerBound(const QString& name) const;
    void writeThrough(const Entry& entry);

    TParamMode FMode = mdNormal;
    QList<std::shared_ptr<Entry>> FValueList;
    std::unique_ptr<TPmRegistry> FReg;
};

} // namespace qub
