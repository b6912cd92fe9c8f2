#include "updater/engine/UpdateFromServer.h"

#include "common/EndOfSession.h"
#include "common/Exceptions.h"
#include "common/NDataTypes.h"
#include "common/NXMLUtils.h"
#include "common/SysUtils.h"
#include "common/Utils.h"
#include "common/XMLUtils.h"
#include "platform/BeneathFolder.h"
#include "platform/FileSystem.h"
#include "platform/IniFile.h"
#include "platform/WinPath.h"
#include "server/errors/NError.h"
#include "server/session/NServerExec.h"
#include "server/session/NServerMain.h"
#include "settings/Updater_Params.h"
#include "updater/engine/ClientUpdateClasses.h"
#include "updater/engine/FileChecksum.h"
#include "updater/engine/StagedCopies.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QLoggingCategory>
#include <QSet>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qub {

namespace {

const QChar kBackslash = QLatin1Char('\\');

// Runs a task on GlobalServer, shows the warnings and hints of its answer and
// answers the answer's document element.
XmlNode run_task(const XmlNode& root) {
    const INServerTaskPtr task = GlobalServer().GetNServerTaskIntf(root);
    const QString text = task->ExecStr();
    const XmlNode doc = ShowResultMessages(text);
    XmlNode result;
    if (!XMLPr::FindRootNode(doc, result))
        return XMLPr::LoadRootNode(text); // raises the format error of an answer without root
    return result;
}

// The document element of an answer that stays in the bytes the transport
// received (no text copy of it) and is parsed from them; its warnings and
// hints are shown and a document without root fails exactly as with run_task.
XmlNode answer_root(QByteArray&& bytes) {
    const bool empty = bytes.isEmpty();
    const XmlNode doc = ShowResultMessagesUtf8(std::move(bytes));
    XmlNode result;
    if (!XMLPr::FindRootNode(doc, result))
        return XMLPr::LoadRootNode(empty ? QString() : doc.xml()); // the format error of an answer without root
    return result;
}

XmlNode first_file_element(const XmlNode& node) {
    for (XmlNode child = node.firstChild(); child; child = child.nextSibling()) {
        if (!child.isElement())
            continue;
        if (child.nodeName() == QLatin1String("FILE"))
            return child;
        if (XmlNode found = first_file_element(child))
            return found;
    }
    return XmlNode();
}

QString attr_text(const XmlNode& node, const QString& name) {
    QString value;
    XMLPr::FindAttrStr(node, name, value);
    return value;
}

// What the run reads of a get_file answer besides the piece's data.
struct PieceAnswer {
    QString part_size;
    QString finished;
    QString time;
};

PieceAnswer piece_answer(const XmlNode& root) {
    return {attr_text(root, QStringLiteral("part_size")), attr_text(root, QStringLiteral("finished")),
            attr_text(root, QStringLiteral("time"))};
}

// A get_file answer as the worker that received it leaves it for the run:
// parsed, its warnings and hints collected and its piece decoded, all as the
// run would do it. Showing the messages, the checks and the write stay with
// the run, in the run's order. The parsed document is not kept: hundreds of
// answers wait ahead of the run, and a document costs tens of kilobytes.
struct PreparedPiece : TPreparedAnswer {
    TResultMessages messages;
    PieceAnswer answer;
    QByteArray data;
};

TPreparedAnswerPtr prepare_piece(const QByteArray& bytes) {
    auto prepared = std::make_shared<PreparedPiece>();
    TResultMessages messages = CollectResultMessagesUtf8(QByteArray(bytes));
    // An answer the run would refuse is left to the run to refuse.
    XmlNode root;
    if (!XMLPr::FindRootNode(messages.Doc, root))
        return nullptr;
    const XmlNode piece = first_file_element(root);
    if (!piece || !piece.base64ValueInto(prepared->data))
        return nullptr;
    prepared->answer = piece_answer(root);
    prepared->messages.Warnings = std::move(messages.Warnings);
    prepared->messages.Hints = std::move(messages.Hints);
    return prepared;
}

// A get_file request for one piece of a file.
XmlNode get_file_request(const QString& name, qint64 offset) {
    XmlNode request = XMLPr::NewRootNode(QStringLiteral("CLIENTUPDATE"));
    request.setAttribute(QStringLiteral("action"), QStringLiteral("get_file"));
    request.setAttribute(QStringLiteral("file_name"), name);
    request.setAttribute(QStringLiteral("max_size"), QString::number(kGetFileMaxSize));
    request.setAttribute(QStringLiteral("offset"), QString::number(offset));
    return request;
}

// Runs the get_file request for one piece of a file: the server's errors,
// warnings and hints are met as by run_task, and the piece's data is decoded
// into data. The answer sent ahead comes already parsed and decoded.
PieceAnswer run_get_file(const QString& name, qint64 offset, QByteArray& data) {
    const INServerTaskPtr task = GlobalServer().GetNServerTaskIntf(get_file_request(name, offset));
    TPreparedAnswerPtr prepared;
    QByteArray bytes = task->ExecBytesPrepared(prepared);
    if (auto* piece = dynamic_cast<PreparedPiece*>(prepared.get())) {
        ShowResultMessages(piece->messages);
        data.swap(piece->data);
        return piece->answer;
    }
    const XmlNode answer = answer_root(std::move(bytes));
    const XmlNode piece = first_file_element(answer);
    if (!piece)
        throw ENError(QStringLiteral("XML format error: child node with name \"FILE\" not found"), -1);
    if (!piece.base64ValueInto(data))
        throw ENError(QStringLiteral("Ответ сервера содержит неверные данные файла ") + name, -1);
    return piece_answer(answer);
}

std::atomic<int> g_requests_in_flight{4};
std::atomic<int> g_batch_count{kDefaultBatchCount};
std::atomic<qint64> g_batch_bytes{kDefaultBatchKB * 1024};

// How much of a staged file is written before its write-back is started.
constexpr qint64 kWriteBackStep = 8 * 1024 * 1024;

void collect_files(const XmlNode& node, QList<XmlNode>& out) {
    for (XmlNode child = node.firstChild(); child; child = child.nextSibling()) {
        if (!child.isElement())
            continue;
        if (child.nodeName() == QLatin1String("FILE"))
            out.append(child);
        collect_files(child, out);
    }
}

// The expected CRC-32 of an answer's FILE element: 0 (unknown) when absent or
// not a number; only the low 32 bits count.
quint32 expected_crc(const XmlNode& file) {
    bool ok = false;
    const QString text = attr_text(file, QStringLiteral("CRC")).trimmed();
    qint64 value = text.toLongLong(&ok);
    if (!ok) {
        const quint64 unsigned_value = text.toULongLong(&ok);
        value = ok ? qint64(unsigned_value) : 0;
    }
    return quint32(quint64(value) & 0xFFFFFFFFu);
}

// The size a compare answer announces for a file: -1 when it gives none.
qint64 expected_size(const XmlNode& file) {
    bool ok = false;
    const qint64 value = attr_text(file, QStringLiteral("SIZE")).trimmed().toLongLong(&ok);
    return ok && value >= 0 ? value : -1;
}

// The name under which a server file is kept in the client folder: the CORBA
// library is put beside the program as "_KORVEL.DLL" and never replaces the
// library in use.
QString local_name(const QString& name) {
    // Upper-casing never shortens a name: a longer one cannot be the library
    // (and the run asks this several times per file).
    if (name.size() > 11)
        return name;
    const QString upper = name.toUpper();
    if (upper == QLatin1String("\\KORVEL.DLL") || upper == QLatin1String("KORVEL.DLL"))
        return QStringLiteral("\\_KORVEL.DLL");
    return name;
}

// Hides and frees the progress window and the journal whatever way the run ends.
struct RunCleanup {
    ~RunCleanup() {
        TUpdaterTransaction::GlobalFreeInstance();
        if (ProgressForm)
            ProgressForm->Hide();
        ProgressForm.reset();
    }
};

} // namespace

