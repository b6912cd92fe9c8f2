// refserver: a reference application server speaking the task protocol over
// HTTP (and, when asked, CORBA) on 127.0.0.1, for running and testing the
// updater. See README.md.
#include "Config.h"
#include "CorbaFront.h"
#include "HttpFront.h"

#include <malloc.h>
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <pthread.h>
#include <thread>

using namespace refserver;

namespace {

// Printed to stdout for --help, and to stderr after an unknown option, which then ends with exit
// code 2.
const char* kUsage =
    "usage: refserver [options]\n"
    "  --config FILE            JSON configuration (options given after it override it)\n"
    "  --host ADDR              address to bind (default 127.0.0.1)\n"
    "  --port N                 port (default 0: any free port)\n"
    "  --port-file FILE         write the chosen port into FILE once listening\n"
    "  --record FILE            record every request as JSON lines\n"
    "  --save-bodies DIR        keep each raw request body as DIR/<seq>.bin\n"
    "  --reference DIR          reference folder for compare_files and get_file\n"
    "  --description FILE       resource description served by get_resource_description\n"
    "  --attr NAME=VALUE        attribute of the get_resource_description answer (repeatable)\n"
    "  --updater-params TEXT    text of the client_updater_params element\n"
    "  --delete-extra           answer \"delete\" for client files missing from the reference\n"
    "  --part-size N            largest get_file piece (default: the client's max_size)\n"
    "  --session-id N           session id given at login (default 5000000001)\n"
    "  --session-exists auto|0|1, --can-overwrite 0|1   answers of check_sessions_count\n"
    "  --user NAME=PASSWORD     accepted login (repeatable; none: everybody gets in)\n"
    "  --require-session        unknown session ids get error code 8\n"
    "  --compress-threshold N   compress answers longer than N bytes when zip_result=1 (default 8192)\n"
    "  --faults JSON            fault rules as a JSON array (see README.md)\n"
    "  --faults-file FILE       fault rules from a file\n"
    "  --threads N              worker threads (default 64)\n"
    "  --keep-alive S           close a keep-alive connection idle for S seconds (default 1)\n"
    "  --corba-port N           serve the CORBA side too, on port N (0: any free port)\n"
    "  --corba-port-file FILE   write the CORBA port into FILE once listening\n"
    "  --corba-tls-key FILE     CORBA over TLS only: PEM with the server's key and certificate\n"
    "  --corba-tls-ca FILE      PEM of the authorities that client certificates must chain to\n"
    "  --corba-tls-password P   password of the key\n";

// Returns the argument after option argv[i] and moves i onto it, so the loop in main continues
// with the next option. For "--port 8080", i points at --port and ends at "8080". A missing value
// ends the process at once with exit code 2, without unwinding.
std::string need(int& i, int argc, char** argv) {
    if (i + 1 >= argc) {
        std::cerr << "refserver: " << argv[i] << " needs a value\n";
        std::exit(2);
    }
    return argv[++i];
}

// Splits at the first '=' only, so "NAME=a=b" gives NAME and "a=b"; text without '=' becomes a
// name with an empty value, which --user then stores as an empty password.
std::pair<std::string, std::string> split_pair(const std::string& s) {
    const size_t eq = s.find('=');
    if (eq == std::string::npos)
        return {s, ""};
    return {s.substr(0, eq), s.substr(eq + 1)};
}

// Reads the whole file as bytes; a file that cannot be opened throws, which the option loop
// reports with exit code 2.
std::string read_file(const std::string& path) {
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path);
    return f.readAll().toStdString();
}

