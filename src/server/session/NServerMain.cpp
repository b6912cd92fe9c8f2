/*
 * Holds one server connection and the session opened on it, and sends task documents to the server
 * either directly or through TaskPrefetch, which sends requests ahead on its own thread pool and
 * hands each answer to a later call that names the same task text. Init (or InitForDesign) sets
 * the connection from settings. Open or OpenCert then connects, checks for an existing session,
 * logs in and marks the server active. Close logs out and disconnects, and Done also cancels every
 * request sent ahead before dropping the connection. A batch request carries several tasks inside
 * one TASK document, and its answer is split back into one answer per task. The file also parses
 * fetch, metadata and job-status answers and keeps a process-wide current server, with a lazily
 * created default.
 */
#include "server/session/NServerMain.h"

#include "common/ClientVars.h"
#include "common/Exceptions.h"
#include "common/Md5.h"
#include "common/NXMLUtils.h"
#include "common/SysUtils.h"
#include "common/UiHooks.h"
#include "common/Utils.h"
#include "common/Variants.h"
#include "platform/CodePage.h"
#include "platform/FileSystem.h"
#include "platform/IniFile.h"
#include "server/errors/NError.h"
#include "server/errors/NServerHandlers.h"
#include "server/errors/NServerResult.h"
#include "server/session/NServerExec.h"
#include "server/session/NServerJobs.h"

#include <QMutexLocker>
#include <QThreadPool>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace qub {

namespace {

// Section of the settings file that holds ServerMode, the Interactive and compression flags and
// the design account.
const QString kServerSection = QStringLiteral("SERVER");

// The date and time of a form parameter: "YYYY-MM-DD" for a positive date
// part, "HH:MM:SS.ZZZ" for a positive time part, joined by "T".
QString dateTimeToParamStr(TDateTime value) {
    // SplitDateTime gives the whole days and the milliseconds of the day separately, and each part
    // is written only when it is positive.
    qint64 days = 0;
    int msec = 0;
    SplitDateTime(value, days, msec);
    QString date;
    QString time;
    // A date part of zero or below (the epoch day or earlier) writes no date, so a bare time value
    // sends only "HH:MM:SS.ZZZ".
    if (days > 0) {
        int y = 0, m = 0, d = 0;
        DecodeDate(value, y, m, d);
        date = QStringLiteral("%1-%2-%3")
                   .arg(y, 4, 10, QLatin1Char('0'))
                   .arg(m, 2, 10, QLatin1Char('0'))
                   .arg(d, 2, 10, QLatin1Char('0'));
    }
    if (msec > 0) {
        int h = 0, mi = 0, s = 0, ms = 0;
        DecodeTime(value, h, mi, s, ms);
        time = QStringLiteral("%1:%2:%3.%4")
                   .arg(h, 2, 10, QLatin1Char('0'))
                   .arg(mi, 2, 10, QLatin1Char('0'))
                   .arg(s, 2, 10, QLatin1Char('0'))
                   .arg(ms, 3, 10, QLatin1Char('0'));
    }
    // The "T" is written only when both parts are present; with only one part, the other part is
    // empty and the plain concatenation gives that single part.
    if (!date.isEmpty() && !time.isEmpty())
        return date + QLatin1Char('T') + time;
    return date + time;
}

// The platform's currency text: up to four decimals, no trailing zeros.
QString currToStr(double value) {
    // Formatting always yields exactly four decimals, and the loop below trims them.
    QString s = QString::number(value, 'f', 4);
    // Trailing zeros are trimmed, then the dot itself, and the loop stops once no dot is left, so
    // zeros of the integer part stay: 1.5 gives "1.5000" then "1.5", and 10 gives "10.0000" then
    // "10." then "10".
    while (s.contains(QLatin1Char('.')) && (s.endsWith(QLatin1Char('0')) || s.endsWith(QLatin1Char('.'))))
        s.chop(1);
    // A tiny negative value such as -0.00001 prints as "-0.0000" and trims to "-0", which is
    // answered as "0".
    return s == QLatin1String("-0") ? QStringLiteral("0") : s;
}

double strToCurr(const QString& text) {
    bool ok = false;
    const QString t = Trim(text);
    const double v = t.toDouble(&ok);
    if (!ok || t.contains(QLatin1Char('e'), Qt::CaseInsensitive))
        throw EConvertError(QStringLiteral("'%1' — неверное число с плавающей точкой").arg(text));
    return v;
}

// A flag of section SERVER: true when empty or "TRUE" in any case.
bool flagValue(const QString& text) {
    // A missing key reads as empty and therefore counts as true; "true" and "True" are true, and
    // any other text, "1" included, is false.
    return text.isEmpty() || text.toUpper() == QLatin1String("TRUE");
}

QString iniValue(const IniFile* ini, const QString& key) {
    // With no settings file given, the value comes from ServerClientIniValue, the same fallback
    // that GetServerMode uses.
    return ini ? ini->read_string(kServerSection, key) : ServerClientIniValue(key);
}

QString attrText(const XmlNode& node, const char* name) {
    return VarToStr(node.attribute(QString::fromLatin1(name)));
}

// Each child of list describes one field through its type, name, len and scale attributes, and the
// fields keep the children's order; missing numeric attributes become whatever VarToInt makes of
// an empty variant.
QList<TNServerFieldDef> fieldsFromXml(const XmlNode& list) {
    QList<TNServerFieldDef> defs;
    for (const XmlNode& n : list.childNodes()) {
        TNServerFieldDef def;
        def.DataType = TNDataType(VarToInt(n.attribute(QStringLiteral("type"))));
        def.Name = VarToStr(XMLPr::GetAttr(n, QStringLiteral("name")));
        def.Length = VarToInt(n.attribute(QStringLiteral("len")));
        def.Scale = VarToInt(n.attribute(QStringLiteral("scale")));
        defs.append(def);
    }
    return defs;
}

// list holds four parallel arrays (types, names, lengths, scales); the count comes from the names
// array, so names bounded 0..2 give three fields, and the other three arrays are read at the same
// indexes.
QList<TNServerFieldDef> fieldsFromArray(const QVariant& list) {
    QList<TNServerFieldDef> defs;
    const QVariant types = VarArrayGet(list, 0);
    const QVariant names = VarArrayGet(list, 1);
    const QVariant lengths = VarArrayGet(list, 2);
    const QVariant scales = VarArrayGet(list, 3);
    const int count = VarArrayHighBound(names, 1) + 1;
    for (int i = 0; i < count; ++i) {
        TNServerFieldDef def;
        def.DataType = TNDataType(VarToInt(VarArrayGet(types, i)));
        def.Name = VarToStr(VarArrayGet(names, i));
        def.Length = VarToInt(VarArrayGet(lengths, i));
        def.Scale = VarToInt(VarArrayGet(scales, i));
        defs.append(def);
    }
    return defs;
}

// Tells an answer sent as XML text from one sent as a variant array; GetJobStatus and
// ParseMetadata read each form differently.
bool isText(const QVariant& v) {
    return v.typeId() == QMetaType::QString;
}

} // namespace