// The get_file requests of a run in the order in which the run makes them,
// as far as the comparison tells them in advance: every piece of a file whose
// size the answer gives (else its first piece), for each file to copy once,
// unless a staged copy may be reused. Consecutive pieces travel together as
// the sub-tasks of one batch, up to a number of them and of their announced
// bytes. Before the run sends a request, up to twice the limit of the
// following requests are sent ahead, no more than the limit of them running
// at once; the run itself still sends, takes and checks every answer in its
// own order on the main thread (a sub-task's answer is taken as the answer of
// its own request), so a request planned wrongly only costs an answer nobody
// takes. Destroying it waits for every request sent ahead: none outlives the run.
namespace {
// Off unless asked for (QT_LOGGING_RULES="qub.ahead.debug=true").
Q_LOGGING_CATEGORY(lcAhead, "qub.ahead", QtWarningMsg)
} // namespace

class RequestsAhead {
public:
    // At most limit requests run at once; twice as many are sent ahead, so
    // that a worker goes on to the next request as soon as it has an answer,
    // while the run still writes the pieces before it. With batches, one
    // request is enough to send ahead.
    RequestsAhead(int limit, int batchCount, qint64 batchBytes)
        : limit_(size_t(qMax(1, limit))), batch_count_(size_t(qMax(1, batchCount))),
          batch_bytes_(qMax<qint64>(1, batchBytes)), window_(2 * limit_) {
        if (active())
            GlobalServer().SetPrefetchConcurrency(int(limit_));
    }
    ~RequestsAhead() {
        // The answers the run went past were let go as it went: only what was
        // sent ahead of the place where it ended is left (the count shows a
        // run that keeps answers nobody will take).
        if (active())
            qCDebug(lcAhead, "requests sent ahead and not taken, withdrawn at the end of the run: %d",
                    GlobalServer().PrefetchedCount());
        GlobalServer().CancelPrefetch();
        if (active())
            GlobalServer().SetPrefetchConcurrency(0);
    }
    RequestsAhead(const RequestsAhead&) = delete;
    RequestsAhead& operator=(const RequestsAhead&) = delete;

