// DATASETFETCH: rows and metadata of small fixture tables.
#include "Protocol.h"

namespace refserver {

namespace {

// Puts a backslash before newline, semicolon and backslash, the row, field and escape characters
// of the RESULT text. For example, "Счёт; первый" becomes "Счёт\; первый".
std::string escape(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '\n' || c == ';' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// Every value, the last included, ends with ';'. {"17","18"} gives "17;18;" and an empty list
// gives "".
std::string list_text(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& v : values)
        out += escape(v) + ";";
    return out;
}

// A configured dataset wins, even over the name TEST_PROVIDER. The built-in one is copied into the
// caller's fallback, so the returned reference stays valid as long as that local lives. An unknown
// provider throws error code 16.
const Dataset& find(const Config& cfg, const std::string& provider, Dataset& fallback) {
    auto it = cfg.datasets.find(provider);
    if (it != cfg.datasets.end())
        return it->second;
    if (provider == "TEST_PROVIDER") {
        fallback = default_dataset();
        return fallback;
    }
    throw ProtocolError(16, "Поставщик данных не найден: " + provider);
}

void add_fields(pugi::xml_node parent, const char* name, const std::vector<FieldDef>& defs) {
    pugi::xml_node holder = parent.append_child(name);
    for (const auto& d : defs) {
        pugi::xml_node f = holder.append_child("field");
        f.append_attribute("type") = d.type;
        f.append_attribute("name") = d.name.c_str();
        f.append_attribute("len") = d.len;
        f.append_attribute("scale") = d.scale;
    }
}

} // namespace

std::string handle_dataset_fetch(ServerState& st, pugi::xml_node task) {
    const std::string action = task.attribute("action").value();
    // Only the fetch action exists; anything else, including a missing action, is error code 5.
    if (action != "fetch")
        throw ProtocolError(5, "Неизвестное действие DATASETFETCH: " + action);
    // The lock stays held until the answer is built, because ds may refer straight into st.cfg.
    std::lock_guard lock(st.mutex);
    Dataset fallback;
    const Dataset& ds = find(st.cfg, task.attribute("providerName").value(), fallback);
    // A missing or negative maxRows means no limit, while maxRows 0 sends no rows at all.
    const long long max_rows = task.attribute("maxRows").as_llong(-1);
    size_t rows = ds.rows.size();
    if (max_rows >= 0 && static_cast<size_t>(max_rows) < rows)
        rows = static_cast<size_t>(max_rows);
    std::string result;
    for (size_t i = 0; i < rows; ++i) {
        std::string line;
        for (size_t c = 0; c < ds.fields.size(); ++c) {
            if (c)
                line += ';';
            // Each line has exactly one cell per field: short rows are padded with empty cells and
            // extra cells are dropped.
            line += escape(c < ds.rows[i].size() ? ds.rows[i][c] : "");
        }
        result += line + "\n";
    }
    pugi::xml_document doc;
    pugi::xml_node r = doc.append_child("DATASETFETCH");
    // recordCount is the full row count and rowCount the number sent. For the built-in three rows
    // with maxRows 2, that gives 3 and 2, with finished "0".
    r.append_attribute("recordCount") = static_cast<unsigned long long>(ds.rows.size());
    r.append_attribute("fieldCount") = static_cast<unsigned long long>(ds.fields.size());
    r.append_attribute("rowCount") = static_cast<unsigned long long>(rows);
    r.append_attribute("headerCount") = static_cast<unsigned long long>(ds.header_values.size());
    r.append_attribute("deletedCount") = static_cast<unsigned long long>(ds.deleted.size());
    r.append_attribute("dataVersion") = ds.data_version.c_str();
    r.append_attribute("finished") = rows == ds.rows.size() ? "1" : "0";
    r.append_child("HEADER").append_child(pugi::node_cdata).set_value(list_text(ds.header_values).c_str());
    r.append_child("DELETED").append_child(pugi::node_cdata).set_value(list_text(ds.deleted).c_str());
    r.append_child("RESULT").append_child(pugi::node_cdata).set_value(result.c_str());
    return xml_text(r);
}

// Uses the same lookup and locking as fetch. The provider name is echoed back as given, whether it
// came from the config or the built-in fallback.
std::string metadata_text(ServerState& st, const std::string& provider) {
    std::lock_guard lock(st.mutex);
    Dataset fallback;
    const Dataset& ds = find(st.cfg, provider, fallback);
    pugi::xml_document doc;
    pugi::xml_node r = doc.append_child("METADATA");
    r.append_attribute("provider_name") = provider.c_str();
    add_fields(r, "fields", ds.fields);
    add_fields(r, "header", ds.header);
    add_fields(r, "params", ds.params);
    return xml_text(r);
}

} // namespace refserver
