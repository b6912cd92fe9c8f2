/*
 * Keeps a process-wide registry of transport factories keyed by upper-cased mode, plus an optional
 * replacement for reading client ini values, both behind one mutex. Each lookup copies the factory
 * or provider out under the lock and calls it after release. A factory or provider may therefore
 * use this registry itself without deadlocking, and a concurrent replacement does not disturb a
 * call in progress.
 */
#include "server/session/NServerIntf.h"

#include "platform/IniFile.h"
#include "server/errors/NError.h"
#include "settings/ClientIniParams.h"

#include <QMap>
#include <QMutex>
#include <QMutexLocker>

namespace qub {

namespace {

struct Factories {
    QMutex lock;
    QMap<QString, ServerConnectionFactory> byMode;
    ClientIniValueProvider iniProvider;
};

Factories& factories() {
    static Factories f;
    return f;
}

} // namespace

void RegisterServerConnection(const QString& mode, ServerConnectionFactory factory) {
    Factories& f = factories();
    QMutexLocker locker(&f.lock);
    // The mode is upper-cased here and at lookup, so "http" and "HTTP" share one entry;
    // registering again replaces the earlier factory.
    f.byMode.insert(mode.toUpper(), std::move(factory));
}

INServerConnectionPtr CreateServerConnection(const QString& mode, const IniFile* ini) {
    ServerConnectionFactory factory;
    {
        Factories& f = factories();
        QMutexLocker locker(&f.lock);
        factory = f.byMode.value(mode.toUpper());
    }
    if (!factory)
        throw ENError(
            QStringLiteral("Транспорт %1 для связи с сервером приложений недоступен в этой сборке программы.")
                .arg(mode.isEmpty() ? QStringLiteral("CORBA") : mode.toUpper()));
    return factory(ini);
}

ClientIniValueProvider SetClientIniValueProvider(ClientIniValueProvider provider) {
    Factories& f = factories();
    QMutexLocker locker(&f.lock);
    ClientIniValueProvider old = std::move(f.iniProvider);
    f.iniProvider = std::move(provider);
    return old;
}

QString ServerClientIniValue(const QString& name) {
    ClientIniValueProvider provider;
    {
        Factories& f = factories();
        QMutexLocker locker(&f.lock);
        provider = f.iniProvider;
    }
    return provider ? provider(name) : GetClientIniValue(name);
}

qint64 MaxAnswerSize(const IniFile* ini, qint64 defaultSize) {
    const QString key = QStringLiteral("MaxAnswerMB");
    const QString text =
        (ini ? ini->read_string(QStringLiteral("SERVER"), key) : ServerClientIniValue(key)).trimmed();
    bool ok = false;
    const int megabytes = text.toInt(&ok);
    // Accepts only whole numbers from 1 to 2047. For example, 64 gives 67108864 bytes, while 0,
    // 2048 or "1.5" fall back to defaultSize.
    if (!ok || megabytes < 1 || megabytes > 2047)
        return defaultSize;
    return qint64(megabytes) * 1024 * 1024;
}

} // namespace qub
