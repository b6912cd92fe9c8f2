// Round trips per second of one HTTP back-end to a server: several threads
// post the same form body through one request object for a fixed time.
// Used by bench/http/run; prints "<lib> <requests/s>".
#include "server/transport/http/HTTPClient.h"
#include "server/transport/http/HTTPLib_Indy.h"
#include "server/transport/http/HTTPLib_WinHttp.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

using namespace qub;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Five arguments after the program name are needed; with fewer, usage goes to stderr and the
    // exit code is 2, the same code an unreadable body file gives.
    if (args.size() < 6) {
        std::fprintf(stderr, "usage: http_bench URL INDY|WINHTTP THREADS SECONDS BODY_FILE\n");
        return 2;
    }
    const QString url = args[1];
    const QString libName = args[2].toUpper();
    const int threads = args[3].toInt();
    const int seconds = args[4].toInt();
    QFile bodyFile(args[5]);
    if (!bodyFile.open(QIODevice::ReadOnly))
        return 2;
    const QString body = QString::fromUtf8(bodyFile.readAll());

    // Any library name other than WINHTTP, a misspelled one included, selects the Indy back-end.
    // All worker threads share this one request object.
    IfxHttpRequestPtr request =
        CreateHttpRequest(libName == "WINHTTP" ? CreateWinHttpLib() : CreateIndyHttpLib());
    std::atomic<long long> done{0};
    std::atomic<long long> failed{0};
    std::atomic<bool> stop{false};

    // Warm-up: one request per thread's connection.
    IfxHttpResponsePtr warm;
    // This post runs before the timer starts, and its result is neither checked nor counted.
    request->Post(url, body, warm);

    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            // A relaxed load is enough because the flag only ends the loop. A request already in
            // flight when stop is set still finishes and is counted.
            while (!stop.load(std::memory_order_relaxed)) {
                IfxHttpResponsePtr r;
                try {
                    if (request->Post(url, body, r))
                        ++done;
                    else
                        ++failed;
                } catch (...) {
                    ++failed;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& th : pool)
        th.join();
    // The elapsed time is taken after the joins, so it covers those last in-flight requests. For
    // example, 12000 done in 10.0 s prints "INDY 1200.0".
    const double elapsed = timer.elapsed() / 1000.0;
    std::printf("%s %.1f\n", libName.toUtf8().constData(), done.load() / elapsed);
    // Failures go to stderr, so stdout holds only the "<lib> <rate>" line, and the exit code stays
    // 0.
    if (failed.load())
        std::fprintf(stderr, "%s: %lld failed requests\n", libName.toUtf8().constData(), failed.load());
    return 0;
}
