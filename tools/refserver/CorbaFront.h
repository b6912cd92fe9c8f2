#pragma once
// The CORBA side of the reference server: the three services of
// QubServices.idl (SessionProvider, DataSetProvider, TransactEngine) under the
// omniINSPOA, reachable as corbaloc:iiop:1.2@host:port/<Name> (or
// corbaloc:ssliop:... with TLS), carried into the same protocol core, fault
// rules and request record as the HTTP front.
#include <memory>
#include <string>

namespace refserver {

class HttpFront;
struct ServerState;

struct CorbaOptions {
    int port = -1;            // -1: no CORBA side; 0: any free port
    std::string port_file;    // where the chosen port is written
    std::string tls_key_file; // PEM with the server's private key and certificate: TLS only
    std::string tls_ca_file;  // PEM of the authorities client certificates must chain to
    std::string tls_password; // the key file's password
};

class CorbaFront {
public:
    CorbaFront(ServerState& state, HttpFront& http, CorbaOptions options);
    ~CorbaFront();
    // Starts the ORB and the services; answers the port. Throws std::runtime_error.
    int start();

    struct Impl; // shared with the servants

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace refserver