    // Whether the run sends anything ahead at all.
    bool active() const { return limit_ > 1 || batch_count_ > 1; }

    void plan(const QString& name, qint64 size) {
        for (qint64 offset = 0; offset == 0 || offset < size; offset += kGetFileMaxSize)
            plan_.push_back(Planned{name, offset, std::clamp<qint64>(size - offset, 0, kGetFileMaxSize),
                                    QString(), 0, false});
    }

    // The run is about to request this piece.
    void before(const QString& name, qint64 offset) {
        if (!active())
            return;
        // Only the requests sent ahead (and the one after them) can be it.
        size_t found = plan_.size();
        for (size_t i = cursor_; i < plan_.size() && i <= next_; ++i) {
            if (plan_[i].offset == offset && plan_[i].name == name) {
                found = i;
                break;
            }
        }
        if (found == plan_.size()) {
            // A piece the plan did not foresee: the run's own request takes
            // the next free worker (see SetPrefetchConcurrency).
            top_up(cursor_, window_ - 1);
            return;
        }
        // Answers to requests the run went past are of no use any more.
        for (size_t i = cursor_; i < found; ++i) {
            if (plan_[i].sent)
                GlobalServer().DropPrefetched(plan_[i].text);
            release(plan_[i]);
        }
        cursor_ = found + 1;
        top_up(found, window_);
        // Whether the server takes batches is known once the first one is
        // answered: the run says so in its log at that point of its own
        // order, whenever the answer came.
        if (plan_[found].batched && !refusal_logged_) {
            GlobalServer().AwaitPrefetched(plan_[found].text, kPumpSliceMs,
                                           [] { QCoreApplication::processEvents(); });
            const QString refusal = GlobalServer().BatchRefusal();
            if (!refusal.isEmpty()) {
                refusal_logged_ = true;
                WriteLog(
                    QStringLiteral("Сервер не принимает пакеты запросов, файлы запрашиваются по одному: ") +
                    refusal.left(200));
            }
        }
        // The run's own request finds the answer by its own text from here on.
        release(plan_[found]);
    }

    // The run has the answer it asked for last: that request is in flight no
    // more, so the next planned one goes out now rather than when the run asks
    // for its next piece; the requests stay as many while the run writes this one.
    void taken() {
        if (active())
            top_up(cursor_, window_);
    }

private:
    static constexpr int kPumpSliceMs = 20;

    struct Planned {
        QString name;
        qint64 offset;
        qint64 bytes;   // the piece's announced size
        QString text;   // the piece's own request
        size_t request; // the number of the request that carries it
        bool sent;
        bool batched = false;
    };

    // A piece the run went past is needed no more: the plan of a large
    // installation holds tens of thousands of them.
    static void release(Planned& p) {
        p.name = QString();
        p.text = QString();
    }

    // How many requests sent ahead carry first and the pieces after it.
    size_t requests_from(size_t first) const {
        return next_ > first ? plan_[next_ - 1].request - plan_[first].request + 1 : 0;
    }

    // Sends planned requests from first on until count of them are out.
    void top_up(size_t first, size_t count) {
        if (next_ < first)
            next_ = first;
        while (next_ < plan_.size() && requests_from(first) < count)
            send_next();
    }

    // Sends the next planned piece, with as many after it as one batch takes.
    void send_next() {
        size_t end = next_ + 1;
        if (batch_count_ > 1 && GlobalServer().BatchRefusal().isEmpty()) {
            qint64 bytes = plan_[next_].bytes;
            while (end < plan_.size() && end - next_ < batch_count_ &&
                   bytes + plan_[end].bytes <= batch_bytes_)
                bytes += plan_[end++].bytes;
        }
        ++requests_;
        if (end - next_ == 1) {
            Planned& p = plan_[next_++];
            p.text = GlobalServer().PrefetchTask(get_file_request(p.name, p.offset), prepare_piece);
            p.request = requests_;
            p.sent = true;
            return;
        }
        QList<XmlNode> docs;
        for (size_t i = next_; i < end; ++i)
            docs.append(get_file_request(plan_[i].name, plan_[i].offset));
        const QStringList texts = GlobalServer().PrefetchBatch(docs, prepare_piece);
        for (size_t i = next_; i < end; ++i) {
            Planned& p = plan_[i];
            p.text = texts[qsizetype(i - next_)];
            p.request = requests_;
            p.sent = true;
            p.batched = true;
        }
        next_ = end;
    }

    size_t limit_;
    size_t batch_count_;
    qint64 batch_bytes_;
    size_t window_;
    std::vector<Planned> plan_;
    size_t cursor_ = 0; // the first entry the run has not reached
    size_t next_ = 0;   // the first entry not sent ahead
    size_t requests_ = 0;
    bool refusal_logged_ = false;
};

int RequestsInFlight() {
    return g_requests_in_flight.load();
}

void SetRequestsInFlight(int count) {
    g_requests_in_flight.store(qBound(1, count, 16));
}

