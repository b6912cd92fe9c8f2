/*
 * Fills a Config from JSON text, either a whole configuration file or a bare array of fault rules.
 * Keys that are absent leave the existing field untouched. The small readers below turn each JSON
 * value into the field's own type, so every key is read the same way. Fault rules are built and
 * checked one by one, and the first unknown kind throws. The default description and dataset
 * provide the built-in fixture used when nothing is configured.
 */
#include "Config.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <stdexcept>

namespace refserver {

namespace {

// Turns any scalar into text. Numbers are truncated to integers, so 3.7 gives "3" and 5000000001
// gives "5000000001". Booleans give "1" or "0". Null, arrays and objects give an empty string.
std::string str(const QJsonValue& v) {
    if (v.isString())
        return v.toString().toStdString();
    if (v.isDouble())
        return QString::number(static_cast<long long>(v.toDouble())).toStdString();
    if (v.isBool())
        return v.toBool() ? "1" : "0";
    return {};
}

void read_string(const QJsonObject& o, const char* key, std::string& out) {
    if (o.contains(key))
        out = str(o.value(key));
}

// toInt(out) falls back to the current value, so a key holding a string, a fraction or null leaves
// the field as it was.
void read_int(const QJsonObject& o, const char* key, int& out) {
    if (o.contains(key))
        out = o.value(key).toInt(out);
}

// As with read_int, a present key that is not a JSON boolean keeps the current value.
void read_bool(const QJsonObject& o, const char* key, bool& out) {
    if (o.contains(key))
        out = o.value(key).toBool(out);
}

// A missing or non-array value yields an empty vector. Each element that is not an object still
// adds a FieldDef, with an empty name and zero type, len and scale.
std::vector<FieldDef> read_fields(const QJsonValue& v) {
    std::vector<FieldDef> out;
    for (const auto& item : v.toArray()) {
        const QJsonObject f = item.toObject();
        FieldDef d;
        read_string(f, "name", d.name);
        read_int(f, "type", d.type);
        read_int(f, "len", d.len);
        read_int(f, "scale", d.scale);
        out.push_back(d);
    }
    return out;
}

std::vector<std::string> read_strings(const QJsonValue& v) {
    std::vector<std::string> out;
    for (const auto& item : v.toArray())
        out.push_back(str(item));
    return out;
}

// Every rule starts from the FaultRule defaults and takes only the keys present. The runtime
// counters seen and arrived always start at zero.
FaultRule read_rule(const QJsonObject& o) {
    FaultRule r;
    const QJsonObject w = o.value("when").toObject();
    read_string(w, "method", r.when.method);
    read_string(w, "root", r.when.root);
    read_string(w, "action", r.when.action);
    read_string(w, "path", r.when.path);
    read_string(w, "login", r.when.login);
    // Attribute values go through toString, not str, so only JSON strings keep their text; numbers
    // or booleans match as an empty string.
    const QJsonObject attrs = w.value("attrs").toObject();
    for (auto it = attrs.begin(); it != attrs.end(); ++it)
        r.when.attrs[it.key().toStdString()] = it.value().toString().toStdString();
    read_string(o, "kind", r.kind);
    read_int(o, "times", r.times);
    read_int(o, "skip", r.skip);
    read_int(o, "code", r.code);
    read_string(o, "message", r.message);
    read_string(o, "details", r.details);
    read_string(o, "params", r.params);
    read_bool(o, "ignorable", r.ignorable);
    // Each entry is an object with "code" and "param", stored in that order as a pair. Missing
    // members become empty strings.
    for (const auto& item : o.value("ignore_params").toArray()) {
        const QJsonObject p = item.toObject();
        r.ignore_params.emplace_back(str(p.value("code")), str(p.value("param")));
    }
    // Guarded so that a rule without "messages" keeps the default empty list.
    if (o.contains("messages"))
        r.messages = read_strings(o.value("messages"));
    read_int(o, "status", r.status);
    read_string(o, "reason", r.reason);
    read_string(o, "body", r.body);
    read_int(o, "hops", r.hops);
    read_int(o, "redirect_status", r.redirect_status);
    read_int(o, "delay_ms", r.delay_ms);
    read_int(o, "polls", r.polls);
    read_int(o, "count", r.count);
    read_int(o, "hold_ms", r.hold_ms);
    read_string(o, "task_name", r.task_name);
    if (o.contains("size"))
        r.size = static_cast<long long>(o.value("size").toDouble());
    // A string content_length of "none" becomes -2 (no Content-Length). Any other string becomes
    // -1 (the true length). A number is taken as the announced length itself.
    if (o.value("content_length").isString())
        r.content_length = o.value("content_length").toString() == "none" ? -2 : -1;
    else if (o.contains("content_length"))
        r.content_length = static_cast<long long>(o.value("content_length").toDouble());
    read_bool(o, "compressed", r.compressed);
    read_int(o, "bytes", r.bytes);
    read_int(o, "interval_ms", r.interval_ms);
    // Validation comes after reading, so a rule without "kind" has the empty kind and is rejected
    // here.
    static const char* kinds[] = {"error",       "exception", "qub",           "warnings",       "hints",
                                  "http_status", "redirect",  "drop_reset",    "drop_close",     "delay",
                                  "job",         "gate",      "corrupt_piece", "early_finished", "answer",
                                  "flood",       "drip",      "hold"};
    bool known = false;
    for (const char* k : kinds)
        known = known || r.kind == k;
    if (!known)
        throw std::runtime_error("unknown fault kind \"" + r.kind + "\"");
    return r;
}

// what prefixes the parser's message, e.g. "fault rules: ..." or the file path, so the caller can
// tell which input was bad.
QJsonDocument parse(const QByteArray& bytes, const std::string& what) {
    QJsonParseError err{};
    QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (doc.isNull())
        throw std::runtime_error(what + ": " + err.errorString().toStdString());
    return doc;
}

} // namespace

// The array replaces all existing rules only after every rule has parsed. If one rule throws,
// cfg.faults stays as it was. A top-level object instead of an array gives zero rules.
void load_faults_json(const std::string& json, Config& cfg) {
    const QJsonDocument doc = parse(QByteArray::fromStdString(json), "fault rules");
    std::vector<FaultRule> rules;
    for (const auto& item : doc.array())
        rules.push_back(read_rule(item.toObject()));
    cfg.faults = std::move(rules);
}

// Scalar settings are overwritten per key. The users, resource_attributes and datasets maps are
// merged, with same-named entries replaced and the rest kept. faults is replaced only when the key
// exists.
void load_config_file(const std::string& path, Config& cfg) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path + ": " + file.errorString().toStdString());
    const QJsonObject o = parse(file.readAll(), path).object();
    read_string(o, "host", cfg.host);
    read_int(o, "port", cfg.port);
    read_string(o, "port_file", cfg.port_file);
    read_string(o, "record", cfg.record_file);
    read_string(o, "save_bodies", cfg.save_bodies_dir);
    read_int(o, "threads", cfg.threads);
    read_int(o, "keep_alive_seconds", cfg.keep_alive_seconds);
    // Accepts a number or a numeric string. Text that std::stoll cannot parse throws
    // std::invalid_argument rather than std::runtime_error.
    if (o.contains("session_id"))
        cfg.session_id = std::stoll(str(o.value("session_id")));
    read_string(o, "cert_user_name", cfg.cert_user_name);
    read_string(o, "session_exists", cfg.session_exists);
    read_string(o, "can_overwrite", cfg.can_overwrite);
    for (auto it = o.value("users").toObject().begin(); it != o.value("users").toObject().end(); ++it)
        cfg.users[it.key().toStdString()] = str(it.value());
    read_bool(o, "require_session", cfg.require_session);
    read_string(o, "reference", cfg.reference_dir);
    read_string(o, "description_file", cfg.description_file);
    read_string(o, "description", cfg.description);
    const QJsonObject attrs = o.value("resource_attributes").toObject();
    for (auto it = attrs.begin(); it != attrs.end(); ++it)
        cfg.resource_attributes[it.key().toStdString()] = str(it.value());
    read_string(o, "client_updater_params", cfg.client_updater_params);
    read_bool(o, "delete_extra", cfg.delete_extra);
    read_int(o, "part_size", cfg.part_size);
    if (o.contains("compress_threshold"))
        cfg.compress_threshold = static_cast<size_t>(o.value("compress_threshold").toInteger());
    // Each dataset object is built from scratch. The entry for its name is overwritten whole,
    // never merged field by field with an earlier one.
    const QJsonObject sets = o.value("datasets").toObject();
    for (auto it = sets.begin(); it != sets.end(); ++it) {
        const QJsonObject d = it.value().toObject();
        Dataset ds;
        ds.fields = read_fields(d.value("fields"));
        ds.header = read_fields(d.value("header"));
        ds.params = read_fields(d.value("params"));
        for (const auto& row : d.value("rows").toArray())
            ds.rows.push_back(read_strings(row));
        ds.header_values = read_strings(d.value("header_values"));
        ds.deleted = read_strings(d.value("deleted"));
        read_string(d, "data_version", ds.data_version);
        cfg.datasets[it.key().toStdString()] = ds;
    }
    if (o.contains("faults")) {
        std::vector<FaultRule> rules;
        for (const auto& item : o.value("faults").toArray())
            rules.push_back(read_rule(item.toObject()));
        cfg.faults = std::move(rules);
    }
}

