/*
 * Turns system-form paths into Linux paths through one mapper that any thread may replace, or else
 * by swapping backslashes for slashes, and normalizes path texts to the backslash form.
 */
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
    // The mapper is copied under the lock and called outside it, so a mapper that itself calls
    // SetNativePathMapper cannot deadlock on the mutex.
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

QString ShownPath(const QString& text) {
    QString result = text;
    result.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return result;
}

void SetNativePathMapper(NativePathMapper newMapper) {
    QMutexLocker lock(&mapperMutex());
    mapper() = std::move(newMapper);
}

QString NormalizePath(const QString& text) {
    if (text.isEmpty())
        return text;
    QString s = text;
    s.replace(QLatin1Char('/'), QLatin1Char('\\'));
    QString result;
    result.reserve(s.size());
    result.append(s[0]);
    // Each pair of backslashes collapses to one, while the first character is copied as is so a
    // leading share prefix survives: "\\srv//a\" becomes "\\srv\a".
    for (qsizetype i = 1; i < s.size(); ++i) {
        if (s[i] == QLatin1Char('\\') && i + 1 < s.size() && s[i + 1] == QLatin1Char('\\')) {
            result.append(QLatin1Char('\\'));
            ++i;
        } else {
            result.append(s[i]);
        }
    }
    while (result.size() >= 2 && result.endsWith(QLatin1Char('\\')))
        result.chop(1);
    return result;
}

} // namespace qub