QString RequestsInFlightSettingKey() {
    return QStringLiteral("RequestsInFlight");
}

int BatchCount() {
    return g_batch_count.load();
}

qint64 BatchBytes() {
    return g_batch_bytes.load();
}

void SetBatchLimits(int count, qint64 bytes) {
    g_batch_count.store(qBound(1, count, kMaxBatchCount));
    g_batch_bytes.store(qBound<qint64>(1, bytes, kMaxBatchBytes));
}

QString BatchCountSettingKey() {
    return QStringLiteral("BatchCount");
}

QString BatchKBSettingKey() {
    return QStringLiteral("BatchKB");
}

// ---------------------------------------------------------------- parameters

void LoadParamsFromServer() {
    XmlNode request = XMLPr::NewRootNode(QStringLiteral("CLIENTUPDATE"));
    request.setAttribute(QStringLiteral("action"), QStringLiteral("get_resource_description"));
    const XmlNode root = run_task(request);

    TUpdaterParams& params = *GlobalUpdaterParams;
    QString value;
    if (XMLPr::FindAttrText(root, QStringLiteral("client_resource_description"), value))
        params.SetResData(DecodeLineBreaks(value, true));
    if (XMLPr::FindAttrText(root, QStringLiteral("client_update_type_default"), value)) {
        params.SetServerUpdateKind(StrToInt(value));
        params.SetTakedServer(true);
    }
    if (XMLPr::FindAttrText(root, QStringLiteral("client_share_folder"), value))
        params.SetPath(value);
    if (XMLPr::FindAttrText(root, QStringLiteral("client_pathes_list"), value))
        params.SetExPathes(value);
    if (XMLPr::FindAttrText(root, QStringLiteral("update_server_ini"), value))
        params.SetConnectionIni(value);

    QString updater_params;
    if (XMLPr::FindChildValueStr(root, QStringLiteral("client_updater_params"), updater_params) &&
        !updater_params.isEmpty()) {
        const XmlNode inner = XMLPr::LoadRootNode(updater_params);
        QString ini;
        if (XMLPr::FindChildValueStr(inner, QStringLiteral("ini"), ini) && !ini.isEmpty())
            params.SetConnectionIni(ini);
    }
}

bool GetUpdateServerConnection(std::unique_ptr<TNServer>& Server) {
    if (GlobalUpdaterParams->ConnectionIni().isEmpty())
        return false;
    WriteLog(QStringLiteral("Switching to update server.."));
    Server.reset();
    auto server = std::make_unique<TNServer>();
    {
        const std::unique_ptr<IniFile> ini = GlobalUpdaterParams->CreateConnectionIniFile();
        server->Init(ini.get());
    }
    WriteLog(QStringLiteral("Open connection..."));
    server->OpenNoBody();
    Server = std::move(server);
    return true;
}

// ---------------------------------------------------------------- TUpdateFromServer

TUpdateFromServer::TUpdateFromServer(const QString& AExePath) : TUpdateEngine(AExePath) {}

TUpdateFromServer::~TUpdateFromServer() {
    if (FSwitched)
        SetGlobalServer(FSaveServer);
}

void TUpdateFromServer::Prepare() {
    WriteLog(QStringLiteral("Update from server..."));
    std::unique_ptr<TNServer> server;
    if (GetUpdateServerConnection(server)) {
        FUpdateServer = std::move(server);
        FSaveServer = SetGlobalServer(FUpdateServer.get());
        FSwitched = true;
    }
}

void TUpdateFromServer::Finish() {
    if (!FSwitched)
        return;
    WriteLog(QStringLiteral("Switching back to main server.."));
    SetGlobalServer(FSaveServer);
    FSwitched = false;
    FSaveServer = nullptr;
    FUpdateServer.reset();
}

bool TUpdateFromServer::IsUpdateNeeded() {
    return !FileElements(CompareFiles(FResNames)).isEmpty();
}

QList<XmlNode> TUpdateFromServer::FileElements(const XmlNode& root) {
    QList<XmlNode> files;
    collect_files(root, files);
    return files;
}

XmlNode TUpdateFromServer::CompareFiles(const QStringList& Names) {
    XmlNode request = XMLPr::NewRootNode(QStringLiteral("CLIENTUPDATE"));
    request.setAttribute(QStringLiteral("action"), QStringLiteral("compare_files"));
    AddFilesInfo(GetResPathes(Names), request.appendElement(QStringLiteral("FILE")));
    XmlNode resources = request.appendElement(QStringLiteral("RESOURCE"));
    for (const QString& name : Names)
        resources.appendElement(QStringLiteral("RESOURCE")).setAttribute(QStringLiteral("NAME"), name);
    return run_task(request);
}

