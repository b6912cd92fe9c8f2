/*
 * Keeps the client's process-wide settings in one function-local static record, read and written
 * field by field under one shared mutex. Getters return a copy taken under the lock; the registry
 * root is the one value computed from another field at each read.
 */
#include "common/ClientVars.h"

#include <QMutex>
#include <QMutexLocker>

namespace qub {

namespace {

struct Vars {
    QString productKey = QStringLiteral("ClientUpdater");
    QString clientIniFileName = QStringLiteral("Qub2Clnt.ini");
    QString registryRoot; // empty: derived from productKey
    QString instancePrefix;
    QString regName;
    QString logSuffix;
};

QMutex& mutex() {
    static QMutex m;
    return m;
}

Vars& vars() {
    static Vars v;
    return v;
}

// Selects the field by pointer to member, so every getter shares this one locked read.
QString get(QString Vars::*field) {
    QMutexLocker lock(&mutex());
    return vars().*field;
}

void set(QString Vars::*field, const QString& value) {
    QMutexLocker lock(&mutex());
    vars().*field = value;
}

} // namespace

QString ProductKey() {
    return get(&Vars::productKey);
}
void SetProductKey(const QString& value) {
    set(&Vars::productKey, value);
}

QString ClientExeName() {
    return QStringLiteral("Dravik.exe");
}

QString ClientIniFileName() {
    return get(&Vars::clientIniFileName);
}
void SetClientIniFileName(const QString& value) {
    set(&Vars::clientIniFileName, value);
}

// Locks directly instead of using get, because the default reads productKey under the same lock;
// while registryRoot stays empty, each call rebuilds the path from the current productKey.
QString RegistryRoot() {
    QMutexLocker lock(&mutex());
    if (vars().registryRoot.isEmpty())
        return QStringLiteral("\\Software\\Velori\\") + vars().productKey + QStringLiteral("\\");
    return vars().registryRoot;
}
void SetRegistryRoot(const QString& value) {
    set(&Vars::registryRoot, value);
}

QString InstancePrefix() {
    return get(&Vars::instancePrefix);
}
void SetInstancePrefix(const QString& value) {
    set(&Vars::instancePrefix, value);
}

QString RegName() {
    return get(&Vars::regName);
}
void SetRegName(const QString& value) {
    set(&Vars::regName, value);
}

QString LogSuffix() {
    return get(&Vars::logSuffix);
}
void SetLogSuffix(const QString& value) {
    set(&Vars::logSuffix, value);
}

void ResetClientVars() {
    QMutexLocker lock(&mutex());
    vars() = Vars();
}

} // namespace qub