// The password is converted with to_ansi, hashed with MD5 and sent behind the "ver3:" prefix, so
// the plain password never goes into the task document.
QString EncodePassword(const QString& password) {
    return QStringLiteral("ver3:") + Md5Hex(to_ansi(password));
}

// Requests sent ahead of their task's execution, each on a thread of the
// object's own pool, keyed by the exact request text; equal texts are taken in
// the order they were sent.
class TaskPrefetch {
public:
    // At most 16 workers run by default, and setConcurrency never raises this above 16.
    TaskPrefetch() { pool_.setMaxThreadCount(16); }
    // Queued requests are dropped and running ones waited for, so no worker outlives the table it
    // settles.
    ~TaskPrefetch() { cancel(); }

    // An answer as it arrived, with what the worker prepared of it.
    struct Arrived {
        QByteArray bytes;
        // Stays null when no preparer was given, when the answer is no document, or when preparing
        // threw.
        TPreparedAnswerPtr prepared;
    };

    // With count > 0, at most count requests run at once, those sent ahead
    // in the order they were sent and a worker that finishes one going
    // straight on to the next; 0 lifts the limit.
    void setConcurrency(int count) {
        // ProcessJobBytes reads this through limited() to decide whether its own request must also
        // pass through the pool.
        limited_.store(count > 0);
        // A limit above 16 still caps the pool at 16 (20 gives 16 threads) but still counts as
        // limited.
        pool_.setMaxThreadCount(count > 0 ? qMin(count, 16) : 16);
    }

    bool limited() const { return limited_.load(); }

    // Runs call on the workers before every request waiting for one, and
    // waits for it: a request of its own counts among those limited.
    QByteArray runFirst(std::function<QByteArray()> call) {
        // The promise is shared so that the queued lambda can settle it while this thread waits on
        // its future.
        auto promise = std::make_shared<std::promise<QByteArray>>();
        std::future<QByteArray> future = promise->get_future();
        // Priority 1 is above the default 0 used by start and startBatch, so this call takes the
        // next free worker ahead of every request still queued.
        pool_.start(
            [promise, call = std::move(call)] {
                try {
                    promise->set_value(call());
                } catch (...) {
                    promise->set_exception(std::current_exception());
                }
            },
            1);
        // Blocks the calling thread; an exception thrown by call is rethrown here.
        return future.get();
    }

    // Registers the future under text before queuing the work, so a take issued right after this
    // returns already finds the entry.
    void start(const QString& text, std::function<QByteArray()> call, TAnswerPreparer prepare) {
        auto promise = std::make_shared<std::promise<Arrived>>();
        {
            std::lock_guard lock(mutex_);
            // std::multimap inserts an equal key after those already present, so lower_bound later
            // finds the earliest request sent with this text.
            entries_.emplace(text, promise->get_future());
        }
        pool_.start([promise, call = std::move(call), prepare = std::move(prepare)] {
            Arrived arrived;
            try {
                // A failed request leaves an exception in the entry; take then answers false and
                // the caller sends the task again itself.
                arrived.bytes = call();
            } catch (...) {
                promise->set_exception(std::current_exception());
                return;
            }
            // Preparing is only a head start: whatever goes wrong in it, the
            // taker does the work itself and meets the failure as always.
            if (prepare && IsDocumentAnswer(arrived.bytes)) {
                try {
                    arrived.prepared = prepare(arrived.bytes);
                } catch (...) {
                    arrived.prepared.reset();
                }
            }
            // Bytes and prepared result are published together, so a taker never sees the answer
            // without its preparation.
            promise->set_value(std::move(arrived));
        });
    }

    // One request carrying several: call answers the batch, split makes of
    // its answer one answer per text (none for a text left unanswered, and
    // none at all when the batch was refused, which refused hears of).
    // It may also prepare an answer itself (prepare then is not run on it).
    using Split = std::function<bool(QByteArray&& answer, std::vector<std::optional<QByteArray>>& parts,
                                     std::vector<TPreparedAnswerPtr>& prepared)>;
    void startBatch(const QStringList& texts, std::function<QByteArray()> call, Split split,
                    TAnswerPreparer prepare, std::function<void(const QByteArray&)> refused) {
        // One promise per text, all registered under the lock before the single pool task can
        // settle any of them.
        auto promises = std::make_shared<std::vector<std::promise<Arrived>>>(size_t(texts.size()));
        {
            std::lock_guard lock(mutex_);
            for (qsizetype i = 0; i < texts.size(); ++i)
                entries_.emplace(texts[i], (*promises)[size_t(i)].get_future());
        }
        pool_.start([promises, call = std::move(call), split = std::move(split), prepare = std::move(prepare),
                     refused = std::move(refused)] {
            // Every unsettled entry gets a "no answer" exception, which take treats like a failed
            // request, so each task is sent again alone.
            const auto fail_all = [&](size_t from) {
                for (size_t i = from; i < promises->size(); ++i)
                    (*promises)[i].set_exception(std::make_exception_ptr(std::runtime_error("no answer")));
            };
            QByteArray bytes;
            try {
                bytes = call();
            } catch (...) {
                fail_all(0);
                return;
            }
            std::vector<std::optional<QByteArray>> parts(promises->size());
            std::vector<TPreparedAnswerPtr> ready(promises->size());
            // The first 1000 bytes are kept before the answer is moved into split, so a refusal
            // can still be reported with its text.
            const QByteArray kept = bytes.left(1000);
            bool ok = false;
            try {
                // An exception thrown inside split counts as a refusal of the whole batch.
                ok = split(std::move(bytes), parts, ready);
            } catch (...) {
                ok = false;
            }
            // A refused batch reports its kept text once and fails every entry, so every task of
            // the batch is resent singly.
            if (!ok) {
                refused(kept);
                fail_all(0);
                return;
            }
            // A text left without an answer (after the failing sub-task, or one not vouched for)
            // fails only its own entry.
            for (size_t i = 0; i < parts.size(); ++i) {
                if (!parts[i]) {
                    (*promises)[i].set_exception(std::make_exception_ptr(std::runtime_error("no answer")));
                    continue;
                }
                Arrived arrived;
                arrived.bytes = std::move(*parts[i]);
                arrived.prepared = std::move(ready[i]);
                // prepare runs only where split prepared nothing, so no answer is prepared twice.
                if (!arrived.prepared && prepare && IsDocumentAnswer(arrived.bytes)) {
                    try {
                        arrived.prepared = prepare(arrived.bytes);
                    } catch (...) {
                        arrived.prepared.reset();
                    }
                }
                (*promises)[i].set_value(std::move(arrived));
            }
        });
    }

