#pragma once
// A tiny application server on 127.0.0.1 whose answers a test scripts by the
// task's action, for answers the reference server never gives (such as file
// names that point outside the client folder). One request per connection.
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <atomic>
#include <mutex>
#include <thread>

namespace qub::test {

class ScriptedServer {
public:
    // Starts listening on a free port with the answers of a session opened
    // without a user; answers for other actions are set with answer().
    ScriptedServer();
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // The answer document for tasks with this action.
    void answer(const QString& action, const QString& document);
    int port() const { return port_; }
    // The actions received so far, in order.
    QStringList actions() const;

private:
    void serve();
    void handle(int client);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    QMap<QString, QString> answers_;
    QStringList actions_;
    std::thread thread_;
};

} // namespace qub::test
