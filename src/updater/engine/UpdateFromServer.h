#pragma once
// The update from the application server: the update parameters the server
// publishes, the session with a separate update server, and the engine that
// compares the client's files with the server's reference copy and fetches
// every changed file in pieces under the change journal.
#include "common/XmlNode.h"
#include "updater/engine/ClientUpdateUtils.h"

#include <QString>
#include <QStringList>
#include <memory>

namespace qub {

class TNServer;
class RequestsAhead;

// The largest piece of a file, in bytes, that one get_file request asks for.
inline constexpr int kGetFileMaxSize = 100000;
// A download fails after this many answers in a row without data and without the end.
inline constexpr int kMaxEmptyPieces = 5;

// How many get_file requests a server update keeps in flight at once (the
// client ini's RequestsInFlight, default 4, at most 16); 1 sends each request
// only after the previous answer. The staged files, the journal, the log and
// every message are the same whatever the number.
int RequestsInFlight();
void SetRequestsInFlight(int count);
// The key of the client ini that sets RequestsInFlight.
QString RequestsInFlightSettingKey();

// The default and the largest number of get_file sub-tasks one batch request
// carries, and the default and largest sum of the piece sizes they announce
// (the batch's answer must stay well within the answer limit).
inline constexpr int kDefaultBatchCount = 64;
inline constexpr int kMaxBatchCount = 1024;
inline constexpr qint64 kDefaultBatchKB = 1024;
inline constexpr qint64 kMaxBatchBytes = 8 * 1024 * 1024;

// How many get_file requests a server update sends as the sub-tasks of one
// batch request (the client ini's BatchCount, default 64), as long as the
// pieces they ask for add up to no more than BatchBytes (BatchKB, default
// 1024 KB); a count of 1 sends one request per piece. A server that refuses a
// batch gets single requests for the rest of the run. The staged files, the
// journal, the log and every message are the same whatever the limits, but
// for the one log line that says a server refused a batch.
int BatchCount();
qint64 BatchBytes();
void SetBatchLimits(int count, qint64 bytes);
// The keys of the client ini that set BatchCount and BatchBytes (in KB).
QString BatchCountSettingKey();
QString BatchKBSettingKey();

// Asks the open GlobalServer for the CLIENTUPDATE resource description and
// stores what the answer publishes in GlobalUpdaterParams: the description,
// the default update kind (then isTakedServer), the share folder, the folder
// list and the update server's connection settings (an "ini" inside
// client_updater_params wins over update_server_ini). Every failure (server
// error, unreadable answer, a kind that is not an integer) goes to the caller.
void LoadParamsFromServer();

// When the server published update-server settings: logs the switch, opens a
// new anonymous session from them and answers true with it in Server. Answers
// false (Server untouched) when there are none. A failure leaves Server empty
// and goes to the caller.
bool GetUpdateServerConnection(std::unique_ptr<TNServer>& Server);

// The engine that takes the reference copy from the application server.
class TUpdateFromServer : public TUpdateEngine {
public:
    // The client folder is AExePath when given, else the program's folder.
    explicit TUpdateFromServer(const QString& AExePath = QString());
    // Puts the main server back when Finish was not called after a switch.
    ~TUpdateFromServer() override;

    // Switches GlobalServer to the update server for the run when the server
    // published one; its failure fails the run before any file is touched.
    void Prepare() override;
    // Puts the main server back and frees the update-server session.
    void Finish() override;
    // True when the server's comparison lists at least one file.
    bool IsUpdateNeeded() override;
    // Compares once, then deletes and fetches the listed files under one
    // journal: all of them are committed, or every change is rolled back.
    // Names that would reach outside the client folder are refused before
    // anything changes.
    void Update(const QStringList& Names) override;
    // Downloads every file to copy that has a known CRC-32 into its staged
    // name (a file without one could never be taken by the update, and is
    // left to it); deletions are left to the update.
    void Stage(const QStringList& Names) override;

    // Sends the compare_files request describing the client files of the named
    // components and answers the answer's document element.
    XmlNode CompareFiles(const QStringList& Names);
    // Adds one FILE element (NAME, SIZE, TIME, CRC) per client file matching
    // the masks; ENError "Указанный путь: ... не доступен. " when the client folder is missing.
    void AddFilesInfo(const QStringList& Masks, XmlNode Container);
    // Stages the server's file Name as "<file>.~new" (reusing a staged copy
    // whose CRC-32 equals a known CRC), setting the current client file aside
    // first. The download is checked against the announced CRC (0: unknown,
    // logged as unverified) and Size (-1: unknown): a mismatch deletes the
    // staged copy and raises ENError naming the file and both checksums.
    void DownloadFile(const QString& Name, quint32 CRC, qint64 Size = -1);

    // The FILE elements of an answer at any depth below root, in document order.
    static QList<XmlNode> FileElements(const XmlNode& root);

private:
    class AheadOfTheRun;
    // The requests of the running Update or Stage sent ahead; none outside them.
    RequestsAhead* FAhead = nullptr;
    TNServer* FSaveServer = nullptr;
    bool FSwitched = false;
    std::unique_ptr<TNServer> FUpdateServer;
};

} // namespace qub
