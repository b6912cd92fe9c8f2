#pragma once
// The server side of the task protocol, independent of HTTP: one decoded
// request in, one answer text (plus any transport fault to act out) out.
#include "Config.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <pugixml.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace refserver {

// A request as the HTTP front decoded it.
struct Incoming {
    std::string path;
    std::string method;    // server method (form field or header "method")
    std::string sessionid; // decimal text as sent
    std::map<std::string, std::string> fields;
    bool raw = false;     // the task came as a raw body
    std::string raw_body; // the decompressed raw body
    bool after_redirect = false;
    bool session_low32 = false; // the transport carries only the low 32 bits of session ids
};

// What to answer, and how the transport should misbehave while doing it.
struct Outcome {
    std::string answer;
    bool zip_wanted = false; // the task asked for compressed results
    int http_status = 200;
    std::string reason;
    int redirect_hops = 0;
    int redirect_status = 302;
    enum class Drop { None, Reset, Close } drop = Drop::None;
    int delay_ms = 0;
    // A hostile answer in place of the real one (fault kinds flood and drip),
    // with the rule's size, content_length, compressed, bytes and interval_ms.
    enum class Stream { None, Flood, Drip } stream = Stream::None;
    long long stream_size = 0;
    long long stream_length = -1;
    bool stream_compressed = false;
    int drip_bytes = 1;
    int drip_interval_ms = 1000;
    std::string root;   // for the record
    std::string action; // for the record
    std::string task;   // the task text received, for the record
    // The sub-tasks of a batch carried out, for the record: root, action,
    // file_name@offset and completed, one text each.
    std::vector<std::string> sub_tasks;
};

// A failure reported to the client as an "error:" document.
struct ProtocolError : std::runtime_error {
    ProtocolError(int c, const std::string& m) : std::runtime_error(m), code(c) {}
    int code;
};

struct Job {
    std::string result;
    bool zip = false;
    int polls = 1;
    int seen = 0;
    bool cancelled = false;
    std::string task_name;
};

// Everything the handlers share; guarded by mutex.
// A request a hold rule stopped: it waits until a control request releases it.
struct Held {
    long long id = 0;
    std::string name; // "file_name@offset" of a get_file, "ROOT action" of other tasks; a batch's joined by " + "
    bool released = false;
};

struct ServerState {
    Config cfg;
    std::mutex mutex;
    std::condition_variable gate;    // wakes requests held at a gate or by a hold rule
    std::vector<Held> held;          // requests held now, in the order they arrived
    std::vector<std::string> holds;  // every request a hold rule stopped, in the order they arrived
    long long next_held_id = 1;
    std::set<std::string> logged_in; // lower-case logins with an open session
    std::map<int, Job> jobs;
    int next_job_id = 1;
};

class Protocol {
public:
    explicit Protocol(ServerState& state) : state_(state) {}
    // Answers one request; never throws (failures become error answers).
    Outcome handle(const Incoming& in);

private:
    std::string run_task(const std::string& method, pugi::xml_node task, const pugi::xml_node& top);
    std::string dispatch(pugi::xml_node task);
    std::string run_batch(const std::string& method, pugi::xml_node batch);

    std::string job_status(int id);
    std::string job_fetch(int id, Outcome& out);
    std::string job_cancel(int id);
    ServerState& state_;
};

// Releases the held requests of that name (all of them when name is empty);
// answers how many. The caller holds state.mutex.
int release_held(ServerState& state, const std::string& name);

// Text of an "error:" (or "exception:") answer.
std::string error_text(const std::string& prefix, int code, const std::string& message,
                       const std::string& details = {}, const std::string& params = {},
                       bool ignorable = false,
                       const std::vector<std::pair<std::string, std::string>>& ignore_params = {});
// XML text of a node without declaration or indentation.
std::string xml_text(const pugi::xml_node& node);

// Object handlers (one source file each).
std::string handle_session_provider(ServerState& st, pugi::xml_node task);
std::string handle_public(ServerState& st, pugi::xml_node task);
std::string handle_client_update(ServerState& st, pugi::xml_node task);
std::string handle_dataset_fetch(ServerState& st, pugi::xml_node task);
std::string metadata_text(ServerState& st, const std::string& provider);

} // namespace refserver