    // Waits for the entry of text to be settled, leaving it in place. The
    // workers settle entries without the lock, so holding it for a slice
    // holds up only other takers.
    void await(const QString& text, std::chrono::milliseconds slice, const std::function<void()>& pump) {
        // Also returns when no entry exists for text (already taken or dropped), so a caller never
        // waits on nothing; pump runs outside the lock, so it may itself call into this object
        // without deadlocking on the non-recursive mutex.
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                const auto it = entries_.lower_bound(text);
                if (it == entries_.end() || it->first != text ||
                    it->second.wait_for(slice) == std::future_status::ready)
                    return;
            }
            pump();
        }
    }

    // The answer sent ahead for this text, waited for. A request that failed
    // on its way (no answer at all) is not taken: the caller sends it again
    // itself, so that a lost connection is met, reported and handled exactly
    // as when nothing had been sent ahead.
    bool take(const QString& text, Arrived& answer) { return takeEntry(text, answer, true); }

    // take without waiting: false (the entry kept) while the request still
    // runs; a failed request is forgotten as by take.
    bool takeReady(const QString& text, Arrived& answer) { return takeEntry(text, answer, false); }

    // take, with pump called every slice while the answer is awaited.
    bool takePumping(const QString& text, Arrived& answer, std::chrono::milliseconds slice,
                     const std::function<void()>& pump) {
        // The entry is moved out of the table before waiting, so the wait and the pumping below
        // happen without holding the lock.
        std::future<Arrived> future;
        if (!claim(text, false, future))
            return false;
        // pump runs after every slice that ends without an answer, for example every 50 ms when
        // sliceMs is 50.
        while (future.wait_for(slice) != std::future_status::ready)
            pump();
        // False when the request failed, so the caller sends the task again.
        return get(future, answer);
    }

    // Only the earliest of several equal texts is removed; its worker still runs, but nobody reads
    // the answer it sets.
    void drop(const QString& text) {
        std::lock_guard lock(mutex_);
        const auto it = entries_.lower_bound(text);
        if (it != entries_.end() && it->first == text)
            entries_.erase(it);
    }

    // Counts every entry, whether still running, arrived or failed.
    int count() {
        std::lock_guard lock(mutex_);
        return int(entries_.size());
    }

    // The queue is cleared before waiting, so queued requests never start; waitForDone then waits
    // for those already running, and only then are the entries dropped.
    void cancel() {
        // Requests still waiting for a worker are not sent at all.
        pool_.clear();
        pool_.waitForDone();
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    // A waiting take claims the entry whatever its state; takeReady claims only an arrived one.
    bool takeEntry(const QString& text, Arrived& answer, bool wait) {
        std::future<Arrived> future;
        return claim(text, !wait, future) && get(future, answer);
    }

    // Moves the entry of text (the first of equal texts is the one sent first)
    // out of the table; only an arrived one when readyOnly.
    bool claim(const QString& text, bool readyOnly, std::future<Arrived>& future) {
        // lower_bound gives the first of equal keys, the earliest sent; with readyOnly, a
        // zero-length wait tests the entry without blocking.
        std::lock_guard lock(mutex_);
        const auto it = entries_.lower_bound(text);
        if (it == entries_.end() || it->first != text ||
            (readyOnly && it->second.wait_for(std::chrono::seconds(0)) != std::future_status::ready))
            return false;
        future = std::move(it->second);
        entries_.erase(it);
        return true;
    }

    // Any failure, whether the call's own exception, "no answer" or a promise discarded by cancel,
    // answers false.
    static bool get(std::future<Arrived>& future, Arrived& answer) {
        try {
            answer = future.get();
        } catch (...) {
            return false;
        }
        return true;
    }

    std::mutex mutex_;
    // Keyed by the exact task text, so a text that differs in any character, attribute order
    // included, finds no entry.
    std::multimap<QString, std::future<Arrived>> entries_;
    std::atomic<bool> limited_{false};
    // Declared last, so it is destroyed first and its workers have finished before entries_ and
    // mutex_ go away.
    QThreadPool pool_;
};

TNServer::TNServer() : FPrefetch(std::make_unique<TaskPrefetch>()) {}

// Done can throw from logout or disconnect, and a destructor must not let that escape.
TNServer::~TNServer() {
    try {
        Done();
    } catch (...) {
    }
}

// Answered in upper case, so "http" and "HTTP" compare equal later.
QString TNServer::GetServerMode(const IniFile* ini) {
    return (ini ? ini->read_string(kServerSection, QStringLiteral("ServerMode"))
                : ServerClientIniValue(QStringLiteral("ServerMode")))
        .toUpper();
}

// Done closes any open session and cancels requests sent ahead with the old connection before it
// is replaced.
void TNServer::Init(INServerConnectionPtr intf) {
    Done();
    QMutexLocker locker(&FIntfLock);
    FIntf = std::move(intf);
}

void TNServer::Init(const IniFile* ini) {
    const QString mode = GetServerMode(ini).toUpper();
    // Any mode other than HTTP, an empty one included, creates a CORBA connection.
    Init(CreateServerConnection(mode == QLatin1String("HTTP") ? mode : QStringLiteral("CORBA"), ini));
    // The three flags are read from the same source as the mode: the given file or, without one,
    // ServerClientIniValue.
    ApplyServerFlags(iniValue(ini, QStringLiteral("Interactive")),
                     iniValue(ini, QStringLiteral("ServerCompression")),
                     iniValue(ini, QStringLiteral("ClientCompression")));
}

void TNServer::ApplyServerFlags(const QString& interactive, const QString& serverCompression,
                                const QString& clientCompression) {
    FInteractive = flagValue(interactive);
    FServerCompression = flagValue(serverCompression);
    FClientCompression = flagValue(clientCompression);
}

void TNServer::Done() {
    // Cancelling first ensures no worker still uses the connection while the session logs out and
    // the connection is released.
    FPrefetch->cancel();
    // Close(false) swallows logout and disconnect failures, so Done always reaches the reset
    // below.
    Close(false);
    QMutexLocker locker(&FIntfLock);
    FIntf.reset();
}

bool TNServer::Initialized() const {
    return bool(intf());
}

// Answers a copy of the shared pointer taken under the lock, so a caller keeps a usable connection
// even if Init or Done replaces FIntf meanwhile.
INServerConnectionPtr TNServer::intf() const {
    QMutexLocker locker(&FIntfLock);
    return FIntf;
}

// Throws through CheckInit when no connection is set; otherwise answers the pointer it read,
// without reading it again.
INServerConnectionPtr TNServer::checkedIntf() const {
    INServerConnectionPtr c = intf();
    if (!c)
        CheckInit();
    return c;
}

INServerConnectionPtr TNServer::Connection() const {
    return intf();
}

QString TNServer::ConnectionMode() const {
    const INServerConnectionPtr c = intf();
    // An empty mode when no connection is set.
    return c ? c->GetConnectionMode() : QString();
}

void TNServer::CheckInit() const {
    if (!Initialized())
        throw Exception(QStringLiteral("Server connection is not initialized"));
}

void TNServer::CheckActive() const {
    // FActive is set by Open and OpenCert after a successful login and cleared by Close.
    if (!FActive)
        throw Exception(QStringLiteral("Server connection not active"));
}

