/*
 * Serves three CORBA services through omniORB and runs each call through the same Protocol core
 * and request record as the HTTP front. Each servant method builds an Incoming request with a
 * fixed path and method name. Impl::exchange logs the request, hands it to the protocol and acts
 * out the resulting fault outcome. The servant then converts the answer text into the IDL return
 * type or a ServerError. start() must run once before any call arrives: it configures TLS, creates
 * the ORB, activates the servants under omniINSPOA and reports the listening port.
 */
#include "CorbaFront.h"

#include "Gzip.h"
#include "HttpFront.h"
#include "Protocol.h"
#include "RequestLog.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QubServices.hh>
#include <arpa/inet.h>
#include <chrono>
#include <malloc.h>
#include <netinet/in.h>
#include <omniORB4/CORBA.h>
#include <omniORB4/IIOP.h>
#include <omniORB4/omniIOR.h>
#include <omniORB4/omniObjRef.h>
#include <omniORB4/sslContext.h>
#include <pugixml.hpp>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace refserver {

namespace {

QString q(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Copies the octet sequence byte for byte. Embedded zero bytes are kept, since the length comes
// from the sequence, not a terminator.
std::string text_of(const QubCorba::Bytes& b) {
    return std::string(reinterpret_cast<const char*>(b.get_buffer()), b.length());
}

// The returned sequence is heap-allocated for the ORB to release after marshalling. Both the
// maximum and the length are set to the string size.
QubCorba::Bytes* bytes_of(const std::string& s) {
    auto* b = new QubCorba::Bytes(CORBA::ULong(s.size()));
    b->length(CORBA::ULong(s.size()));
    if (!s.empty())
        std::memcpy(b->get_buffer(), s.data(), s.size());
    return b;
}

[[noreturn]] void server_error(const std::string& message) {
    QubCorba::ServerError e;
    e.message.length(CORBA::ULong(message.size()));
    if (!message.empty())
        std::memcpy(e.message.get_buffer(), message.data(), message.size());
    throw e;
}

// Recognises answers the protocol core produces for failures by their prefix, checked only at
// position 0. For example, "QUB-00016 ..." counts as an error while "<JOB ...>" does not.
bool is_error_text(const std::string& a) {
    return a.rfind("error:", 0) == 0 || a.rfind("exception:", 0) == 0 || a.rfind("QUB-", 0) == 0;
}

// A free port on host, for the TLS endpoint (whose port the ORB does not report).
int probe_free_port(const std::string& host) {
    // Binding to port 0 makes the kernel choose a free port, and getsockname reads it back. The
    // socket is closed before returning, so the port is only free at the moment of the probe. Any
    // failure returns -1.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

} // namespace

// Holds everything the servants share. The servants keep a reference to this object, so it must
// outlive the ORB's use of them.
struct CorbaFront::Impl {
    Impl(ServerState& s, HttpFront& h, CorbaOptions o)
        : state(s), http(h), options(std::move(o)), protocol(s) {}

    // One request through the protocol core, with the fault rules acted out
    // as far as CORBA has them; answers the answer bytes (compressed when the
    // task asked for it and the answer is large).
    std::string exchange(Incoming& in, const std::string& body, bool compressible) {
        // The record is filled in stages so that a dropped or failed exchange still writes what
        // was known up to that point.
        QJsonObject rec;
        rec["seq"] = http.next_seq();
        rec["transport"] = "corba";
        rec["path"] = q(in.path);
        rec["body_size"] = static_cast<qint64>(body.size());
        // Raw tasks may arrive with a compression marker. A body that fails to decompress is
        // logged with the reason and passed on as an empty raw_body rather than aborting the call.
        if (in.raw) {
            rec["body_compressed"] = is_marked(body);
            try {
                in.raw_body = decompress_marked(body);
            } catch (const std::exception& e) {
                in.raw_body.clear();
                rec["body_error"] = e.what();
            }
        }
        QJsonObject fields;
        for (const auto& [k, v] : in.fields)
            fields[q(k)] = q(v);
        rec["fields"] = fields;
        rec["method"] = q(in.method);
        rec["sessionid"] = q(in.sessionid);

        Outcome out = protocol.handle(in);
        rec["task"] = q(out.task);
        rec["root"] = q(out.root);
        rec["action"] = q(out.action);
        if (!out.sub_tasks.empty()) {
            QJsonArray subs;
            for (const std::string& sub : out.sub_tasks)
                subs.append(q(sub));
            rec["sub_tasks"] = subs;
        }
        if (out.delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(out.delay_ms));
        // Dropping a connection has no CORBA equivalent. COMM_FAILURE with COMPLETED_MAYBE is what
        // the client sees when the link dies mid-call.
        if (out.drop != Outcome::Drop::None) {
            rec["answer_dropped"] = out.drop == Outcome::Drop::Reset ? "reset" : "close";
            http.log().write(rec);
            throw CORBA::COMM_FAILURE(0, CORBA::COMPLETED_MAYBE);
        }
        // Flood answers are generated, not built by the protocol. With compression, stream_size is
        // the decoded size of the zeros; otherwise it is a string of that many 'x' characters.
        if (out.stream == Outcome::Stream::Flood) {
            rec["answer_status"] = 200;
            rec["answer_stream"] = "flood";
            rec["answer_size"] = static_cast<qint64>(out.stream_size);
            http.log().write(rec);
            return out.stream_compressed ? compress_marked_zeros(out.stream_size)
                                         : std::string(static_cast<size_t>(out.stream_size), 'x');
        }
        // Any non-200 status becomes a ServerError. An empty answer with status 503, for example,
        // reaches the client as "status 503".
        if (out.http_status != 200) {
            rec["answer_status"] = out.http_status;
            http.log().write(rec);
            server_error(out.answer.empty() ? "status " + std::to_string(out.http_status) : out.answer);
        }
        // Compression needs all three conditions: the servant allows it, the task asked for it,
        // and the answer exceeds compress_threshold. With the default of 8192, an 8192-byte answer
        // is sent plain.
        const bool zip = compressible && out.zip_wanted && out.answer.size() > state.cfg.compress_threshold;
        rec["answer_status"] = 200;
        rec["answer_compressed"] = zip;
        // The answer text is copied into the record only when logging is on, and cut to its first
        // 64 KiB; answer_size always holds the full length.
        if (http.log().enabled())
            rec["answer"] = q(out.answer.size() <= 65536 ? out.answer : out.answer.substr(0, 65536));
        rec["answer_size"] = static_cast<qint64>(out.answer.size());
        http.log().write(rec);
        return zip ? compress_marked(out.answer) : std::move(out.answer);
    }

    // Sets session_low32 because a CORBA::Long carries only 32 bits, too few for an id such as the
    // default 5000000001.
    Incoming request(const char* service, const char* method, CORBA::Long session) {
        Incoming in;
        in.path = std::string("/corba/") + service;
        in.method = method;
        in.sessionid = std::to_string(session);
        in.session_low32 = true;
        return in;
    }

    ServerState& state;
    HttpFront& http;
    CorbaOptions options;
    Protocol protocol;
    CORBA::ORB_var orb;
};

namespace {

class SessionProviderImpl : public POA_QubCorba::SessionProvider {
public:
    explicit SessionProviderImpl(CorbaFront::Impl& f) : f_(f) {}
    // Ping never reaches the protocol core or the fault rules; it is only recorded.
    void ping(CORBA::Long session) override {
        QJsonObject rec;
        rec["seq"] = f_.http.next_seq();
        rec["transport"] = "corba";
        rec["path"] = "/corba/SessionProvider";
        rec["method"] = "ping";
        rec["sessionid"] = q(std::to_string(session));
        f_.http.log().write(rec);
    }

private:
    CorbaFront::Impl& f_;
};

class DataSetProviderImpl : public POA_QubCorba::DataSetProvider {
public:
    explicit DataSetProviderImpl(CorbaFront::Impl& f) : f_(f) {}
    QubCorba::Bytes* get_metadata(CORBA::Long session, const QubCorba::Bytes& provider) override {
        Incoming in = f_.request("DataSetProvider", "get_metadata", session);
        in.fields["provider_name"] = text_of(provider);
        // Not compressible: the metadata answer is always returned uncompressed. An error text
        // from the core is raised as ServerError instead of being returned as data.
        const std::string answer = f_.exchange(in, std::string(), false);
        if (is_error_text(answer))
            server_error(answer);
        return bytes_of(answer);
    }

private:
    CorbaFront::Impl& f_;
};

class TransactEngineImpl : public POA_QubCorba::TransactEngine {
public:
    explicit TransactEngineImpl(CorbaFront::Impl& f) : f_(f) {}

    // The task bytes pass through as the raw body. Compressible, so a large answer may come back
    // compressed when the task asked for it.
    QubCorba::Bytes* process_task(CORBA::Long session, const QubCorba::Bytes& task) override {
        Incoming in = f_.request("TransactEngine", "job_process", session);
        in.raw = true;
        return bytes_of(f_.exchange(in, text_of(task), true));
    }
    CORBA::Long start_job(CORBA::Long session, const QubCorba::Bytes& task) override {
        Incoming in = f_.request("TransactEngine", "job_start", session);
        in.raw = true;
        // The answer must be XML whose JOB element has a job_id. Otherwise the whole answer text,
        // error or not, becomes the ServerError message.
        const std::string answer = f_.exchange(in, text_of(task), false);
        pugi::xml_document doc;
        if (is_error_text(answer) || !doc.load_string(answer.c_str()) ||
            doc.child("JOB").attribute("job_id").empty())
            server_error(answer);
        return doc.child("JOB").attribute("job_id").as_int();
    }
    CORBA::Boolean cancel_job(CORBA::Long session, CORBA::Long job) override {
        Incoming in = job_request("job_cancel", session, job);
        const std::string answer = f_.exchange(in, std::string(), false);
        pugi::xml_document doc;
        if (is_error_text(answer) || !doc.load_string(answer.c_str()))
            server_error(answer);
        // The cancel succeeded only when JOB's ok attribute parses to a positive number; a missing
        // attribute gives false.
        return doc.child("JOB").attribute("ok").as_int() > 0;
    }
    QubCorba::JobStatus* job_status(CORBA::Long session, CORBA::Long job) override {
        Incoming in = job_request("job_get_status", session, job);
        const std::string answer = f_.exchange(in, std::string(), false);
        pugi::xml_document doc;
        pugi::xml_node s;
        // The status element is looked for under whatever the root element is, not specifically
        // JOB. Error text, unparsable XML or a missing status all leave s empty and raise
        // ServerError.
        if (!is_error_text(answer) && doc.load_string(answer.c_str()))
            s = doc.document_element().child("status");
        if (!s)
            server_error(answer);
        auto* out = new QubCorba::JobStatus;
        // Copies C text into an octet sequence without its terminator. Missing attributes give ""
        // and so an empty sequence; missing numbers give 0.
        auto text = [](QubCorba::Bytes& b, const char* v) {
            const size_t n = std::strlen(v);
            b.length(CORBA::ULong(n));
            if (n)
                std::memcpy(b.get_buffer(), v, n);
        };
        out->global_work_amount = s.attribute("global_work_amount").as_int();
        out->global_completion_status = s.attribute("global_completion_status").as_int();
        text(out->global_task_name, s.attribute("global_task_name").value());
        out->local_work_amount = s.attribute("local_work_amount").as_int();
        out->local_completion_status = s.attribute("local_completion_status").as_int();
        text(out->local_task_name, s.attribute("local_task_name").value());
        return out;
    }
    QubCorba::Bytes* fetch_job(CORBA::Long session, CORBA::Long job) override {
        Incoming in = job_request("job_fetch", session, job);
        return bytes_of(f_.exchange(in, std::string(), true));
    }

private:
    // Job calls carry no body; the job id travels as the job_id field the protocol core reads.
    Incoming job_request(const char* method, CORBA::Long session, CORBA::Long job) {
        Incoming in = f_.request("TransactEngine", method, session);
        in.fields["job_id"] = std::to_string(job);
        return in;
    }
    CorbaFront::Impl& f_;
};

} // namespace

CorbaFront::CorbaFront(ServerState& state, HttpFront& http, CorbaOptions options)
    : impl_(std::make_unique<Impl>(state, http, std::move(options))) {}

CorbaFront::~CorbaFront() = default;

// The returned port is the configured one or the one probed for TLS. With plain TCP and port 0, it
// is the port the ORB itself bound.
int CorbaFront::start() {
    const CorbaOptions& o = impl_->options;
    const std::string host = impl_->state.cfg.host;
    const bool tls = !o.tls_key_file.empty();
    int port = o.port;
    if (tls) {
        if (o.tls_ca_file.empty())
            throw std::runtime_error("--corba-tls-ca is needed with --corba-tls-key");
        // sslContext keeps these pointers, so the strings in impl_->options must not change while
        // the ORB runs.
        sslContext::certificate_authority_file = o.tls_ca_file.c_str();
        sslContext::key_file = o.tls_key_file.c_str();
        sslContext::key_file_password = o.tls_password.c_str();
        if (port == 0)
            port = probe_free_port(host);
        if (port <= 0)
            throw std::runtime_error("no free port for the CORBA side");
    }
    const std::string endpoint =
        std::string(tls ? "giop:ssl:" : "giop:tcp:") + host + ":" + (port > 0 ? std::to_string(port) : "");
    // The option table ends with a pair of nulls. giopMaxMsgSize raises the GIOP message limit to
    // 512 MiB so large answers fit.
    const char* options[][2] = {{"endPoint", endpoint.c_str()},
                                {"giopMaxMsgSize", "536870912"},
                                {"traceLevel", "0"},
                                {nullptr, nullptr}};
    // The ORB runs each call on one of its pooled threads, whose malloc arenas
    // give large answers back to the system after every call (and fault them
    // in again on the next): keep such blocks in the heap instead.
    mallopt(M_MMAP_THRESHOLD, 32 << 20); // the largest the C library takes
    // Heap memory is given back to the system only once 256 MiB sits free at the top, which keeps
    // large answer buffers between calls.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    int argc = 0;
    impl_->orb = CORBA::ORB_init(argc, nullptr, "omniORB4", options);
    CORBA::Object_var poa_object = impl_->orb->resolve_initial_references("omniINSPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(poa_object);
    struct Named {
        const char* name;
        PortableServer::Servant servant;
    } services[] = {{"SessionProvider", new SessionProviderImpl(*impl_)},
                    {"DataSetProvider", new DataSetProviderImpl(*impl_)},
                    {"TransactEngine", new TransactEngineImpl(*impl_)}};
    CORBA::Object_var any_ref;
    // Each servant gets its name as object id, which is what the corbaloc URL path names. After
    // activation, _remove_ref leaves the POA holding the only reference. any_ref ends as the last
    // service's reference.
    for (const Named& s : services) {
        PortableServer::ObjectId_var id = PortableServer::string_to_ObjectId(s.name);
        poa->activate_object_with_id(id, s.servant);
        s.servant->_remove_ref();
        any_ref = poa->id_to_reference(id);
    }
    poa->the_POAManager()->activate();
    // Reached only for plain TCP without a fixed port; TLS always has a positive port here. The
    // first IIOP profile of the reference carries the address the ORB listens on.
    if (port <= 0) {
        // The port the ORB chose, from the address of one of its references.
        omniIOR* ior = any_ref->_PR_getobj()->_getIOR();
        IIOP::ProfileBody body;
        IIOP::unmarshalProfile(ior->iopProfiles()[0], body);
        port = body.address.port;
        ior->release();
    }
    return port;
}

} // namespace refserver