void TUpdateFromServer::AddFilesInfo(const QStringList& Masks, XmlNode Container) {
    if (!directory_exists(FExePath)) {
        const ENError e(QStringLiteral("Указанный путь: ") + FExePath + QStringLiteral(" не доступен. "), -1);
        LogException(e);
        throw e;
    }
    std::unique_ptr<TFilesList> list;
    if (!TFilesList::BuildFileList(CheckMasks(Masks), FExePath, list))
        return;
    // The journal's own staged and set-aside files are no client files; the
    // staged copies among them are noted for the run to keep or remove.
    FStagedFound.clear();
    for (int i = list->Count() - 1; i >= 0; --i) {
        const QString& name = (*list)[i];
        if (!TUpdaterTransaction::IsJournalName(name))
            continue;
        if (name.endsWith(QStringLiteral(".~new"), Qt::CaseInsensitive))
            FStagedFound.append(name.chopped(5));
        list->Delete(i);
    }
    list->ComputeCRC32();
    // One element per client file: written straight as UTF-8 text, an
    // installation has tens of thousands (as nodes, each would cost several times its text).
    QByteArray written;
    written.reserve(qsizetype(list->Count()) * 96);
    for (int i = 0; i < list->Count(); ++i) {
        const TFileInfo* info = list->GetData(i);
        char size[24], crc[16];
        const auto size_end = std::to_chars(size, size + sizeof size, info->Size()).ptr;
        // As computed beneath the client folder: never read again through the path.
        const auto crc_end = std::to_chars(crc, crc + sizeof crc, info->StoredCRC32()).ptr;
        XmlNode::writeElementUtf8(written, "FILE",
                                  {{"NAME", (*list)[i].toUtf8()},
                                   {"SIZE", QByteArrayView(size, size_end)},
                                   {"TIME", DateTimeToText(info->FileTime()).toLatin1()},
                                   {"CRC", QByteArrayView(crc, crc_end)}});
    }
    // The folders listed for it need no listing again for the checks of the names the server sends.
    FInventoryNames = list->TakeListedNames();
    list.reset();
    Container.appendWrittenUtf8(written);
}

// The requests of a run sent ahead, for as long as the run lasts: no request
// of the run is left running when it ends, whichever way.
class TUpdateFromServer::AheadOfTheRun {
public:
    AheadOfTheRun(TUpdateFromServer& engine, const QList<XmlNode>& files, bool staging);
    ~AheadOfTheRun() {
        engine_.FAhead = nullptr;
        owned_.reset();
    }
    AheadOfTheRun(const AheadOfTheRun&) = delete;
    AheadOfTheRun& operator=(const AheadOfTheRun&) = delete;

private:
    TUpdateFromServer& engine_;
    std::unique_ptr<RequestsAhead> owned_;
};

// Pieces of files to copy, each name once (more than one request in flight
// only when the settings ask for it). The staged copies there are, as the
// check of the names listed them (rather than a lookup per file); a wrong
// guess costs a request sent ahead in vain or one not sent ahead: the run
// itself decides on the reuse. A staging run stages only files with a
// checksum, so it asks for no other.
TUpdateFromServer::AheadOfTheRun::AheadOfTheRun(TUpdateFromServer& engine, const QList<XmlNode>& files,
                                                bool staging)
    : engine_(engine),
      owned_(std::make_unique<RequestsAhead>(RequestsInFlight(), BatchCount(), BatchBytes())) {
    if (owned_->active()) {
        QSet<QString> planned;
        for (const XmlNode& file : files) {
            if (attr_text(file, QStringLiteral("action")) != QLatin1String("copy"))
                continue;
            const QString name = attr_text(file, QStringLiteral("NAME"));
            const QString key = local_name(name).toCaseFolded();
            if (planned.contains(key))
                continue;
            planned.insert(key);
            const quint32 crc = expected_crc(file);
            if (crc == 0 ? staging
                         : engine.ClientNameMayExist(CheckRelativeName(local_name(name), engine.FExePath) +
                                                     QStringLiteral(".~new")))
                continue;
            owned_->plan(name, qMax<qint64>(expected_size(file), 0));
        }
    }
    engine_.FAhead = owned_.get();
}