void TNServer::CheckInactive() const {
    if (FActive)
        throw Exception(QStringLiteral("Server connection already active"));
}

// Both login and certificate logins use this check: a password login passes empty serial numbers,
// a certificate login an empty login.
void TNServer::CheckSessionsCount(const QString& login, const QString& certSN, const QString& certIssuerSN) {
    INServerTaskPtr task =
        GetNServerTaskIntf(1, QStringLiteral("SESSIONPROVIDER"), QStringLiteral("check_sessions_count"));
    task->SetAttribute(QStringLiteral("LOGIN"), login);
    // Each serial number under its own name: one attribute for both would hand the
    // server the issuer's number as the certificate's.
    task->SetAttribute(QStringLiteral("CertSN"), certSN);
    task->SetAttribute(QStringLiteral("CertIssuerSN"), certIssuerSN);
    const XmlNode answer = task->ExecXML();
    // Only an answer whose session_already_exists is "1" needs a decision; any other value lets
    // the login go on.
    if (attrText(answer, "session_already_exists") != QLatin1String("1"))
        return;
    // A certificate login has no login name, so the messages name the certificate's serial number
    // instead.
    const QString name = login.isEmpty() ? certSN : login;
    // can_overwrite_session "0" refuses the login outright; any other value asks the user whether
    // the old session may be closed.
    if (attrText(answer, "can_overwrite_session") == QLatin1String("0"))
        throw ENError(
            QStringLiteral(
                "Для пользователя с логином '%1' уже существует открытая сессия. Вход в систему невозможен.")
                .arg(name),
            0);
    const int r = ShowMessageBox(
        QStringLiteral(
            "Для пользователя с логином '%1' уже существует открытая сессия, которая будет закрыта в случае "
            "создания новой. Продолжить с закрытием старой сессии?")
            .arg(name),
        MB_YESNO | MB_ICONQUESTION);
    // Any answer but Yes aborts the login with EAbort.
    if (r != mrYes)
        throw EAbort();
}

// The fields below are set only after ExecXML returns, so a failed login leaves the previous
// session values unchanged.
void TNServer::DoLogin(const QString& userName, const QString& password, const QString& newPassword,
                       qint64 budgetId, TDateTime workDate) {
    INServerTaskPtr task = GetNServerTaskIntf(1, QStringLiteral("SESSIONPROVIDER"), QStringLiteral("login"));
    task->SetAttribute(QStringLiteral("LOGIN"), userName);
    task->SetAttribute(QStringLiteral("PASSWORD"), EncodePassword(password));
    // The new-password attribute is sent only when a change is requested, and like the password it
    // is sent encoded.
    if (!newPassword.isEmpty())
        task->SetAttribute(QStringLiteral("NEW_PASSWORD"), EncodePassword(newPassword));
    task->SetAttribute(QStringLiteral("BUDGET_ID"), QString::number(budgetId));
    task->SetAttribute(QStringLiteral("CURDATE"), dateTimeToParamStr(workDate));
    const XmlNode answer = task->ExecXML();
    FSessionID = StrToInt64(attrText(answer, "SESSION_ID"));
    FUserName = userName;
    FBudget_ID = budgetId;
    FWorkDate = workDate;
}

void TNServer::Open(const QString& userName, const QString& password, qint64 budgetId, TDateTime workDate) {
    Open(userName, password, QString(), budgetId, workDate);
}

void TNServer::Open(const QString& userName, const QString& password, const QString& newPassword,
                    qint64 budgetId, TDateTime workDate) {
    // Opening twice throws; a connection is created from the settings when none was set.
    CheckInactive();
    if (!Initialized())
        Init();
    const INServerConnectionPtr c = intf();
    // Steps run in order: connect, session check, login, then the session id handed to the
    // connection; any failure disconnects, drops a disconnect error, and rethrows the first
    // failure.
    try {
        c->Connect(userName, false);
        CheckSessionsCount(userName, QString(), QString());
        DoLogin(userName, password, newPassword, budgetId, workDate);
        c->SetSessionID(FSessionID);
        FActive = true;
    } catch (...) {
        FActive = false;
        try {
            c->Disconnect();
        } catch (...) {
        }
        throw;
    }
}

void TNServer::VerifyCertificate(const QString& certEncodedBlob) {
    INServerTaskPtr task = GetNServerTaskIntf(1, QStringLiteral("PUBLIC"), QStringLiteral("verify_cert"));
    task->SetAttribute(QStringLiteral("signFormat"), QStringLiteral("0"));
    task->SetAttribute(QStringLiteral("cert"), certEncodedBlob);
    // The answer text is not used.
    task->ExecStr();
}

void TNServer::DoCertLogin(const QString& userName, const QString& keyPhrase, const QString& signedPhrase,
                           const QString& certSN, const QString& certIssuerSN, const QString& certEncodedBlob,
                           qint64 budgetId, TDateTime workDate) {
    INServerTaskPtr task =
        GetNServerTaskIntf(1, QStringLiteral("SESSIONPROVIDER"), QStringLiteral("crtlogin"));
    task->SetAttribute(QStringLiteral("LOGIN"), userName);
    task->SetAttribute(QStringLiteral("KEYPHRASE"), keyPhrase);
    task->SetAttribute(QStringLiteral("SIGNEDPHRASE"), signedPhrase);
    task->SetAttribute(QStringLiteral("CERTSN"), certSN);
    task->SetAttribute(QStringLiteral("CERTISSUERSN"), certIssuerSN);
    task->SetAttribute(QStringLiteral("CERTIFICATE"), certEncodedBlob);
    task->SetAttribute(QStringLiteral("BUDGET_ID"), QString::number(budgetId));
    task->SetAttribute(QStringLiteral("CURDATE"), dateTimeToParamStr(workDate));
    const XmlNode answer = task->ExecXML();
    FSessionID = StrToInt64(attrText(answer, "SESSION_ID"));
    // The user name comes from the server's answer, not from the userName argument.
    FUserName = attrText(answer, "USER_NAME");
    FBudget_ID = budgetId;
    FWorkDate = workDate;
}

// Like Open, but connects in certificate mode and verifies the certificate before the session
// check, which goes by the certificate's serial numbers.
void TNServer::OpenCert(const QString& userName, const QString& keyPhrase, const QString& signedPhrase,
                        const QString& certSN, const QString& certIssuerSN, const QString& certEncodedBlob,
                        qint64 budgetId, TDateTime workDate) {
    CheckInactive();
    if (!Initialized())
        Init();
    const INServerConnectionPtr c = intf();
    try {
        c->Connect(userName, true);
        VerifyCertificate(certEncodedBlob);
        CheckSessionsCount(QString(), certSN, certIssuerSN);
        DoCertLogin(userName, keyPhrase, signedPhrase, certSN, certIssuerSN, certEncodedBlob, budgetId,
                    workDate);
        c->SetSessionID(FSessionID);
    } catch (...) {
        FActive = false;
        try {
            c->Disconnect();
        } catch (...) {
        }
        throw;
    }
    // Marked active only once the whole try block succeeded.
    FActive = true;
}

