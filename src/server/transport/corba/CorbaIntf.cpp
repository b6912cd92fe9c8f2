/*
 * Connects the client to the application server through the COM objects of the Korvel library and
 * carries the task protocol over them. The constructor turns the CORBA ini settings into three
 * object locations and the SSL and answer-size options. Connect creates the ORB, applies SSL
 * settings to it when asked, then creates the data set provider, transact engine and session
 * provider, storing each under FLock as soon as it is ready. The job, status and metadata methods
 * copy the reference they need under the lock, make the call outside it, and raise the
 * not-connected error when the reference is null. Disconnect takes all four references out under
 * the lock at once, so any later call sees the connection as closed. Answers arrive as
 * task-allocator buffers, which are copied, freed, decompressed when marked and bounded by
 * FMaxAnswerSize.
 */
#include "server/transport/corba/CorbaIntf.h"

#include "common/ClientVars.h"
#include "platform/ComObj.h"
#include "platform/FileSystem.h"
#include "platform/IniFile.h"
#include "platform/KnownFolders.h"
#include "server/errors/NError.h"
#include "server/transport/corba/PmComObj.h"
#include "server/transport/http/CompressionUtils.h"

#include <QMutexLocker>
#include <exception>
#include <mutex>

namespace qub {

namespace {

const QString kCorbaSection = QStringLiteral("CORBA");
const QString kKorvelLibrary = QStringLiteral("Korvel.dll");
// The developers' build folder, where the library is looked for after the program's folder.
const QString kBuildFolder = QStringLiteral("x:\\build\\client");

// With a null ini the value comes from ServerClientIniValue instead of one file's CORBA section,
// so the default constructor path reads the client's own settings.
QString ini_value(const IniFile* ini, const QString& key) {
    return ini ? ini->read_string(kCorbaSection, key) : ServerClientIniValue(key);
}

// Builds one corbaloc address per server entry and joins them with ";". For example, entries "a:1"
// and "b:2" with service "TransactEngine" give
// "corbaloc:iiop:1.2@a:1/TransactEngine;corbaloc:iiop:1.2@b:2/TransactEngine".
QString location(const QStringList& entries, const QString& service) {
    QStringList parts;
    for (const QString& entry : entries)
        parts.append(QStringLiteral("corbaloc:iiop:1.2@") + entry + QLatin1Char('/') + service);
    return parts.join(QLatin1Char(';'));
}

// Copies a buffer the library allocated and frees it with the task allocator,
// whatever happens while copying.
QByteArray take_buffer(std::uint8_t* data, std::int32_t length) {
    struct Free {
        std::uint8_t* p;
        ~Free() { com::CoTaskMemFree(p); }
    } guard{data};
    // A negative length, or a positive length with a null pointer, is rejected with E_POINTER; a
    // zero length with a null pointer yields an empty array. In every case the guard still frees
    // the pointer.
    if (length < 0 || (length > 0 && !data))
        throw EOleSysError(QStringLiteral("Неверный буфер ответа сервера"), com::E_POINTER);
    return QByteArray(reinterpret_cast<const char*>(data), length);
}

QString answer_text(QByteArray bytes, qint64 maxSize) {
    DecompressIfMarked(bytes, maxSize);
    return QString::fromUtf8(bytes);
}

// A failed call's result as an error; an answer the library refused for its
// size is reported with the limit and its setting.
void check_answer(com::HRESULT hr, com::IUnknown* object, qint64 maxSize) {
    if (hr == korvel::KORVEL_E_ANSWER_TOO_LARGE)
        RaiseAnswerTooLarge(maxSize);
    OleCheck(hr, object);
}

// Marked noreturn, so callers that check a reference can rely on this call leaving the function.
[[noreturn]] void not_connected() {
    throw ENError(QStringLiteral("Соединение с сервером приложений (CORBA) не установлено."));
}

// Gives the three service settings of Connect to a service.
void bind_service(korvel::IService* service, const QString& where, bool withRetries) {
    // The wide string is freed before the result is checked, so a failing SetLocation does not
    // leak it.
    com::OLESTR text = OleStrFromQString(where);
    const com::HRESULT hr = service->SetLocation(text);
    com::CoTaskMemFree(text);
    OleCheck(hr, service);
    OleCheck(service->SetFailover(com::VARIANT_TRUE), service);
    if (withRetries)
        OleCheck(service->SetRetryCount(0), service);
}

} // namespace

TCorbaIntf::TCorbaIntf(const IniFile* ini) {
    // Explicit locations are read first, so BuildLocations only fills the ones the ini leaves
    // empty.
    FSessionProviderLocation = ini_value(ini, QStringLiteral("SessionProvider"));
    FDataSetProviderLocation = ini_value(ini, QStringLiteral("DataSetProvider"));
    FTransactEngineLocation = ini_value(ini, QStringLiteral("TransactEngine"));
    BuildLocations(ini_value(ini, QStringLiteral("Server")), ini ? ini->file_name() : ClientIniFileName());
    // Only "TRUE", in any letter case, turns SSL on; an empty or missing value leaves it off.
    FUseSSL = ini_value(ini, QStringLiteral("UseSSL")).toUpper() == QLatin1String("TRUE");
    FSSLCertificateProviderName = ini_value(ini, QStringLiteral("SSLProvider"));
    // Checking stays on unless the value is "FALSE" in any case, so a missing setting keeps
    // verification.
    FSSLVerifyServerName =
        ini_value(ini, QStringLiteral("SSLVerifyServerName")).toUpper() != QLatin1String("FALSE");
    FMaxAnswerSize = MaxAnswerSize(ini, kDefaultMaxAnswerSize);
}

// Skips BuildLocations and the ini entirely, so empty arguments stay empty and FMaxAnswerSize
// keeps its default.
TCorbaIntf::TCorbaIntf(const QString& sessionProviderLocation, const QString& dataSetProviderLocation,
                       const QString& transactEngineLocation)
    : FSessionProviderLocation(sessionProviderLocation), FDataSetProviderLocation(dataSetProviderLocation),
      FTransactEngineLocation(transactEngineLocation) {}

TCorbaIntf::~TCorbaIntf() {
    // Disconnect can rethrow a service failure, and an exception must not escape a destructor, so
    // any failure is dropped here.
    try {
        Disconnect();
    } catch (...) {
    }
}

void TCorbaIntf::BuildLocations(const QString& server, const QString& fileName) {
    if (!server.isEmpty()) {
        const QStringList entries = server.split(QLatin1Char(';'));
        if (FSessionProviderLocation.isEmpty())
            FSessionProviderLocation = location(entries, QStringLiteral("SessionProvider"));
        if (FDataSetProviderLocation.isEmpty())
            FDataSetProviderLocation = location(entries, QStringLiteral("DataSetProvider"));
        if (FTransactEngineLocation.isEmpty())
            FTransactEngineLocation = location(entries, QStringLiteral("TransactEngine"));
    }
    // The check runs even when Server is empty, so a missing Server setting fails here unless all
    // three locations were given explicitly.
    if (FSessionProviderLocation.isEmpty() || FDataSetProviderLocation.isEmpty() ||
        FTransactEngineLocation.isEmpty())
        throw ENError(
            QStringLiteral("В ini-файле '%1' не найдены параметры соединения к серверу").arg(fileName));
}

void TCorbaIntf::EnsureKorvelLibrary() {
    QString known;
    // When the ORB class is already known, the file search and registration are skipped.
    if (FindClassLibrary(korvel::CLASS_ORBProvider, known))
        return;
    // The program folder is tried before the build folder, and the first existing file is the one
    // registered.
    for (const QString& folder : {program_folder(), kBuildFolder}) {
        const QString file =
            folder + (folder.contains(QLatin1Char('\\')) ? QStringLiteral("\\") : QStringLiteral("/")) +
            kKorvelLibrary;
        if (file_exists(file)) {
            RegisterTypeLib(file);
            return;
        }
    }
    throw ENError(QStringLiteral("Необходимая библиотека \"%1\" не найдена!").arg(kKorvelLibrary));
}

QString TCorbaIntf::GetConnectionMode() {
    return QStringLiteral("CORBA");
}

void TCorbaIntf::Connect(const QString& userName, bool certificateMode) {
    EnsureKorvelLibrary();
    auto orb = ComCast<korvel::IORBProvider>(CreateComObjectEx(korvel::CLASS_ORBProvider).get(),
                                             korvel::IID_IORBProvider);
    // The ORB is stored only after Initialize succeeds, so a failure here leaves FOrb unchanged.
    OleCheck(orb->Initialize(1), orb.get());
    // The library refuses larger answers as they arrive; one without the
    // interface is still bounded here, once the answer is in.
    com::ComPtr<korvel::IORBLimits> limits;
    if (com::SUCCEEDED(orb->QueryInterface(korvel::IID_IORBLimits, limits.put_void())) && limits)
        OleCheck(limits->SetMaxAnswerSize(FMaxAnswerSize), limits.get());
    {
        QMutexLocker locker(&FLock);
        // FOrb must be stored before ApplySSLSettings, which reads the ORB back through FLock.
        FOrb = orb;
    }
    // A certificate login skips these settings, and so does a connection without UseSSL.
    if (!certificateMode && FUseSSL)
        ApplySSLSettings(userName);

    auto dataSet = ComCast<korvel::IDataSetProvider>(CreateComObjectEx(korvel::CLASS_DataSetProvider).get(),
                                                     korvel::IID_IDataSetProvider);
    // Each service is stored as soon as it is bound. If a later step throws, the objects stored so
    // far remain until Disconnect takes them.
    bind_service(dataSet.get(), FDataSetProviderLocation, true);
    {
        QMutexLocker locker(&FLock);
        FDataSetProvider = dataSet;
    }
    auto engine = ComCast<korvel::ITransactEngine>(CreateComObjectEx(korvel::CLASS_TransactEngine).get(),
                                                   korvel::IID_ITransactEngine);
    bind_service(engine.get(), FTransactEngineLocation, true);
    {
        QMutexLocker locker(&FLock);
        FTransactEngine = engine;
        // The earlier session provider is dropped before the new one is created, so it is never
        // left alongside the new transact engine.
        FSessionProvider.reset();
    }
    auto session = ComCast<korvel::ISessionProvider>(CreateComObjectEx(korvel::CLASS_SessionProvider).get(),
                                                     korvel::IID_ISessionProvider);
    bind_service(session.get(), FSessionProviderLocation, false);
    QMutexLocker locker(&FLock);
    FSessionProvider = session;
}

void TCorbaIntf::ApplySSLSettings(const QString& userName) {
    auto provider = ComCast<korvel::ISSLCertificateProvider>(
        CreateComObjectByName(FSSLCertificateProviderName).get(), korvel::IID_ISSLCertificateProvider);
    com::OLESTR user = OleStrFromQString(userName);
    struct Free {
        com::OLESTR p;
        ~Free() { com::CoTaskMemFree(p); }
    } userGuard{user};
    // All four strings are fetched from the provider before the ORB is touched, so a provider
    // failure changes no ORB setting.
    const QString key = TakeOleStr(provider->GetPrivateKey(user));
    const QString password = TakeOleStr(provider->GetPrivateKeyPassword(user));
    const QString authority = TakeOleStr(provider->GetCertificateAuthority());
    const QString certificate = TakeOleStr(provider->GetCertificate(user));

    com::ComPtr<korvel::IORBProvider> orb;
    {
        QMutexLocker locker(&FLock);
        orb = FOrb;
    }
    auto ssl = ComCast<korvel::IORBSSLSettings>(orb.get(), korvel::IID_IORBSSLSettings);
    OleCheck(ssl->SetUseSSL(com::VARIANT_TRUE), ssl.get());
    // Only asked when turned off: the check is the library's default.
    if (!FSSLVerifyServerName)
        OleCheck(ssl->SetVerifyServerName(com::VARIANT_FALSE), ssl.get());
    // The setters are applied in table order: certificate, private key, password, then authority.
    const std::pair<com::HRESULT (korvel::IORBSSLSettings::*)(const char16_t*), QString> texts[] = {
        {&korvel::IORBSSLSettings::SetCertificate, certificate},
        {&korvel::IORBSSLSettings::SetPrivateKey, key},
        {&korvel::IORBSSLSettings::SetPrivateKeyPassword, password},
        {&korvel::IORBSSLSettings::SetCertificateAuthority, authority}};
    for (const auto& [method, text] : texts) {
        com::OLESTR value = OleStrFromQString(text);
        const com::HRESULT hr = (ssl.get()->*method)(value);
        // The value is freed before OleCheck can throw, so a failing setter does not leak it.
        com::CoTaskMemFree(value);
        OleCheck(hr, ssl.get());
    }
}

void TCorbaIntf::Disconnect() {
    com::ComPtr<korvel::IORBProvider> orb;
    com::ComPtr<korvel::ISessionProvider> session;
    com::ComPtr<korvel::IDataSetProvider> dataSet;
    com::ComPtr<korvel::ITransactEngine> engine;
    {
        QMutexLocker locker(&FLock);
        // Moving the references out under the lock makes concurrent callers see null at once,
        // while the slower service calls below run without holding FLock.
        orb = std::move(FOrb);
        session = std::move(FSessionProvider);
        dataSet = std::move(FDataSetProvider);
        engine = std::move(FTransactEngine);
    }
    // Every step is taken whatever an earlier one did; the first failure is
    // raised once every reference is gone.
    std::exception_ptr first;
    auto step = [&](const auto& action) {
        try {
            action();
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    };
    if (session)
        step([&] { OleCheck(session->SetSessionID(0), session.get()); });
    if (engine)
        step([&] { OleCheck(engine->SetSessionID(0), engine.get()); });
    if (dataSet)
        step([&] { OleCheck(dataSet->SetSessionID(0), dataSet.get()); });
    // The data set provider is released first and the ORB last, after the services that were
    // created from it.
    dataSet.reset();
    engine.reset();
    session.reset();
    orb.reset();
    if (first)
        std::rethrow_exception(first);
}

void TCorbaIntf::SetSessionID(qint64 sessionId) {
    // The services take 32 bits: the low half of the session id.
    const auto id = std::int32_t(quint32(quint64(sessionId) & 0xFFFFFFFFu));
    com::ComPtr<korvel::ISessionProvider> session;
    com::ComPtr<korvel::IDataSetProvider> dataSet;
    com::ComPtr<korvel::ITransactEngine> engine;
    {
        QMutexLocker locker(&FLock);
        session = FSessionProvider;
        dataSet = FDataSetProvider;
        engine = FTransactEngine;
    }
    // The first failing service stops the rest, unlike Disconnect, so later services keep their
    // old id.
    if (session)
        OleCheck(session->SetSessionID(id), session.get());
    if (engine)
        OleCheck(engine->SetSessionID(id), engine.get());
    if (dataSet)
        OleCheck(dataSet->SetSessionID(id), dataSet.get());
}

void TCorbaIntf::PrepareLogout() {
    com::ComPtr<korvel::ITransactEngine> engine;
    {
        QMutexLocker locker(&FLock);
        engine = FTransactEngine;
    }
    if (engine)
        OleCheck(engine->SetRetryCount(0), engine.get());
}

com::ComPtr<korvel::ITransactEngine> TCorbaIntf::engine() {
    QMutexLocker locker(&FLock);
    // The copy is returned while the lock is still held, so the reference cannot be cleared
    // between the check and the copy.
    if (!FTransactEngine)
        not_connected();
    return FTransactEngine;
}

com::ComPtr<korvel::ITransactEngineEx> TCorbaIntf::engineEx() {
    const auto e = engine();
    com::ComPtr<korvel::ITransactEngineEx> ex;
    // A failed query and a successful query that returns null are treated alike.
    if (com::FAILED(e->QueryInterface(korvel::IID_ITransactEngineEx, ex.put_void())) || !ex)
        throw ENError(QStringLiteral("Ошибка получения интерфейса ITransactEngineEx"));
    return ex;
}

QString TCorbaIntf::ProcessJob(const QString& task, bool compress) {
    return ProcessJobUtf8(task.toUtf8(), compress);
}

QString TCorbaIntf::ProcessJobUtf8(const QByteArray& task, bool compress) {
    // The copy keeps compression from changing the caller's array.
    QByteArray bytes = task;
    if (compress)
        CompressIfLarge(bytes);
    const auto ex = engineEx();
    std::int32_t length = 0;
    std::uint8_t* output = nullptr;
    const com::HRESULT hr =
        ex->ProcessJob(std::int32_t(bytes.size()), reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                       &length, &output);
    if (com::FAILED(hr)) {
        // On failure the library may still have allocated a buffer, so it is freed before the
        // result is raised.
        com::CoTaskMemFree(output);
        check_answer(hr, ex.get(), FMaxAnswerSize);
    }
    // take_buffer frees the library's buffer, and answer_text then unpacks a marked answer within
    // the size limit before decoding it as UTF-8.
    return answer_text(take_buffer(output, length), FMaxAnswerSize);
}

int TCorbaIntf::StartJob(const QString& task) {
    const auto e = engine();
    com::OLESTR text = OleStrFromQString(task);
    std::int32_t id = 0;
    const com::HRESULT hr = e->StartJob(text, &id);
    com::CoTaskMemFree(text);
    OleCheck(hr, e.get());
    return id;
}

bool TCorbaIntf::CancelJob(int jobId) {
    const auto e = engine();
    com::VARIANT_BOOL cancelled = com::VARIANT_FALSE;
    OleCheck(e->CancelJob(jobId, &cancelled), e.get());
    // Any nonzero VARIANT_BOOL counts as cancelled, not only VARIANT_TRUE.
    return cancelled != 0;
}

QVariant TCorbaIntf::GetJobStatus(int jobId) {
    const auto e = engine();
    com::VARIANT status;
    const com::HRESULT hr = e->GetJobStatus(jobId, &status);
    struct Clear {
        com::VARIANT* v;
        ~Clear() { com::VariantClear(v); }
    } guard{&status};
    OleCheck(hr, e.get());
    return QVariantFromVariant(status);
}

QString TCorbaIntf::FetchJob(int jobId) {
    const auto ex = engineEx();
    std::int32_t length = 0;
    std::uint8_t* output = nullptr;
    const com::HRESULT hr = ex->FetchJob(jobId, &length, &output);
    if (com::FAILED(hr)) {
        com::CoTaskMemFree(output);
        check_answer(hr, ex.get(), FMaxAnswerSize);
    }
    return answer_text(take_buffer(output, length), FMaxAnswerSize);
}

QVariant TCorbaIntf::GetMetadata(const QString& providerName) {
    com::ComPtr<korvel::IDataSetProvider> dataSet;
    {
        QMutexLocker locker(&FLock);
        dataSet = FDataSetProvider;
    }
    // Only the data set provider is needed here, so metadata works whatever the state of the
    // transact engine.
    if (!dataSet)
        not_connected();
    com::OLESTR name = OleStrFromQString(providerName);
    com::VARIANT data;
    const com::HRESULT hr = dataSet->GetMetadata(name, &data);
    com::CoTaskMemFree(name);
    struct Clear {
        com::VARIANT* v;
        ~Clear() { com::VariantClear(v); }
    } guard{&data};
    check_answer(hr, dataSet.get(), FMaxAnswerSize);
    const QVariant metadata = QVariantFromVariant(data);
    // Only a string result is measured, in characters rather than bytes, against the limit;
    // results of other types pass unchecked.
    if (metadata.typeId() == QMetaType::QString && metadata.toString().size() > FMaxAnswerSize)
        RaiseAnswerTooLarge(FMaxAnswerSize);
    return metadata;
}

void RegisterCorbaServerConnection() {
    static std::once_flag once;
    // call_once registers the factory a single time even when several threads call this function.
    // Each connection the factory creates reads its settings from the ini it is given, or from the
    // client view when that ini is null.
    std::call_once(once, [] {
        RegisterServerConnection(QStringLiteral("CORBA"), [](const IniFile* ini) -> INServerConnectionPtr {
            return std::make_shared<TCorbaIntf>(ini);
        });
    });
}

} // namespace qub