void TUpdateFromServer::Update(const QStringList& Names) {
    WriteLog(QStringLiteral("Synchronize..."));
    StartMeter();
    struct MeterGuard {
        TUpdateFromServer* engine;
        ~MeterGuard() { engine->FinishMeter(false); }
    } meter_guard{this};
    const XmlNode answer = CompareFiles(Names);
    const QList<XmlNode> files = FileElements(answer);
    WriteLog(QStringLiteral("Changed files: ") + QString::number(files.size()));

    // Every name the server gave is checked before the first change, so a
    // name that would reach outside the client folder changes nothing.
    QStringList checked;
    for (const XmlNode& file : files) {
        const QString action = attr_text(file, QStringLiteral("action"));
        if (action != QLatin1String("copy") && action != QLatin1String("delete"))
            continue;
        const QString name = attr_text(file, QStringLiteral("NAME"));
        const QString relative = CheckRelativeName(name, FExePath);
        if (relative.isEmpty())
            throw ENError(QStringLiteral("Пустое имя файла в ответе сервера"), -1);
        // A name of the journal's own would let the run take a staged or
        // set-aside file for a client file (and lose it on a rollback).
        if (TUpdaterTransaction::IsJournalName(relative))
            throw ENError(QStringLiteral("Недопустимое имя файла в ответе сервера: ") + name, -1);
        const QString local =
            action == QLatin1String("copy") ? CheckRelativeName(local_name(name), FExePath) : relative;
        for (const char* suffix : {"", ".~new", ".~del"})
            checked.append(local + QLatin1String(suffix));
    }
    // What the check lists of the client folder also spares the run looking
    // up, file by file, names that are not there.
    CheckAndKeepClientNames(checked);
    struct ForgetNames {
        TUpdateFromServer* engine;
        ~ForgetNames() { engine->ForgetClientNames(); }
    } forget_names{this};

    // The announced files must fit beside the ones they replace until the commit.
    // A staged copy of the announced size already holds its space: taken or
    // replaced by one of the same size, it needs no more.
    qint64 needed = 0;
    for (const XmlNode& file : files) {
        if (attr_text(file, QStringLiteral("action")) != QLatin1String("copy"))
            continue;
        const qint64 size = qMax<qint64>(expected_size(file), 0);
        const QString staged =
            CheckRelativeName(local_name(attr_text(file, QStringLiteral("NAME"))), FExePath) + QStringLiteral(".~new");
        BeneathStat st;
        if (size > 0 && ClientNameMayExist(staged) && ClientFolder().stat(staged, st, false) && st.is_file &&
            st.size == size)
            continue;
        needed += size;
    }
    if (needed > 0 && ClientFolder().valid())
        CheckFreeSpace(ClientFolder(), needed);

    ProgressForm.reset();
    if (ShowProgress && !files.isEmpty()) {
        ProgressForm = GetUiHost().CreateProgressWindow();
        ProgressForm->SetCaption(QStringLiteral("Обновление файлов программы"));
        ProgressForm->SetMax(int(files.size()));
        ProgressForm->SetStatusText(QStringLiteral("Процесс обновления.."));
        ProgressForm->Show();
        QCoreApplication::processEvents();
    }
    {
        // The bytes to move: a file whose size is not announced leaves the total unknown.
        qint64 total = 0;
        bool known = true;
        for (const XmlNode& file : files) {
            if (attr_text(file, QStringLiteral("action")) != QLatin1String("copy"))
                continue;
            const qint64 size = expected_size(file);
            known = known && size >= 0;
            total += qMax<qint64>(size, 0);
        }
        FMeter->SetTotal(total, known);
    }
    const AheadOfTheRun ahead(*this, files, false);

    TUpdaterTransaction::GlobalInitInstance(FExePath);
    const RunCleanup cleanup;
    try {
        QString status;
        for (const XmlNode& file : files) {
            const QString action = attr_text(file, QStringLiteral("action"));
            const QString name = attr_text(file, QStringLiteral("NAME"));
            CheckEndOfSession();
            // The window names the file while it is worked on: a large one takes minutes.
            if (action == QLatin1String("delete")) {
                status = QStringLiteral("Удаляется файл: ") + name;
                if (ProgressForm)
                    ProgressForm->SetStatus(status);
                WriteLog(QStringLiteral("Удаляется файл: ") + ClientFileName(name));
                if (SetAsideClientFile(ClientFileName(name), CheckRelativeName(name, FExePath)))
                    FMeter->CountDelete();
            } else if (action == QLatin1String("copy")) {
                status = QStringLiteral("Копируется файл: ") + name;
                if (ProgressForm)
                    ProgressForm->SetStatus(status);
                DownloadFile(name, expected_crc(file), expected_size(file));
            } else if (ProgressForm) {
                // An action the run does not know still counts as a step.
                ProgressForm->SetStatus(status);
            }
        }
        LogStagedTaken();
        FMeter->Flush();
        // Past this point the run is finished whatever happens to the session.
        CheckEndOfSession();
        if (ProgressForm)
            ProgressForm->CommitBegins();
        TUpdaterTransaction::GlobalCommitChanges();
    } catch (...) {
        FTakenStaged.clear();
        FStagedReused = 0;
        RollbackAndRethrow();
    }
    // Committed: a folder that does not show the run done fails it, without undoing it.
    TUpdaterTransaction::GlobalCheckEndState();
    RemoveStagedLeftovers();
    FinishMeter(true);
}