void TNServer::DoLogout() {
    try {
        INServerTaskPtr task =
            GetNServerTaskIntf(1, QStringLiteral("SESSIONPROVIDER"), QStringLiteral("logout"));
        task->SetAttribute(QStringLiteral("SESSION_ID"), QString::number(FSessionID));
        task->ExecStr();
    } catch (const std::exception& e) {
        // The failure is logged here and still passed on, so Close can keep it.
        WriteLog(QStringLiteral("NServer logout error: ") + GetErrorText(e));
        throw;
    }
}

// A closed server returns at once. Interactive work is held off during logout; disconnect is tried
// even when logout failed; the first failure is kept and rethrown only with raiseMode, and FActive
// is cleared either way.
void TNServer::Close(bool raiseMode) {
    if (!FActive)
        return;
    DisableInteractive();
    std::exception_ptr failure;
    const INServerConnectionPtr c = intf();
    try {
        if (c)
            c->PrepareLogout();
        DoLogout();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        if (c)
            c->Disconnect();
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    EnableInteractive();
    FActive = false;
    if (failure && raiseMode)
        std::rethrow_exception(failure);
}

void TNServer::OpenNoBody() {
    // An open "nobody" session, compared case-insensitively, is reused instead of being opened
    // again.
    if (FActive && FUserName.toLower() == QLatin1String("nobody"))
        return;
    Close(false);
    // Opens with an empty password, budget 0 and today's date.
    Open(QStringLiteral("nobody"), QString(), 0, Date());
}

void TNServer::InitForDesign() {
    QString name = ClientIniFileName();
    // Keeps the file name after the last backslash or slash: "c:\\a\\client.ini" gives
    // "client.ini".
    name = name.mid(qMax(name.lastIndexOf(QLatin1Char('\\')), name.lastIndexOf(QLatin1Char('/'))) + 1);
    QString path;
    if (!name.isEmpty()) {
        path = QStringLiteral("x:\\build\\client\\") + name;
        // A settings file of that name is used only if it exists in the build folder; otherwise a
        // default in-memory setting with CORBA mode is built.
        if (!file_exists(path))
            path.clear();
    }
    IniFile ini;
    if (!path.isEmpty()) {
        ini.load_file(path);
    } else {
        ini.write_string(kServerSection, QStringLiteral("ServerMode"), QStringLiteral("CORBA"));
        ini.write_string(QStringLiteral("CORBA"), QStringLiteral("Server"), QStringLiteral("127.0.0.1:2001"));
    }
    // The design account is a setting, never a value built into the program.
    FDesignUserName = ini.read_string(kServerSection, QStringLiteral("DesignUserName"),
                                      ServerClientIniValue(QStringLiteral("DesignUserName")));
    FDesignPassword = ini.read_string(kServerSection, QStringLiteral("DesignPassword"),
                                      ServerClientIniValue(QStringLiteral("DesignPassword")));
    Init(&ini);
}

void TNServer::OpenForDesign() {
    // Close(true) lets a logout or disconnect failure of the current session stop the design
    // login.
    Close(true);
    if (!Initialized())
        InitForDesign();
    // A server initialized earlier never ran InitForDesign, so the account is read from the client
    // settings here.
    if (FDesignUserName.isEmpty()) {
        FDesignUserName = ServerClientIniValue(QStringLiteral("DesignUserName"));
        FDesignPassword = ServerClientIniValue(QStringLiteral("DesignPassword"));
    }
    if (FDesignUserName.isEmpty())
        throw ENError(QStringLiteral("Не задана учётная запись режима разработки: "
                                     "ключ DesignUserName раздела [SERVER] файла параметров клиента."));
    Open(FDesignUserName, FDesignPassword, 0, Date());
}

// Succeeds only when nobody holds the count, taking one count; EnableInteractive gives it back,
// and DisableInteractive and EnableInteractive calls nest on the same counter.
bool TNServer::AcquireInteractive() {
    if (FInteractiveLockCount != 0)
        return false;
    ++FInteractiveLockCount;
    return true;
}

void TNServer::DisableInteractive() {
    ++FInteractiveLockCount;
}

void TNServer::EnableInteractive() {
    --FInteractiveLockCount;
}

bool IsDocumentAnswer(const QByteArray& answer) {
    // Error texts such as "error:..." and empty answers do not start with '<', so they are never
    // prepared or split as documents.
    return answer.startsWith('<') && QByteArrayView(answer).isValidUtf8();
}

// The task is completed as a waited-for job, and its final XML text becomes the key; the caller
// must later ask with exactly the returned text.
QString TNServer::PrefetchTask(XmlNode doc, TAnswerPreparer prepare) {
    PrepareTaskDocument(doc, true, FServerCompression);
    const QString text = doc.xml();
    const INServerConnectionPtr c = checkedIntf();
    const bool compress = FClientCompression;
    // The worker captures the connection pointer and the compression flag as they are now, so a
    // later Init or flag change does not affect this request.
    FPrefetch->start(
        text, [c, text, compress] { return c->ProcessJobBytes(text, compress); }, std::move(prepare));
    return text;
}

namespace {

// Prefixes by which an answer is an error text rather than a document.
bool is_error_text(const QByteArray& answer) {
    return answer.startsWith("error:") || answer.startsWith("exception:") || answer.startsWith("QUB-");
}

// Writes a node's markup into a byte array.
struct ByteSink : pugi::xml_writer {
    QByteArray* out;
    // pugixml hands over the printed markup in pieces, each appended in order.
    void write(const void* data, size_t size) override { out->append(static_cast<const char*>(data), qsizetype(size)); }
};

// Texts of at least this many characters are read apart from a batch answer:
// a file piece's base64, never the few short values around it.
constexpr qsizetype kBase64ApartMinSize = 1024;

// How a completed sub-task's element becomes its own answer: printed alone,
// without its completed attribute.
QByteArray sub_task_answer(pugi::xml_node sub, const XmlBase64Texts* texts, bool& exact) {
    // Removes the attribute on the parsed batch document itself; sub is a handle into it.
    sub.remove_attribute("completed");
    QByteArray out;
    ByteSink sink;
    sink.out = &out;
    sub.print(sink, "", pugi::format_raw, pugi::encoding_utf8);
    exact = true;
    // How many texts of this sub-tree were read apart from the parsed document and appear in the
    // printed markup as XmlBase64Texts::kStandIn.
    const qsizetype standIns = texts ? texts->countUnder(sub) : 0;
    if (standIns == 0)
        return out;
    // Each text read apart printed as its stand-in: put back where it stood,
    // as it stood. Only when the stand-ins are the only such characters in
    // the markup is every one of them known to be one.
    if (out.count(XmlBase64Texts::kStandIn) != standIns) {
        exact = false;
        return QByteArray();
    }
    std::vector<QByteArrayView> sources;
    qsizetype size = out.size();
    // The walk visits text nodes in document order, the same order in which their kStandIn
    // characters appear in the printed markup.
    for (pugi::xml_node n = sub; n;) {
        if (n.type() == pugi::node_pcdata) {
            const QByteArrayView source = texts->source(n.value());
            if (!source.isEmpty()) {
                sources.push_back(source);
                // Each kStandIn takes one byte and its source replaces it: 100 printed bytes with
                // sources of 2000 and 3000 bytes reserve 100 + 1999 + 2999 = 5098.
                size += source.size() - 1;
            }
        }
        // Depth first, within sub.
        if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        // Climbs to the nearest ancestor below sub that has a next sibling; reaching sub ends the
        // walk.
        while (n && n != sub && !n.next_sibling())
            n = n.parent();
        n = (!n || n == sub) ? pugi::xml_node() : n.next_sibling();
    }
    QByteArray whole;
    whole.reserve(size);
    qsizetype at = 0;
    for (const QByteArrayView source : sources) {
        // Copies the markup up to the next kStandIn and then the source in its place, starting
        // after the previous one.
        const qsizetype standIn = out.indexOf(XmlBase64Texts::kStandIn, at);
        whole.append(out.constData() + at, standIn - at);
        at = standIn + 1;
        if (!source.contains('\r')) {
            whole.append(source);
            continue;
        }
        // As the parser keeps line breaks in a value (and prints them): CR LF and CR alone as LF.
        for (qsizetype k = 0; k < source.size(); ++k) {
            if (source[k] != '\r')
                whole.append(source[k]);
            else if (k + 1 == source.size() || source[k + 1] != '\n')
                whole.append('\n');
        }
    }
    // The markup after the last kStandIn.
    whole.append(out.constData() + at, out.size() - at);
    return whole;
}

// The walk of split_batch over a parsed batch answer: false when the answer is
// no TASK answer, or (exact false) when it cannot be split from this reading.
bool split_parsed(pugi::xml_node root, const XmlBase64Texts* texts, std::vector<std::optional<QByteArray>>& parts,
                  const std::function<void(size_t, pugi::xml_node)>& completed_part, bool& exact) {
    // i counts answered sub-tasks, so parts[i] pairs the i-th task sent with the i-th element
    // answered; non-elements and ignore_exception elements are skipped without taking a slot.
    exact = true;
    if (std::strcmp(root.name(), "TASK") != 0)
        return false;
    size_t i = 0;
    for (pugi::xml_node sub = root.first_child(); sub && i < parts.size(); sub = sub.next_sibling()) {
        if (sub.type() != pugi::node_element || std::strcmp(sub.name(), "ignore_exception") == 0)
            continue;
        const std::string_view completed = sub.attribute("completed").value();
        // A failed sub-task becomes an "error:" text built from the CDATA of its errStr child, and
        // the walk stops there.
        if (completed == "false") {
            QByteArray text("error:");
            const pugi::xml_node err = sub.child("errStr");
            for (pugi::xml_node n = err.first_child(); n; n = n.next_sibling())
                if (n.type() == pugi::node_cdata)
                    text.append(n.value());
            // With three tasks and the second failing, parts become answer, "error:...", and
            // nothing for the third, which is then sent again alone.
            parts[i] = std::move(text);
            break;
        }
        if (completed != "true")
            break; // an answer the batch does not vouch for: sent again alone
        parts[i] = sub_task_answer(sub, texts, exact);
        if (!exact)
            return false;
        // Called only after the part is set, with the same index.
        if (completed_part)
            completed_part(i, sub);
        ++i;
    }
    return true;
}

// One answer per sub-task of a batch answer, in the order of the sub-tasks:
// a completed one's element as a document of its own, a failed one's error
// text; the walk stops at the first failure, as the server stops there.
// False when the answer is no TASK answer at all. With prepareElement, a
// completed sub-task's answer is prepared from the batch answer itself (its
// file piece decoded once, as the batch answer is read) into prepared.
bool split_batch(QByteArray&& answer, std::vector<std::optional<QByteArray>>& parts,
                 std::vector<TPreparedAnswerPtr>& prepared, const TElementPreparer& prepareElement) {
    // Error texts and non-documents are refused, so the whole batch fails and each task is resent
    // alone.
    if (is_error_text(answer) || !IsDocumentAnswer(answer))
        return false;
    // The fast path parses with long texts kept apart, so each file piece is decoded once from the
    // batch answer itself.
    if (prepareElement) {
        XmlBase64Texts texts;
        const XmlNode doc = XmlNode::ParseUtf8Base64Apart(answer, kBase64ApartMinSize,
                                                          XmlNode::ReadNodes::ElementsAndTexts, texts);
        if (doc) {
            bool exact = true;
            const auto prepare = [&](size_t i, pugi::xml_node sub) {
                try {
                    prepared[i] = prepareElement(XmlNode(doc.document(), sub), texts);
                } catch (...) {
                    prepared[i].reset(); // the taker prepares it itself, as always
                }
            };
            const bool ok = split_parsed(doc.documentElement().raw(), &texts, parts, prepare, exact);
            // An exact split is final either way; an inexact one falls through to the ordinary
            // parse.
            if (exact)
                return ok;
        }
        // Read as always.
        std::fill(parts.begin(), parts.end(), std::nullopt);
        std::fill(prepared.begin(), prepared.end(), nullptr);
    }
    pugi::xml_document doc;
    // Parses in place on the buffer of the answer, which this function owns through the rvalue
    // reference, so no copy is made; the parts are printed copies and do not depend on that
    // buffer.
    if (!doc.load_buffer_inplace(answer.data(), size_t(answer.size()), pugi::parse_default,
                                 pugi::encoding_utf8))
        return false;
    bool exact = true;
    return split_parsed(doc.document_element(), nullptr, parts, {}, exact);
}

} // namespace

// Each document becomes an element of one TASK request, carrying its root name and its attributes
// as they were before PrepareTaskDocument added to them; child nodes are not copied.
QStringList TNServer::PrefetchBatch(const QList<XmlNode>& docs, TAnswerPreparer prepare,
                                    TElementPreparer prepareElement) {
    QStringList texts;
    XmlNode batch = XMLPr::NewRootNode(QStringLiteral("TASK"));
    for (XmlNode doc : docs) {
        XmlNode sub = batch.appendElement(doc.nodeName());
        for (pugi::xml_attribute a = doc.raw().first_attribute(); a; a = a.next_attribute())
            sub.raw().append_attribute(a.name()) = a.value();
        // Each document is also completed as if sent alone, and that text is the key under which
        // its answer is kept, so a later single request with the same text finds it.
        PrepareTaskDocument(doc, true, FServerCompression);
        texts.append(doc.xml());
    }
    PrepareTaskDocument(batch, true, FServerCompression);
    const QString text = batch.xml();
    const INServerConnectionPtr c = checkedIntf();
    const bool compress = FClientCompression;
    FPrefetch->startBatch(
        texts, [c, text, compress] { return c->ProcessJobBytes(text, compress); },
        [prepareElement = std::move(prepareElement)](QByteArray&& answer,
                                                     std::vector<std::optional<QByteArray>>& parts,
                                                     std::vector<TPreparedAnswerPtr>& prepared) {
            return split_batch(std::move(answer), parts, prepared, prepareElement);
        },
        std::move(prepare),
        [this](const QByteArray& answer) {
            QMutexLocker locker(&FBatchLock);
            if (FBatchRefusal.isEmpty())
                FBatchRefusal =
                    answer.isEmpty() ? QStringLiteral("(пустой ответ)") : QString::fromUtf8(answer);
        });
    // The keys in the order of docs, matching the order of the sub-tasks.
    return texts;
}

void TNServer::AwaitPrefetched(const QString& taskText, int sliceMs, const std::function<void()>& pump) {
    // Leaves the entry in place; a later take collects it.
    FPrefetch->await(taskText, std::chrono::milliseconds(sliceMs), pump);
}

QString TNServer::BatchRefusal() const {
    QMutexLocker locker(&FBatchLock);
    return FBatchRefusal;
}

void TNServer::SetPrefetchConcurrency(int count) {
    FPrefetch->setConcurrency(count);
}

void TNServer::DropPrefetched(const QString& taskText) {
    FPrefetch->drop(taskText);
}

int TNServer::PrefetchedCount() const {
    return FPrefetch->count();
}

void TNServer::CancelPrefetch() {
    FPrefetch->cancel();
}

QString TNServer::ProcessJob(const QString& task) {
    TaskPrefetch::Arrived answer;
    // Waits for the answer sent ahead, if any; a failed one is sent again below on the calling
    // thread.
    if (FPrefetch->take(task, answer))
        return QString::fromUtf8(answer.bytes);
    const INServerConnectionPtr c = checkedIntf();
    return c->ProcessJob(task, FClientCompression);
}

QString TNServer::ProcessJobUtf8(const QByteArray& task) {
    // Answers sent ahead are kept under their task's text.
    if (FPrefetch->count() > 0)
        return ProcessJob(QString::fromUtf8(task));
    const INServerConnectionPtr c = checkedIntf();
    return c->ProcessJobUtf8(task, FClientCompression);
}

namespace {

// Moves the arrived bytes and, when the caller asked for it, the preparation; false leaves both
// outputs untouched.
bool hand_over(bool taken, TaskPrefetch::Arrived& arrived, QByteArray& answer, TPreparedAnswerPtr* prepared) {
    if (!taken)
        return false;
    answer = std::move(arrived.bytes);
    if (prepared)
        *prepared = std::move(arrived.prepared);
    return true;
}

} // namespace

bool TNServer::TakeReadyPrefetched(const QString& taskText, QByteArray& answer,
                                   TPreparedAnswerPtr* prepared) {
    TaskPrefetch::Arrived arrived;
    return hand_over(FPrefetch->takeReady(taskText, arrived), arrived, answer, prepared);
}

bool TNServer::TakePrefetchedPumping(const QString& taskText, QByteArray& answer, int sliceMs,
                                     const std::function<void()>& pump, TPreparedAnswerPtr* prepared) {
    TaskPrefetch::Arrived arrived;
    return hand_over(FPrefetch->takePumping(taskText, arrived, std::chrono::milliseconds(sliceMs), pump),
                     arrived, answer, prepared);
}

QByteArray TNServer::ProcessJobBytes(const QString& task) {
    TaskPrefetch::Arrived answer;
    if (FPrefetch->take(task, answer))
        return std::move(answer.bytes);
    const INServerConnectionPtr c = checkedIntf();
    // While the requests sent ahead are limited in number, one not sent ahead
    // (or sent again) takes the next free worker, so the limit holds for all.
    if (FPrefetch->limited()) {
        const bool compress = FClientCompression;
        return FPrefetch->runFirst([c, task, compress] { return c->ProcessJobBytes(task, compress); });
    }
    return c->ProcessJobBytes(task, FClientCompression);
}

int TNServer::StartJob(const QString& task) {
    const INServerConnectionPtr c = checkedIntf();
    return c->StartJob(task);
}

bool TNServer::CancelJob(int jobId) {
    const INServerConnectionPtr c = checkedIntf();
    return c->CancelJob(jobId);
}

QString TNServer::FetchJob(int jobId) {
    const INServerConnectionPtr c = checkedIntf();
    return c->FetchJob(jobId);
}

TNServerJobStatus TNServer::GetJobStatus(int jobId) {
    const INServerConnectionPtr c = checkedIntf();
    const QVariant v = c->GetJobStatus(jobId);
    TNServerJobStatus s;
    // The XML form keeps the six values as attributes of a status child; the array form keeps them
    // at indexes 0 to 5 in the same order.
    if (isText(v)) {
        const XmlNode root = XMLPr::LoadRootNode(v.toString());
        const XmlNode st = XMLPr::GetChildNode(root, QStringLiteral("status"));
        s.globalWorkAmount = VarToInt(st.attribute(QStringLiteral("global_work_amount")));
        s.globalCompletionStatus = VarToInt(st.attribute(QStringLiteral("global_completion_status")));
        s.globalTaskName = attrText(st, "global_task_name");
        s.localWorkAmount = VarToInt(st.attribute(QStringLiteral("local_work_amount")));
        s.localCompletionStatus = VarToInt(st.attribute(QStringLiteral("local_completion_status")));
        s.localTaskName = attrText(st, "local_task_name");
    } else {
        s.globalWorkAmount = VarToInt(VarArrayGet(v, 0));
        s.globalCompletionStatus = VarToInt(VarArrayGet(v, 1));
        s.globalTaskName = VarToStr(VarArrayGet(v, 2));
        s.localWorkAmount = VarToInt(VarArrayGet(v, 3));
        s.localCompletionStatus = VarToInt(VarArrayGet(v, 4));
        s.localTaskName = VarToStr(VarArrayGet(v, 5));
    }
    return s;
}

void TNServer::ExecJob(const XmlNode& doc, bool wait, TNServerJobResultProc resultProc, INServerJobPtr& job,
                       int flags) {
    auto j = std::make_shared<TNServerJob>(this, doc, flags);
    // The job is handed out before Execute runs, so the caller holds it even when Execute throws
    // or waits.
    job = j;
    j->Execute(wait, std::move(resultProc));
}

INServerTaskPtr TNServer::GetNServerTaskIntf(int procType, const QString& name, const QString& action) {
    XmlNode root;
    // procType 1 names the root after name in upper case, so (1, "sessionprovider", "login") gives
    // a SESSIONPROVIDER root with action "login"; procType 2 gives a REFERENCE root with ref_name
    // set to name.
    if (procType == 1) {
        root = XMLPr::NewRootNode(name.toUpper());
    } else if (procType == 2) {
        root = XMLPr::NewRootNode(QStringLiteral("REFERENCE"));
        root.setAttribute(QStringLiteral("ref_name"), name);
    } else {
        throw Exception(QStringLiteral("GetNServerTaskIntf: Invalid ProcType!"));
    }
    // An empty action leaves the attribute out.
    if (!action.isEmpty())
        root.setAttribute(QStringLiteral("action"), action);
    return std::make_shared<TNServerTask>(this, root);
}

INServerTaskPtr TNServer::GetNServerTaskIntf(const XmlNode& doc) {
    return std::make_shared<TNServerTask>(this, doc);
}

TNFetchAnswer ParseFetchAnswer(const QString& answer) {
    const QString q = QStringLiteral("\"");
    auto marker = [](const char* name) { return QString::fromLatin1(name) + QStringLiteral("=\""); };
    // Values are found by searching the text for name=" up to the next quote rather than by
    // parsing XML, so the first occurrence of each name wins.
    const int records = XMLPr::ExtractIntVal(answer, marker("recordCount"), q);
    const int fieldCount = XMLPr::ExtractIntVal(answer, marker("fieldCount"), q);
    const int rowCount = XMLPr::ExtractIntVal(answer, marker("rowCount"), q);
    const int headerCount = XMLPr::ExtractIntVal(answer, marker("headerCount"), q);
    const int deletedCount = XMLPr::ExtractIntVal(answer, marker("deletedCount"), q);
    // A dataVersion that is not a plain decimal number throws EConvertError.
    const double version = strToCurr(XMLPr::ExtractVal(answer, marker("dataVersion"), q));
    // Only "1" counts as finished.
    const bool done = XMLPr::ExtractVal(answer, marker("finished"), q) == QLatin1String("1");
    QString headerPacket;
    QString deletedPacket;
    QString resultPacket;
    // A missing packet leaves its text empty.
    XMLPr::TryExtractVal(answer, QStringLiteral("<HEADER><![CDATA["), QStringLiteral("]]></HEADER>"),
                         headerPacket);
    XMLPr::TryExtractVal(answer, QStringLiteral("<DELETED><![CDATA["), QStringLiteral("]]></DELETED>"),
                         deletedPacket);
    XMLPr::TryExtractVal(answer, QStringLiteral("<RESULT><![CDATA["), QStringLiteral("]]></RESULT>"),
                         resultPacket);

    TNFetchAnswer result;
    result.dataVersion = version;
    result.finished = done;
    result.recordCount = records;
    TextToVarArray(resultPacket, fieldCount, rowCount, false, result.rows);
    TextToVarArray(headerPacket, headerCount, 0, true, result.header);
    TextToVarArray(deletedPacket, deletedCount, 0, true, result.deletedRecords);
    return result;
}

TNServerMetadata ParseMetadata(const QVariant& answer) {
    TNServerMetadata data;
    if (isText(answer)) {
        // The XML form has fields, header and params children; the array form has the same three
        // lists at indexes 0, 1 and 2.
        const XmlNode root = XMLPr::LoadRootNode(answer.toString());
        data.Fields = fieldsFromXml(XMLPr::GetChildNode(root, QStringLiteral("fields")));
        data.Header = fieldsFromXml(XMLPr::GetChildNode(root, QStringLiteral("header")));
        data.Params = fieldsFromXml(XMLPr::GetChildNode(root, QStringLiteral("params")));
    } else {
        data.Fields = fieldsFromArray(VarArrayGet(answer, 0));
        data.Header = fieldsFromArray(VarArrayGet(answer, 1));
        data.Params = fieldsFromArray(VarArrayGet(answer, 2));
    }
    return data;
}

TNServerMetadata TNServer::GetMetadata(const QString& providerName) {
    const INServerConnectionPtr c = checkedIntf();
    return ParseMetadata(c->GetMetadata(providerName));
}

QVariant TNServer::Fetch(const QString& providerName, const QVariant& paramNames, const QVariant& paramValues,
                         const QVariant& fields, const QVariant& indexFieldNames,
                         const QVariant& indexFieldValues, int maxRows, const QVariant& headFields,
                         QVariant& header, bool& finished, double& dataVersion, int& recordCount,
                         QVariant& deletedRecords) {
    // Cleared first, so a failing request leaves them empty instead of holding an earlier fetch's
    // values.
    header = QVariant();
    deletedRecords = QVariant();
    INServerTaskPtr task = GetNServerTaskIntf(1, QStringLiteral("DATASETFETCH"), QStringLiteral("fetch"));
    task->SetAttribute(QStringLiteral("providerName"), providerName);
    task->SetAttribute(QStringLiteral("paramNames"), VarArrayToText(paramNames));
    task->SetAttribute(QStringLiteral("paramValues"), VarArrayToText(paramValues));
    task->SetAttribute(QStringLiteral("fields"), VarArrayToText(fields));
    task->SetAttribute(QStringLiteral("indexFieldNames"), VarArrayToText(indexFieldNames));
    task->SetAttribute(QStringLiteral("indexFieldValues"), VarArrayToText(indexFieldValues));
    task->SetAttribute(QStringLiteral("headFields"), VarArrayToText(headFields));
    task->SetAttribute(QStringLiteral("maxRows"), QString::number(maxRows));
    // dataVersion is sent as the version the caller has and is replaced by the server's version
    // below.
    task->SetAttribute(QStringLiteral("dataVersion"), currToStr(dataVersion));
    // Set here because this task runs through Exec rather than as a job, which would complete it
    // through PrepareTaskDocument.
    task->SetAttribute(QStringLiteral("zip_result"),
                       FServerCompression ? QStringLiteral("1") : QStringLiteral("0"));
    QString answer;
    task->Exec(answer);

    TNFetchAnswer parsed = ParseFetchAnswer(answer);
    dataVersion = parsed.dataVersion;
    finished = parsed.finished;
    recordCount = parsed.recordCount;
    header = std::move(parsed.header);
    deletedRecords = std::move(parsed.deletedRecords);
    return parsed.rows;
}

namespace {

// A null current server means the default one is in use; the default is created on first use.
std::atomic<TNServer*> g_current{nullptr};
std::atomic<TNServer*> g_default{nullptr};

TNServer* defaultServer() {
    TNServer* s = g_default.load();
    // Two threads may both create one; compare_exchange_strong keeps the first stored and the
    // loser deletes its own.
    if (!s) {
        auto* created = new TNServer;
        if (g_default.compare_exchange_strong(s, created))
            s = created;
        else
            delete created;
    }
    return s;
}

} // namespace

TNServer& GlobalServer() {
    TNServer* s = g_current.load();
    return s ? *s : *defaultServer();
}

TNServer* SetGlobalServer(TNServer* server) {
    // Answers the server in effect before the change, the default included.
    TNServer* previous = &GlobalServer();
    // Passing the default or null makes the default current again; a server set here is not
    // deleted by FreeGlobalServer.
    g_current.store(server == g_default.load() ? nullptr : server);
    return previous;
}

void FreeGlobalServer() {
    g_current.store(nullptr);
    // Only the default server is deleted, and its destructor runs Done; it is recreated if
    // GlobalServer is called again.
    delete g_default.exchange(nullptr);
    SetReloginProc({});
}

} // namespace qub
