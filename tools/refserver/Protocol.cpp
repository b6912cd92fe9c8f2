/*
 * Decides what the reference server does with one decoded request. Protocol::handle parses the
 * task XML and walks the fault rules under the state mutex: first transport rules and the job
 * switch, judged on the whole request, which may block on gate or hold rules. Then, if no
 * transport fault answered, it checks the session and branches on the method. run_task applies
 * content rules such as errors, warnings, hints and falsified pieces to each task, going through
 * run_batch for TASK batches, and dispatch passes single tasks to the object handlers. Jobs are
 * stored results in ServerState, read back by status, fetch and cancel calls.
 */
#include "Protocol.h"

#include <QByteArray>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

namespace refserver {

namespace {

std::string upper(std::string s) {
    // Going through unsigned char keeps bytes above 127 valid for toupper.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

bool field_matches(const std::string& want, const std::string& have) {
    // An empty wanted value matches anything; otherwise case is ignored.
    return want.empty() || upper(want) == upper(have);
}

bool matches(const Match& m, const std::string& path, const std::string& method, const std::string& root,
             const std::string& action, const std::string& login, const pugi::xml_node& task) {
    // Each required attribute must equal the task's, and a missing attribute reads as "". Without
    // a task node, a rule with attributes never matches.
    for (const auto& [name, value] : m.attrs)
        if (!task || value != task.attribute(name.c_str()).value())
            return false;
    // The path is compared exactly, the other fields without case.
    return field_matches(m.method, method) && field_matches(m.root, root) &&
           field_matches(m.action, action) && (m.path.empty() || m.path == path) &&
           field_matches(m.login, login);
}

// matches for a whole request: a batch also matches when one of its sub-tasks
// does, so that what happens to a request (delays, drops, failure statuses)
// happens to the batch that carries it.
bool request_matches(const Match& m, const std::string& path, const std::string& method,
                     const std::string& root, const std::string& action, const std::string& login,
                     const pugi::xml_node& task) {
    if (matches(m, path, method, root, action, login, task))
        return true;
    // Only TASK roots are searched; each sub-task matches with its own element name as root and
    // its own action, so a CLIENTUPDATE get_file rule also matches a batch carrying one.
    if (root != "TASK" || !task)
        return false;
    for (pugi::xml_node sub : task.children())
        if (sub.type() == pugi::node_element &&
            matches(m, path, method, sub.name(), sub.attribute("action").value(), login, sub))
            return true;
    return false;
}

// How a held request is named to the tests that release it.
std::string held_name(const std::string& root, const std::string& action, const pugi::xml_node& task) {
    const auto one = [](const std::string& r, const std::string& a, const pugi::xml_node& t) {
        // A get_file is named by file_name@offset, such as "a.bpl@0", and anything else by "ROOT
        // action"; batch names are joined with " + ".
        if (a == "get_file")
            return std::string(t.attribute("file_name").value()) + "@" + t.attribute("offset").value();
        return r + " " + a;
    };
    if (root != "TASK" || !task)
        return one(root, action, task);
    std::string name;
    for (pugi::xml_node sub : task.children()) {
        if (sub.type() != pugi::node_element || std::string_view(sub.name()) == "ignore_exception")
            continue;
        name += (name.empty() ? "" : " + ") + one(sub.name(), sub.attribute("action").value(), sub);
    }
    return name;
}

// Counts a match and answers whether the rule applies to it.
bool fire(FaultRule& r) {
    ++r.seen;
    // With skip 2 and times 1, the matches seen as 1 and 2 pass, 3 fires and 4 passes again; a
    // negative times fires on every match after the skipped ones.
    return r.seen > r.skip && (r.times < 0 || r.seen <= r.skip + r.times);
}

bool is_transport_kind(const std::string& k) {
    return k == "http_status" || k == "redirect" || k == "drop_reset" || k == "drop_close" || k == "delay" ||
           k == "gate" || k == "hold" || k == "flood" || k == "drip";
}

// True when the task carries an ignore_exception naming this error.
bool ignored(const FaultRule& r, const pugi::xml_node& top) {
    for (pugi::xml_node ign : top.children("ignore_exception")) {
        const std::string id = ign.attribute("id").value();
        const bool has_param = !ign.attribute("param").empty();
        const std::string param = ign.attribute("param").value();
        // Without ignore_params only the id is checked against the code. With them, a code and
        // param pair also counts, and the param is compared only when the ignore_exception has
        // one.
        if (r.ignore_params.empty()) {
            if (id == std::to_string(r.code))
                return true;
            continue;
        }
        for (const auto& [code, p] : r.ignore_params) {
            if (!code.empty() && id == code && (!has_param || param == p))
                return true;
        }
        if (id == std::to_string(r.code))
            return true;
    }
    return false;
}

std::string error_of_rule(const FaultRule& r) {
    if (r.kind == "answer")
        return r.body;
    if (r.kind == "qub") {
        char code[8];
        // The code is cut to four digits and zero-padded: code 123 gives "QUB-0123: message".
        std::snprintf(code, sizeof code, "%04d", r.code % 10000);
        return std::string("QUB-") + code + ": " + r.message;
    }
    return error_text(r.kind == "exception" ? "exception:" : "error:", r.code, r.message, r.details, r.params,
                      r.ignorable, r.ignore_params);
}

// A get_file answer that lies: with corrupt, the piece's first byte is
// inverted (its size and part_size stay right); with early_end, finished="1"
// although the file goes on.
std::string falsify_piece(const std::string& answer, bool corrupt, bool early_end) {
    pugi::xml_document doc;
    if (!doc.load_string(answer.c_str()) || !doc.document_element())
        return answer;
    pugi::xml_node root = doc.document_element();
    if (early_end)
        root.attribute("finished").set_value("1");
    pugi::xml_node file = root.child("FILE");
    if (corrupt && file) {
        QByteArray data = QByteArray::fromBase64(QByteArray(file.text().get()));
        if (!data.isEmpty()) {
            // Flips every bit of the first decoded byte.
            data[0] = char(~data[0]);
            file.text().set(data.toBase64().constData());
        }
    }
    return xml_text(root);
}

// Adds WARNINGS or HINTS messages to a result document's root.
std::string add_messages(const std::string& answer, const char* element,
                         const std::vector<std::string>& msgs) {
    pugi::xml_document doc;
    if (!doc.load_string(answer.c_str()) || !doc.document_element())
        return answer;
    pugi::xml_node holder = doc.document_element().append_child(element);
    for (const auto& m : msgs)
        holder.append_child(std::string(element).substr(0, std::strlen(element) - 1).c_str())
            .append_child(pugi::node_pcdata)
            .set_value(m.c_str());
    return xml_text(doc.document_element());
}

int to_int(const std::string& s) {
    try {
        size_t used = 0;
        const int v = std::stoi(s, &used);
        // Rejects trailing text such as "12x"; that and any parse failure, including an empty
        // string, become ProtocolError 2.
        if (used == s.size())
            return v;
    } catch (...) {
    }
    throw ProtocolError(2, "Неверный номер задания: " + s);
}

} // namespace

std::string xml_text(const pugi::xml_node& node) {
    struct StringWriter : pugi::xml_writer {
        std::string text;
        void write(const void* data, size_t size) override {
            text.append(static_cast<const char*>(data), size);
        }
    } writer;
    // Raw output with no declaration and no indentation.
    node.print(writer, "", pugi::format_raw | pugi::format_no_declaration);
    return std::move(writer.text);
}

std::string error_text(const std::string& prefix, int code, const std::string& message,
                       const std::string& details, const std::string& params, bool ignorable,
                       const std::vector<std::pair<std::string, std::string>>& ignore_params) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("ERROR");
    root.append_attribute("code") = code;
    root.append_child("MESSAGE").append_child(pugi::node_cdata).set_value(message.c_str());
    if (!details.empty()) {
        // Both spellings: the error object reads ALTERMSG, the exception ALTERMSGE.
        root.append_child("ALTERMSG").append_child(pugi::node_cdata).set_value(details.c_str());
        root.append_child("ALTERMSGE").append_child(pugi::node_cdata).set_value(details.c_str());
    }
    if (!params.empty())
        root.append_child("PARAMS").append_child(pugi::node_cdata).set_value(params.c_str());
    // IGNORE_PARAMS is written for an ignorable error even when its list is empty.
    if (ignorable) {
        pugi::xml_node outer = root.append_child("IGNORE_PARAMS");
        for (const auto& [c, p] : ignore_params) {
            pugi::xml_node e = outer.append_child("IGNORE_PARAMS");
            e.append_attribute("CODE") = c.c_str();
            e.append_attribute("PARAM") = p.c_str();
        }
    }
    return prefix + xml_text(root);
}

namespace {
// The record of the batch the calling thread carries out, if any.
thread_local std::vector<std::string>* t_sub_tasks = nullptr;
} // namespace

// Callers hold state.mutex, as the control route does. It counts only entries newly released and
// wakes every waiting request so each one checks its own entry.
int release_held(ServerState& state, const std::string& name) {
    int count = 0;
    for (Held& h : state.held) {
        if (!h.released && (name.empty() || h.name == name)) {
            h.released = true;
            ++count;
        }
    }
    state.gate.notify_all();
    return count;
}

Outcome Protocol::handle(const Incoming& in) {
    Outcome out;
    // Lets run_batch on this thread add to this outcome. Forget clears the pointer on every way
    // out, exceptions included, so a later batch on the thread never writes into a finished
    // Outcome.
    t_sub_tasks = &out.sub_tasks;
    struct Forget {
        ~Forget() { t_sub_tasks = nullptr; }
    } forget;
    try {
        std::string task_text;
        // Only job_process and job_start carry a task, taken from the raw body or the "task"
        // field.
        if (in.method == "job_process" || in.method == "job_start") {
            if (in.raw)
                task_text = in.raw_body;
            else if (auto it = in.fields.find("task"); it != in.fields.end())
                task_text = it->second;
        }
        out.task = task_text;
        pugi::xml_document doc;
        pugi::xml_node top;
        if (!task_text.empty()) {
            if (!doc.load_string(task_text.c_str()) || !doc.document_element())
                throw ProtocolError(3, "Документ задания не разобран");
            top = doc.document_element();
            out.root = top.name();
            out.action = top.attribute("action").value();
            out.zip_wanted = std::string(top.attribute("zip_result").value()) == "1";
        }
        const std::string login = top ? top.attribute("LOGIN").value() : "";

        // Job-related methods name the job's task for matching.
        int job_id = -1;
        // job_id is parsed whenever it is present, for any method, and a bad value ends the
        // request with error 2.
        if (auto it = in.fields.find("job_id"); it != in.fields.end())
            job_id = to_int(it->second);

        // Transport faults and the job switch, decided on the whole request.
        bool as_job = false;
        int job_polls = 1;
        std::string job_name;
        {
            std::unique_lock lock(state_.mutex);
            for (FaultRule& r : state_.cfg.faults) {
                const bool transport = is_transport_kind(r.kind);
                if (!transport && r.kind != "job")
                    continue;
                // Redirect rules are skipped after a redirect, so a chain ends where it was meant
                // to.
                if (r.kind == "redirect" && in.after_redirect)
                    continue;
                // Matching comes first, so fire counts only requests the rule matches.
                if (!request_matches(r.when, in.path, in.method, out.root, out.action, login, top) ||
                    !fire(r))
                    continue;
                if (r.kind == "http_status") {
                    // The first matching status rule sets the answer; later ones still count their
                    // matches.
                    if (out.http_status == 200) {
                        out.http_status = r.status;
                        out.reason = r.reason;
                        out.answer = r.body;
                    }
                } else if (r.kind == "redirect") {
                    out.redirect_hops = std::max(1, r.hops);
                    out.redirect_status = r.redirect_status;
                } else if (r.kind == "drop_reset") {
                    out.drop = Outcome::Drop::Reset;
                } else if (r.kind == "drop_close") {
                    out.drop = Outcome::Drop::Close;
                } else if (r.kind == "delay") {
                    // Delays from several rules add up.
                    out.delay_ms += r.delay_ms;
                } else if (r.kind == "flood" || r.kind == "drip") {
                    // When several stream rules match, the last one sets the stream.
                    out.stream = r.kind == "flood" ? Outcome::Stream::Flood : Outcome::Stream::Drip;
                    out.stream_size = r.size;
                    out.stream_length = r.content_length;
                    out.stream_compressed = r.compressed;
                    out.drip_bytes = std::max(1, r.bytes);
                    out.drip_interval_ms = std::max(1, r.interval_ms);
                } else if (r.kind == "gate") {
                    // Held until the rule's count of requests is in flight at once.
                    ++r.arrived;
                    state_.gate.notify_all();
                    const int need = r.count;
                    int* arrived = &r.arrived;
                    state_.gate.wait_for(lock, std::chrono::seconds(30), [&] { return *arrived >= need; });
                } else if (r.kind == "hold") {
                    // Held until a control request releases it (at most hold_ms).
                    const long long id = state_.next_held_id++;
                    const std::string name = held_name(out.root, out.action, top);
                    state_.held.push_back(Held{id, name, false});
                    state_.holds.push_back(name);
                    state_.gate.notify_all();
                    const auto mine = [&] {
                        return std::find_if(state_.held.begin(), state_.held.end(),
                                            [id](const Held& h) { return h.id == id; });
                    };
                    // Ends on release or after hold_ms, with a negative value treated as 0. The
                    // entry is erased in both cases.
                    state_.gate.wait_for(lock, std::chrono::milliseconds(std::max(0, r.hold_ms)),
                                         [&] { return mine()->released; });
                    state_.held.erase(mine());
                } else if (r.kind == "job" && !as_job && in.method == "job_process") {
                    as_job = true;
                    job_polls = r.polls;
                    job_name = r.task_name;
                }
            }
        }
        // A transport outcome answers without carrying out the task.
        if (out.http_status != 200 || out.redirect_hops > 0 || out.drop != Outcome::Drop::None ||
            out.stream != Outcome::Stream::None)
            return out;

        // get_metadata and the SESSIONPROVIDER and PUBLIC roots are exempt. Otherwise someone must
        // be logged in and the sessionid must equal the configured one; in the low-32 form,
        // session_id 4294967295 is expected as "-1".
        if (state_.cfg.require_session && in.method != "get_metadata") {
            const bool opening = out.root == "SESSIONPROVIDER" || out.root == "PUBLIC";
            std::lock_guard lock(state_.mutex);
            if (!opening &&
                (state_.logged_in.empty() ||
                 in.sessionid != (in.session_low32
                                      ? std::to_string(std::int32_t(std::uint32_t(state_.cfg.session_id)))
                                      : std::to_string(state_.cfg.session_id))))
                throw ProtocolError(8, "Сессия не найдена, требуется повторный вход");
        }

        if (in.method == "job_process") {
            if (!top)
                throw ProtocolError(3, "Нет задания");
            // The task runs now and its result is kept as a job. The short "job started" answer is
            // not compressed, while the zip request stays with the stored result.
            if (as_job) {
                const std::string result = run_task(in.method, top, top);
                std::lock_guard lock(state_.mutex);
                const int id = state_.next_job_id++;
                state_.jobs[id] = Job{result, out.zip_wanted, std::max(0, job_polls), 0, false, job_name};
                out.answer = "job started:" + std::to_string(id);
                out.zip_wanted = false;
                return out;
            }
            out.answer = run_task(in.method, top, top);
        } else if (in.method == "job_start") {
            if (!top)
                throw ProtocolError(3, "Нет задания");
            const std::string result = run_task(in.method, top, top);
            // A failing start answers with its error and creates no job.
            if (result.rfind("error:", 0) == 0 || result.rfind("exception:", 0) == 0 ||
                result.rfind("QUB-", 0) == 0) {
                out.answer = result; // the job could not be started
                return out;
            }
            std::lock_guard lock(state_.mutex);
            const int id = state_.next_job_id++;
            // job_start jobs finish after one status poll.
            state_.jobs[id] = Job{result, out.zip_wanted, 1, 0, false, "Выполнение задания"};
            pugi::xml_document a;
            a.append_child("JOB").append_attribute("job_id") = id;
            out.answer = xml_text(a.document_element());
            out.zip_wanted = false;
        } else if (in.method == "job_get_status") {
            out.answer = job_status(job_id);
        } else if (in.method == "job_fetch") {
            out.answer = job_fetch(job_id, out);
        } else if (in.method == "job_cancel") {
            out.answer = job_cancel(job_id);
        } else if (in.method == "get_metadata") {
            auto it = in.fields.find("provider_name");
            out.answer = metadata_text(state_, it == in.fields.end() ? "" : it->second);
        } else {
            throw ProtocolError(4, "Неизвестный метод сервера: " + in.method);
        }
    } catch (const ProtocolError& e) {
        // Protocol errors keep their code; any other exception becomes code 99.
        out.answer = error_text("error:", e.code, e.what());
    } catch (const std::exception& e) {
        out.answer = error_text("exception:", 99, e.what());
    }
    return out;
}

// top differs from task inside batches: it is the batch, searched for ignore_exception entries.
std::string Protocol::run_task(const std::string& method, pugi::xml_node task, const pugi::xml_node& top) {
    const std::string root = task.name();
    const std::string action = task.attribute("action").value();
    const std::string login = task.attribute("LOGIN").value();
    std::vector<std::string> warnings, hints;
    const FaultRule* failure = nullptr;
    bool corrupt = false, early_end = false;
    {
        std::lock_guard lock(state_.mutex);
        for (FaultRule& r : state_.cfg.faults) {
            // Content rules only, matched with an empty path, so a rule that names a path never
            // fires here.
            if (is_transport_kind(r.kind) || r.kind == "job")
                continue;
            if (!matches(r.when, "", method, root, action, login, task))
                continue;
            // An ignored error is skipped before fire, so it does not count as seen.
            if ((r.kind == "error" || r.kind == "exception") && r.ignorable && ignored(r, top))
                continue;
            if (!fire(r))
                continue;
            if (r.kind == "corrupt_piece")
                corrupt = true;
            else if (r.kind == "early_finished")
                early_end = true;
            else if (r.kind == "warnings")
                warnings.insert(warnings.end(), r.messages.begin(), r.messages.end());
            else if (r.kind == "hints")
                hints.insert(hints.end(), r.messages.begin(), r.messages.end());
            else if (!failure)
                failure = &r;
        }
        // The first failure rule's text replaces the task result, and collected warnings and hints
        // are dropped.
        if (failure)
            return error_of_rule(*failure);
    }
    std::string answer;
    try {
        // Handler ProtocolErrors become error text here; other exceptions reach handle and become
        // code 99.
        answer = root == "TASK" ? run_batch(method, task) : dispatch(task);
    } catch (const ProtocolError& e) {
        return error_text("error:", e.code, e.what());
    }
    // Only a CLIENTUPDATE get_file answer is falsified.
    if ((corrupt || early_end) && root == "CLIENTUPDATE" && action == "get_file")
        answer = falsify_piece(answer, corrupt, early_end);
    // Warnings are added before hints.
    if (!warnings.empty())
        answer = add_messages(answer, "WARNINGS", warnings);
    if (!hints.empty())
        answer = add_messages(answer, "HINTS", hints);
    return answer;
}

std::string Protocol::run_batch(const std::string& method, pugi::xml_node batch) {
    pugi::xml_document doc;
    pugi::xml_node answer = doc.append_child("TASK");
    for (pugi::xml_node sub : batch.children()) {
        if (sub.type() != pugi::node_element || std::string(sub.name()) == "ignore_exception")
            continue;
        const std::string result = run_task(method, sub, batch);
        // Records each sub-task as name, action, file_name@offset and its success, such as
        // "CLIENTUPDATE get_file a.bpl@0 true"; other tasks show an empty "@".
        if (t_sub_tasks)
            t_sub_tasks->push_back(std::string(sub.name()) + " " + sub.attribute("action").value() + " " +
                                   sub.attribute("file_name").value() + "@" +
                                   sub.attribute("offset").value() +
                                   (result.rfind("error:", 0) == 0 || result.rfind("exception:", 0) == 0 ||
                                            result.rfind("QUB-", 0) == 0
                                        ? " false"
                                        : " true"));
        std::string error;
        // Strips the 6-character "error:" or the 10-character "exception:" prefix; a QUB text is
        // wrapped in an ERROR element with code -1.
        if (result.rfind("error:", 0) == 0)
            error = result.substr(6);
        else if (result.rfind("exception:", 0) == 0)
            error = result.substr(10);
        else if (result.rfind("QUB-", 0) == 0)
            error = error_text("", -1, result);
        if (!error.empty()) {
            pugi::xml_node e = answer.append_child(sub.name());
            e.append_attribute("completed") = "false";
            e.append_child("errStr").append_child(pugi::node_cdata).set_value(error.c_str());
            break; // what follows a failed sub-task is not carried out
        }
        pugi::xml_document part;
        // An XML result is copied with completed="true" moved to the first attribute; other text
        // goes in as CDATA.
        if (part.load_string(result.c_str()) && part.document_element()) {
            pugi::xml_node copy = answer.append_copy(part.document_element());
            copy.remove_attribute("completed");
            copy.prepend_attribute("completed") = "true";
        } else {
            pugi::xml_node e = answer.append_child(sub.name());
            e.append_attribute("completed") = "true";
            e.append_child(pugi::node_cdata).set_value(result.c_str());
        }
    }
    return xml_text(answer);
}

std::string Protocol::dispatch(pugi::xml_node task) {
    const std::string root = task.name();
    if (root == "SESSIONPROVIDER")
        return handle_session_provider(state_, task);
    if (root == "PUBLIC")
        return handle_public(state_, task);
    if (root == "CLIENTUPDATE")
        return handle_client_update(state_, task);
    if (root == "DATASETFETCH")
        return handle_dataset_fetch(state_, task);
    // Any other root is error 5.
    throw ProtocolError(5, "Неизвестный объект сервера: " + root);
}

std::string Protocol::job_status(int id) {
    std::lock_guard lock(state_.mutex);
    auto it = state_.jobs.find(id);
    if (it == state_.jobs.end())
        throw ProtocolError(6, "Задание " + std::to_string(id) + " не найдено");
    Job& job = it->second;
    // Each status call counts as one poll: with 3 polls, the calls report 1, 2, 3 done and 33, 66,
    // 100 percent. A cancelled job reports complete, and 0 polls reports 100.
    ++job.seen;
    const int done = job.cancelled ? job.polls : std::min(job.seen, job.polls);
    pugi::xml_document doc;
    pugi::xml_node s = doc.append_child("JOBSTATUS").append_child("status");
    s.append_attribute("global_work_amount") = job.polls;
    s.append_attribute("global_completion_status") = done;
    s.append_attribute("global_task_name") = job.task_name.c_str();
    s.append_attribute("local_work_amount") = 100;
    s.append_attribute("local_completion_status") = job.polls > 0 ? done * 100 / job.polls : 100;
    s.append_attribute("local_task_name") = ("Шаг " + std::to_string(done)).c_str();
    return xml_text(doc.document_element());
}

std::string Protocol::job_fetch(int id, Outcome& out) {
    std::lock_guard lock(state_.mutex);
    auto it = state_.jobs.find(id);
    if (it == state_.jobs.end())
        throw ProtocolError(6, "Задание " + std::to_string(id) + " не найдено");
    // Fetching does not remove the job, so it can be fetched again; after a cancel it returns the
    // cancel error.
    out.zip_wanted = it->second.zip;
    return it->second.result;
}

std::string Protocol::job_cancel(int id) {
    std::lock_guard lock(state_.mutex);
    auto it = state_.jobs.find(id);
    pugi::xml_document doc;
    pugi::xml_node r = doc.append_child("JOB");
    // An unknown id answers ok="0" rather than an error.
    if (it == state_.jobs.end()) {
        r.append_attribute("ok") = 0;
    } else {
        it->second.cancelled = true;
        it->second.result = error_text("error:", 7, "Задание отменено пользователем");
        r.append_attribute("ok") = 1;
    }
    return xml_text(r);
}

} // namespace refserver