void TUpdateFromServer::Stage(const QStringList& Names) {
    WriteLog(QStringLiteral("Staging the next update..."));
    FStageFloorReached = false;
    const XmlNode answer = CompareFiles(Names);
    const QList<XmlNode> files = FileElements(answer);
    WriteLog(QStringLiteral("Changed files: ") + QString::number(files.size()));

    // The names are checked as an update checks them, before anything is made.
    QStringList checked;
    QHash<QString, qint64> wanted;
    for (const XmlNode& file : files) {
        if (attr_text(file, QStringLiteral("action")) != QLatin1String("copy"))
            continue;
        const QString name = attr_text(file, QStringLiteral("NAME"));
        const QString relative = CheckRelativeName(name, FExePath);
        if (relative.isEmpty())
            throw ENError(QStringLiteral("Пустое имя файла в ответе сервера"), -1);
        if (TUpdaterTransaction::IsJournalName(relative))
            throw ENError(QStringLiteral("Недопустимое имя файла в ответе сервера: ") + name, -1);
        const QString local = CheckRelativeName(local_name(name), FExePath);
        checked << local << local + QStringLiteral(".~new");
        if (expected_crc(file) != 0)
            wanted.insert(local.toCaseFolded(), expected_size(file));
    }
    CheckAndKeepClientNames(checked);
    struct ForgetNames {
        TUpdateFromServer* engine;
        ~ForgetNames() { engine->ForgetClientNames(); }
    } forget_names{this};
    RemoveUnwantedStaged(wanted);

    const AheadOfTheRun ahead(*this, files, true);

    // Nothing of a staging run is journalled: the update that takes the copies keeps its own journal.
    TUpdaterTransaction::GlobalFreeInstance();
    QSet<QString> seen;
    int staged = 0;
    qint64 bytes = 0;
    QList<StagedSums::Copy> copies;
    for (const XmlNode& file : files) {
        if (attr_text(file, QStringLiteral("action")) != QLatin1String("copy"))
            continue;
        const QString name = attr_text(file, QStringLiteral("NAME"));
        const QString local = CheckRelativeName(local_name(name), FExePath);
        if (seen.contains(local.toCaseFolded()))
            continue;
        seen.insert(local.toCaseFolded());
        const quint32 crc = expected_crc(file);
        const qint64 size = expected_size(file);
        if (crc == 0) {
            WriteLog(QStringLiteral("Not staged (the server gives no checksum): ") + name);
            continue;
        }
        CheckEndOfSession();
        if (!StageRoomFor(name, size))
            break;
        StagedList::Add(ClientFolder(), local);
        DownloadFile(name, crc, size);
        copies.append({local + QStringLiteral(".~new"), crc, size});
        ++staged;
        bytes += qMax<qint64>(size, 0);
    }
    WriteLog(QStringLiteral("Staged files: %1 (%2 bytes)").arg(staged).arg(bytes));
    StagedSums::Record(ClientFolder(), resolve_path(FExePath), copies);
}

