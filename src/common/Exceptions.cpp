/*
 * Implements the error base class, which keeps its message both as text and as UTF-8 bytes, and
 * the mapping from errno codes to the Russian descriptions used in EOSError messages.
 * fromLastError reads errno and hands it to fromErrorCode, which joins the code and its
 * description.
 */
#include "common/Exceptions.h"

#include <cerrno>

namespace qub {

// The UTF-8 copy is kept beside the message so that what() can return a pointer that lives as long
// as the exception; SetMessage renews both together.
Exception::Exception(const QString& message) : message_(message), utf8_(message.toUtf8()) {}

Exception::~Exception() = default;

void Exception::SetMessage(const QString& message) {
    message_ = message;
    utf8_ = message.toUtf8();
}

// Points into utf8_, valid until SetMessage or destruction.
const char* Exception::what() const noexcept {
    return utf8_.constData();
}

void Abort() { throw EAbort(); }

QString SysErrorDescription(int errorCode) {
    // The descriptions a user of the client's platform knows; the process
    // locale (often C on servers and in scripts) has no say in them.
    switch (errorCode) {
    case 0:
        return QStringLiteral("Операция успешно завершена");
    case EPERM:
        return QStringLiteral("Операция не разрешена");
    case ENOENT:
        return QStringLiteral("Не удается найти указанный файл");
    case EIO:
        return QStringLiteral("Ошибка ввода-вывода");
    // ENXIO and ENODEV share one text, as do the paired cases below them.
    case ENXIO:
    case ENODEV:
        return QStringLiteral("Устройство не готово");
    case E2BIG:
        return QStringLiteral("Слишком длинный список аргументов");
    case EBADF:
        return QStringLiteral("Неверный дескриптор");
    case EAGAIN:
        return QStringLiteral("Ресурс временно недоступен");
    case ENOMEM:
        return QStringLiteral("Недостаточно памяти");
    case EACCES:
        return QStringLiteral("Отказано в доступе");
    case EBUSY:
    case ETXTBSY:
        return QStringLiteral(
            "Процесс не может получить доступ к файлу, так как этот файл занят другим процессом");
    case EEXIST:
        return QStringLiteral("Файл уже существует");
    case EXDEV:
        return QStringLiteral("Система не может переместить файл на другой диск");
    case ENOTDIR:
        return QStringLiteral("Указанный путь не является папкой");
    case EISDIR:
        return QStringLiteral("Указанный путь является папкой");
    case EINVAL:
        return QStringLiteral("Неверный параметр");
    case ENFILE:
    case EMFILE:
        return QStringLiteral("Слишком много открытых файлов");
    case EFBIG:
        return QStringLiteral("Файл слишком велик");
    case ENOSPC:
        return QStringLiteral("Недостаточно места на диске");
    case EROFS:
        return QStringLiteral("Носитель защищен от записи");
    case EMLINK:
        return QStringLiteral("Слишком много ссылок");
    case ENAMETOOLONG:
        return QStringLiteral("Имя файла или его расширение имеет слишком большую длину");
    case ENOTEMPTY:
        return QStringLiteral("Папка не пуста");
    case ELOOP:
        return QStringLiteral("Слишком много уровней символических ссылок");
    case EDQUOT:
        return QStringLiteral("Превышена дисковая квота");
    case ESRCH:
        return QStringLiteral("Процесс не найден");
    case EINTR:
        return QStringLiteral("Операция прервана");
    case ECONNREFUSED:
        return QStringLiteral(
            "Подключение не установлено, так как конечный компьютер отверг запрос на подключение");
    case ETIMEDOUT:
        return QStringLiteral("Превышено время ожидания");
    default:
        // Any code without a case gets its number: 9999 reads "Системная ошибка 9999".
        return QStringLiteral("Системная ошибка %1").arg(errorCode);
    }
}

// The message is the code line, CR LF, then the description; the code is also kept in ErrorCode
// for callers that test it.
EOSError EOSError::fromErrorCode(int errorCode) {
    return EOSError(
        QStringLiteral("Системная ошибка. Код: %1.\r\n%2").arg(errorCode).arg(SysErrorDescription(errorCode)),
        errorCode);
}

EOSError EOSError::fromLastError() {
    // errno is read when this is called, so it must come before any other call that may change
    // errno.
    return fromErrorCode(errno);
}

} // namespace qub
