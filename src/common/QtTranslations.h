#pragma once
// Qt's own texts (standard buttons, input boxes, the context menus of edit
// boxes, file dialogs) in Russian, as every other text a user reads.

namespace qub {

// Installs Qt's Russian translations (qtbase_ru, from the distribution's Qt
// translation files) into the running application, whatever the locale of
// the process. Answers false when the files are not there; Qt's texts then
// stay English and our own dialogs still carry their own Russian captions.
bool InstallQtRussianTranslations();

} // namespace qub
