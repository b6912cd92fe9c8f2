/*
 * Loads Qt's Russian base translation from Qt's installed translations folder and installs it on
 * the running application at most once.
 */
#include "common/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace qub {

bool InstallQtRussianTranslations() {
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object nothing is installed and false is answered.
    if (!app)
        return false;
    // Owned by the application and kept for its life; installed once.
    static QTranslator* translator = nullptr;
    if (translator)
        return true;
    auto* loaded = new QTranslator(app);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!loaded->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"),
                      QStringLiteral("_"), folder)) {
        // A failed load leaves translator null, so a later call tries again.
        delete loaded;
        return false;
    }
    QCoreApplication::installTranslator(loaded);
    translator = loaded;
    return true;
}

} // namespace qub
