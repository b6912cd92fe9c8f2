#pragma once
// Settings of the reference server: command-line options laid over an
// optional JSON file. Fault rules decide which requests get an injected
// failure instead of (or besides) their normal answer.
#include <map>
#include <string>
#include <vector>

namespace refserver {

// What a request looks like to a fault rule; empty fields match anything.
struct Match {
    std::string method; // server method: job_process, job_start, job_get_status, ...
    std::string root;   // task root element (upper case), or the sub-task root in a batch
    std::string action; // task action
    std::string path;   // URL path
    std::string login;  // LOGIN attribute of the task
    // Attributes the task must carry with exactly these values (e.g. file_name and offset of a get_file).
    std::map<std::string, std::string> attrs;
};

// One fault switch. kind is one of: error, exception, qub, warnings, hints,
// http_status, redirect, drop_reset, drop_close, delay, gate, hold, job,
// corrupt_piece, early_finished (get_file answers that lie about the file),
// flood (an answer far larger than any real one), drip (an answer trickled).
struct FaultRule {
    Match when;
    std::string kind;
    int times = -1; // how many matching requests it applies to; -1: all
    int skip = 0;   // matching requests passed over before it applies
    // error / exception / qub
    int code = 1;
    std::string message = "Ошибка, заданная для проверки";
    std::string details;
    std::string params;
    bool ignorable = false;
    std::vector<std::pair<std::string, std::string>> ignore_params; // CODE, PARAM
    // warnings / hints
    std::vector<std::string> messages;
    // http_status
    int status = 500;
    std::string reason;
    std::string body;
    // redirect: length of the chain of 301/302 answers before the real answer
    int hops = 1;
    int redirect_status = 302;
    // delay, milliseconds
    int delay_ms = 0;
    // gate: requests are held until this many have arrived (at most 30 s)
    int count = 1;
    // hold: requests are held until a control request releases them, at most this long
    int hold_ms = 120000;
    // flood: the body's size (decoded size when compressed), the Content-Length
    // announced (-1: the true one, -2: none, the body ends with the connection)
    long long size = 0;
    long long content_length = -1;
    bool compressed = false;
    // drip: bytes sent at a time, the pause between them; size above is the
    // Content-Length announced (the body never gets there)
    int bytes = 1;
    int interval_ms = 1000;
    // job: status answers before the job counts as finished
    int polls = 1;
    std::string task_name = "Выполнение задания";

    int seen = 0;    // runtime: matching requests so far
    int arrived = 0; // runtime: requests that reached the gate
};

// A small table served by DATASETFETCH fetch and get_metadata.
struct FieldDef {
    std::string name;
    int type = 0;
    int len = 0;
    int scale = 0;
};
struct Dataset {
    std::vector<FieldDef> fields;
    std::vector<FieldDef> header;
    std::vector<FieldDef> params;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> header_values;
    std::vector<std::string> deleted;
    std::string data_version = "1";
};

struct Config {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string port_file;
    std::string record_file;
    std::string save_bodies_dir;
    int threads = 64;
    // An idle keep-alive connection holds a worker thread: it is closed after
    // this many seconds without a request, so that many clients' idle
    // connections never keep the threads from the requests waiting for one.
    int keep_alive_seconds = 1;

    // Sessions
    long long session_id = 5000000001LL; // above 2^32 on purpose
    std::string cert_user_name = "cert_user";
    std::string session_exists = "auto"; // "auto": from the server's own logins; "0"/"1" forced
    std::string can_overwrite = "1";
    std::map<std::string, std::string> users; // login -> password; empty: anyone gets in
    bool require_session = false;             // unknown session ids get error code 8

    // Client update
    std::string reference_dir;
    std::string description_file;
    std::string description;                                // resource description text (file wins)
    std::map<std::string, std::string> resource_attributes; // client_update_type_default, ...
    std::string client_updater_params;
    bool delete_extra = false;
    int part_size = 0; // 0: as large as the client's max_size

    // Answers
    size_t compress_threshold = 8192;

    std::map<std::string, Dataset> datasets;
    std::vector<FaultRule> faults;
};

// Reads a JSON configuration file into cfg (only the keys present change it).
// Throws std::runtime_error with the reason when the file is unreadable or not JSON.
void load_config_file(const std::string& path, Config& cfg);
// Replaces the fault rules by those of a JSON array text; throws on bad JSON.
void load_faults_json(const std::string& json, Config& cfg);
// The built-in resource description for the stand-in client program.
std::string default_description();
// The built-in fixture table "TEST_PROVIDER".
Dataset default_dataset();

} // namespace refserver