void TUpdateFromServer::DownloadFile(const QString& Name, quint32 CRC, qint64 Size) {
    const QString target = ClientFileName(Name);
    WriteLog(QStringLiteral("Копируется файл: ") + target);
    const QString local_relative = CheckRelativeName(local_name(Name), FExePath);
    const BeneathFolder& folder = ClientFolder();
    if (!folder.valid())
        RaiseFileError(folder, local_relative, last_os_error_code());
    const QString relative = CheckRelativeName(Name, FExePath);
    const qsizetype cut = qMax(relative.lastIndexOf(kBackslash), relative.lastIndexOf(QLatin1Char('/')));
    if (cut > 0 && !folder.make_folders(relative.left(cut)))
        RaiseFileError(folder, relative.left(cut), last_os_error_code());

    // A staging run never touches the client file itself.
    if (!Staging()) {
        const bool replaced = SetAsideClientFile(ClientFileName(local_name(Name)), local_relative);
        if (FMeter)
            FMeter->CountCopy(replaced);
    }
    const QString staged_relative = local_relative + QStringLiteral(".~new");
    const QString staged = ClientFileName(local_name(Name)) + QStringLiteral(".~new");

    // Most runs find no staged copy: the staged file is created straight away
    // (the create refuses any existing spelling), and only when one is there
    // is it looked at. A staged copy left by an earlier run is reused when it
    // is the file announced.
    UniqueFd out = folder.create(staged_relative, 0644);
    bool reuse = false;
    if (!out.valid()) {
        const int code = last_os_error_code();
        if (code != EEXIST)
            RaiseFileError(folder, staged_relative, code, Size);
        if (CRC != 0) {
            // Only the staged name itself: a link there is replaced like any other wrong copy.
            const UniqueFd in = folder.open(staged_relative, O_RDONLY | O_NOFOLLOW);
            if (in.valid()) {
                // A copy the staging run read back and recorded, unchanged since, is not read again.
                reuse = StagedSumsOfFolder().Proven(staged_relative, in.get(), CRC, Size);
                if (!reuse) {
                    QFile file;
                    file.open(in.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle);
                    reuse = (Size < 0 || file.size() == Size) && StreamCRC32(&file) == CRC;
                }
            }
        }
        if (!reuse) {
            // Whatever is left under the staged name (even read-only) is replaced, never written through.
            if (!folder.unlink(staged_relative))
                RaiseFileError(folder, staged_relative, last_os_error_code());
            out = folder.create(staged_relative, 0644);
            if (!out.valid())
                RaiseFileError(folder, staged_relative, last_os_error_code(), Size);
        }
    }
    if (!reuse) {
        // The bad copy of a failed download never stays to be taken for a good one.
        DropStagedOnFailure drop{folder, staged_relative};
        // The server knows no permissions: a replaced file keeps the execute
        // bits of the file it replaces, so a program that could be started
        // before the update (the client started again after it) still can.
        BeneathStat replaced;
        if (ClientNameMayExist(local_relative) && folder.stat(local_relative, replaced) && replaced.is_file &&
            (replaced.mode & 0111) != 0)
            ::fchmod(out.get(), 0644 | (replaced.mode & 0111));
        quint32 crc = 0;
        qint64 offset = 0;
        bool finished = false;
        QString time_text;
        int empty_pieces = 0;
        qint64 written_back = 0; // the part of the staged file whose write-back was started
        // One buffer for the decoded pieces of the file, reused from piece to piece.
        QByteArray data;
        while (!finished) {
            CheckEndOfSession();
            if (FAhead)
                FAhead->before(Name, offset);
            const PieceAnswer answer = run_get_file(Name, offset, data);
            if (FAhead)
                FAhead->taken();

            const qint64 n = data.size();
            if (n > 0) {
                if (StrToInt(answer.part_size) != n)
                    throw EAssertionFailed(QStringLiteral("%1 (%2, line %3)")
                                               .arg(QStringLiteral("Assertion failure"),
                                                    QStringLiteral("ClientUpdateUtils"),
                                                    QString::number(594)));
                for (qint64 done = 0; done < n;) {
                    const ssize_t w = ::write(out.get(), data.constData() + done, size_t(n - done));
                    if (w < 0 && errno == EINTR)
                        continue;
                    if (w <= 0)
                        RaiseFileError(folder, staged_relative, w < 0 ? errno : ENOSPC,
                                       qMax(Size, offset + n) - offset - done);
                    done += w;
                }
                crc = Crc32Update(crc, data.constData(), size_t(n));
                PaceStagedBytes(n);
                if (FMeter)
                    FMeter->Moved(n);
                // A large file's write-back is started as it arrives, so the
                // commit's flush is not left with all of it at once.
                if (offset + n - written_back >= kWriteBackStep) {
                    ::sync_file_range(out.get(), written_back, offset + n - written_back, SYNC_FILE_RANGE_WRITE);
                    written_back = offset + n;
                }
            }
            finished = StrToBool(answer.finished);
            time_text = answer.time;
            // A server that keeps answering without data would hold the run forever.
            empty_pieces = (n == 0 && !finished) ? empty_pieces + 1 : 0;
            if (empty_pieces >= kMaxEmptyPieces) {
                const ENError e(QStringLiteral("Сервер не передаёт данные файла ") + Name +
                                    QStringLiteral(" (смещение ") + QString::number(offset) +
                                    QStringLiteral(")"),
                                -1);
                LogException(e);
                throw e;
            }
            QCoreApplication::processEvents();
            offset += n;
        }
        // Checked before the journal hears of it: a file that is not the one
        // announced fails the run before the commit.
        if ((Size >= 0 && offset != Size) || (CRC != 0 && quint32(crc) != CRC)) {
            QStringList announced;
            if (Size >= 0)
                announced << QStringLiteral("размер %1 байт").arg(Size);
            if (CRC != 0)
                announced << QStringLiteral("контрольная сумма ") + CrcText(CRC);
            const QString message =
                QStringLiteral("Файл %1 получен с ошибкой: размер %2 байт, контрольная сумма %3, "
                               "а сервер сообщил: %4. Изменения не применены.")
                    .arg(Name)
                    .arg(offset)
                    .arg(CrcText(quint32(crc)))
                    .arg(announced.join(QStringLiteral(", ")));
            WriteLog(message);
            throw ENError(message, -1);
        }
        if (CRC == 0 && !(Size == 0 && offset == 0))
            WriteLog(
                QStringLiteral("Файл %1 не проверен: сервер не сообщил его контрольную сумму").arg(Name));
        if (!time_text.isEmpty() && !set_fd_last_write_ms(out.get(), DateTimeToFileTime(TruncateToDosTime(
                                                                         TextToDateTime(time_text)))))
            RaiseFileError(folder, staged_relative, errno);
        // The commit flushes every staged file before renaming it into place;
        // starting a large one's write-back now lets the disk work while the
        // next files arrive, so that flush has little left to wait for. Small
        // ones are left to that flush, which writes them together.
        if (offset >= kEarlyWriteBackBytes)
            ::sync_file_range(out.get(), written_back, 0, SYNC_FILE_RANGE_WRITE);
        if (!out.close())
            RaiseFileError(folder, staged_relative, errno, offset);
        drop.keep = true;
    } else if (FMeter) {
        FMeter->Skipped(qMax<qint64>(Size, 0));
    }
    if (!Staging()) {
        FTakenStaged.insert(staged_relative.toCaseFolded());
        FStagedReused += reuse ? 1 : 0;
    }
    TUpdaterTransaction::GlobalAddChange(staged, actCopy);
    TUpdaterTransaction::GlobalAnnounce(staged, CRC);
}

} // namespace qub