// QSaveFile writes to a temporary file and renames it on commit, so a caller polling for the port
// file never reads it half-written. Failure is printed and reported as false.
bool write_port_file(const std::string& path, int port) {
    QSaveFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray::number(port) + "\n") < 0 || !f.commit()) {
        std::cerr << "refserver: cannot write " << path << "\n";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C.UTF-8");
    // A comparison of a large installation builds tens of megabytes of lists
    // per request; kept by the allocator instead of being handed back and
    // faulted in again at the next request. 32 MiB is the largest mapping
    // threshold the C library takes (a larger one is refused and the default
    // of 128 KiB stays).
    mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    // Every thread on the one heap: a thread's own heap is handed back as a
    // whole once its blocks are freed, and the next request faults it in anew.
    mallopt(M_ARENA_MAX, 1);
    QCoreApplication app(argc, argv); // Qt's file and JSON classes, no event loop
    ServerState state;
    // Options write straight into the shared configuration, which the fronts read only after
    // parsing ends.
    Config& cfg = state.cfg;
    CorbaOptions corba;
    // Options take effect in the order given: a --config file is overridden by options after it
    // and overrides those before it. A repeated option keeps its last value, except --attr and
    // --user, which add entries. Failed number conversions throw and end here with exit code 2.
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--help" || a == "-h") {
                std::cout << kUsage;
                return 0;
            } else if (a == "--config") {
                load_config_file(need(i, argc, argv), cfg);
            } else if (a == "--host") {
                cfg.host = need(i, argc, argv);
            } else if (a == "--port") {
                // std::stoi takes leading digits and ignores trailing text, so "80x" gives 80;
                // text with no leading number throws.
                cfg.port = std::stoi(need(i, argc, argv));
            } else if (a == "--port-file") {
                cfg.port_file = need(i, argc, argv);
            } else if (a == "--record") {
                cfg.record_file = need(i, argc, argv);
            } else if (a == "--save-bodies") {
                cfg.save_bodies_dir = need(i, argc, argv);
            } else if (a == "--reference") {
                cfg.reference_dir = need(i, argc, argv);
            } else if (a == "--description") {
                cfg.description_file = need(i, argc, argv);
            } else if (a == "--attr") {
                auto [k, v] = split_pair(need(i, argc, argv));
                cfg.resource_attributes[k] = v;
            } else if (a == "--updater-params") {
                cfg.client_updater_params = need(i, argc, argv);
            } else if (a == "--delete-extra") {
                cfg.delete_extra = true;
            } else if (a == "--part-size") {
                cfg.part_size = std::stoi(need(i, argc, argv));
            } else if (a == "--session-id") {
                // Session ids go beyond the int range (the default is 5000000001), hence stoll.
                cfg.session_id = std::stoll(need(i, argc, argv));
            } else if (a == "--session-exists") {
                cfg.session_exists = need(i, argc, argv);
            } else if (a == "--can-overwrite") {
                cfg.can_overwrite = need(i, argc, argv);
            } else if (a == "--user") {
                auto [k, v] = split_pair(need(i, argc, argv));
                cfg.users[k] = v;
            } else if (a == "--require-session") {
                cfg.require_session = true;
            } else if (a == "--compress-threshold") {
                cfg.compress_threshold = std::stoull(need(i, argc, argv));
            } else if (a == "--faults") {
                load_faults_json(need(i, argc, argv), cfg);
            } else if (a == "--faults-file") {
                load_faults_json(read_file(need(i, argc, argv)), cfg);
            } else if (a == "--threads") {
                cfg.threads = std::stoi(need(i, argc, argv));
            } else if (a == "--keep-alive") {
                cfg.keep_alive_seconds = std::stoi(need(i, argc, argv));
            } else if (a == "--corba-port") {
                corba.port = std::stoi(need(i, argc, argv));
            } else if (a == "--corba-port-file") {
                corba.port_file = need(i, argc, argv);
            } else if (a == "--corba-tls-key") {
                corba.tls_key_file = need(i, argc, argv);
            } else if (a == "--corba-tls-ca") {
                corba.tls_ca_file = need(i, argc, argv);
            } else if (a == "--corba-tls-password") {
                corba.tls_password = need(i, argc, argv);
            } else {
                // Any argument not matched, including a value given to an option that takes none,
                // stops startup.
                std::cerr << "refserver: unknown option " << a << "\n" << kUsage;
                return 2;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "refserver: " << e.what() << "\n";
        return 2;
    }

    // Signals are taken by one waiting thread; the workers never see them.
    sigset_t stop_signals;
    // The stop signals are blocked before any worker or CORBA thread exists, because new threads
    // inherit the signal mask; only the sigwait in the waiter then receives them.
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A write to a peer that has closed its connection then fails with an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<HttpFront> front;
    try {
        // A constructor failure is reported and ends with exit code 1 before anything is bound.
        front = std::make_unique<HttpFront>(state);
    } catch (const std::exception& e) {
        std::cerr << "refserver: " << e.what() << "\n";
        return 1;
    }
    // bind returns the port actually bound, which differs from cfg.port when that is 0; zero or
    // less means binding failed.
    const int port = front->bind();
    if (port <= 0) {
        std::cerr << "refserver: cannot bind " << cfg.host << ":" << cfg.port << "\n";
        return 1;
    }
    std::unique_ptr<CorbaFront> corba_front;
    // A negative corba.port leaves the CORBA side off; 0 asks for any free port.
    if (corba.port >= 0) {
        try {
            corba_front = std::make_unique<CorbaFront>(state, *front, corba);
            // start returns the port the CORBA side listens on.
            const int corba_port = corba_front->start();
            // Written before the HTTP port file, which tells waiting callers that everything listens.
            if (!corba.port_file.empty() && !write_port_file(corba.port_file, corba_port))
                return 1;
            std::printf("refserver CORBA side on %s:%d\n", cfg.host.c_str(), corba_port);
        } catch (const std::exception& e) {
            std::cerr << "refserver: CORBA side: " << e.what() << "\n";
            return 1;
        } catch (...) {
            std::cerr << "refserver: CORBA side cannot start on port " << corba.port << "\n";
            return 1;
        }
    }
    // The HTTP port file is written last, after every listener is up, so its appearance means both
    // sides accept connections.
    if (!cfg.port_file.empty() && !write_port_file(cfg.port_file, port))
        return 1;
    std::printf("refserver listening on %s:%d\n", cfg.host.c_str(), port);
    // Piped stdout is block-buffered, so the flush makes the listening line reach a parent reading
    // the pipe at once.
    std::fflush(stdout);

    // Waits for the first of SIGTERM, SIGINT or SIGHUP, whatever the workers are doing.
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        // Records are written straight to the file, so nothing is lost by
        // ending at once instead of waiting for idle keep-alive connections.
        std::fflush(stdout);
        // _Exit runs no destructors or exit handlers and does not flush stdio, hence the flush
        // just above; held requests and open connections are simply dropped.
        std::_Exit(0);
    });
    waiter.detach();
    // Runs the listener on the main thread; it returns only if the listener fails.
    front->serve();
    return 1; // the listener failed
}