std::string default_description() {
    return "<RESOURCELIST CAPTION=\"Список ресурсов\"> <RESOURCE>"
           " <RESOURCE NAME=\"INI\" CAPTION=\"Конфигурация подключения\" REQUIRED=\"0\"> <ITEM>"
           " <ITEM PATH=\"*.INI\"/> </ITEM> </RESOURCE>"
           " <RESOURCE NAME=\"UPDATER\" CAPTION=\"Обновление клиентской части\" REQUIRED=\"1\"> <ITEM>"
           " <ITEM PATH=\"UPDATER.EXE\"/> </ITEM> </RESOURCE>"
           " <RESOURCE NAME=\"CLIENT\" CAPTION=\"Клиентское приложение\" REQUIRED=\"1\"> <ITEM>"
           " <ITEM PATH=\"DRAVIK.EXE\"/> <ITEM PATH=\"*.OCX\"/> <ITEM PATH=\"BRISMET.BAT\"/>"
           " <ITEM PATH=\"*.BPL\"/> </ITEM> </RESOURCE> </RESOURCE> </RESOURCELIST>";
}

// Fixture rows carry a semicolon, a newline and a backslash on purpose, so that the escaping in
// the DATASETFETCH answer gets exercised. The third field has scale 2, matching values like
// "10.50".
Dataset default_dataset() {
    Dataset d;
    d.fields = {{"ID", 2, 0, 0}, {"NAME", 0, 40, 0}, {"AMOUNT", 3, 0, 2}};
    d.header = {{"TOTAL", 3, 0, 2}};
    d.params = {{"BUDGET_ID", 2, 0, 0}};
    d.rows = {{"1", "Счёт; первый", "10.50"}, {"2", "line\nbreak", "0"}, {"3", "back\\slash", "-3.25"}};
    d.header_values = {"7.25"};
    d.deleted = {"17", "18"};
    d.data_version = "42";
    return d;
}

} // namespace refserver
