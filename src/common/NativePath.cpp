#include "common/NativePath.h"

#include <QMutex>
#include <QMutexLocker>

namespace qub {

namespace {
QMutex& mapperMutex() {
    static QMutex m;
    return m;
}
NativePathMapper& mapper() {
    static NativePathMapper m;
    return m;
}
} // namespace

QString ToNativePath(const QString& path) {
    NativePathMapper current;
    {
        QMutexLocker lock(&mapperMutex());
        current = mapper();
    }
    if (current)
        return current(path);
    QString result = path;
    result.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return result;
}

void SetNativePathMapper(NativePathMapper newMapper) {
    QMutexLocker lock(&mapperMutex());
    mapper() = std::move(newMapper);
}

} // namespace qub
