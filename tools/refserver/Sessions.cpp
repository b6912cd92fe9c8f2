// SESSIONPROVIDER and PUBLIC: logins, the existing-session check, logout and
// certificate verification.
#include "Protocol.h"

#include <QCryptographicHash>
#include <QString>
#include <algorithm>
#include <iconv.h>

namespace refserver {

namespace {

// Lower-cases through QString so that letters outside ASCII, such as Cyrillic logins, are
// lower-cased too, which changing single bytes of the UTF-8 text would miss.
std::string lower(std::string s) {
    return QString::fromStdString(s).toLower().toStdString();
}

// "ver3:" + MD5 of the password in Windows-1251, upper-case hexadecimal.
std::string encode_password(const std::string& utf8) {
    std::string ansi;
    // If the converter cannot be opened, ansi stays empty and the digest is taken of empty input.
    iconv_t cd = iconv_open("CP1251", "UTF-8");
    if (cd != reinterpret_cast<iconv_t>(-1)) {
        std::string in = utf8;
        // Windows-1251 needs one byte per character and UTF-8 at least one, so the input size is
        // room enough; the unused tail ol is cut off after conversion. iconv stops at the first
        // character it cannot convert, keeping only what came before it.
        ansi.resize(in.size());
        char* ip = in.data();
        size_t il = in.size();
        char* op = ansi.data();
        size_t ol = ansi.size();
        iconv(cd, &ip, &il, &op, &ol);
        ansi.resize(ansi.size() - ol);
        iconv_close(cd);
    }
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(ansi), QCryptographicHash::Md5).toHex().toUpper();
    return "ver3:" + digest.toStdString();
}

// Builds a single element whose attributes keep the given order, for example SESSIONPROVIDER with
// result="ok", and returns its text.
std::string answer_root(const char* name, const std::vector<std::pair<std::string, std::string>>& attrs) {
    pugi::xml_document doc;
    pugi::xml_node r = doc.append_child(name);
    for (const auto& [k, v] : attrs)
        r.append_attribute(k.c_str()) = v.c_str();
    return xml_text(r);
}

} // namespace

std::string handle_session_provider(ServerState& st, pugi::xml_node task) {
    const std::string action = task.attribute("action").value();
    // One lock covers the whole handler, because login, crtlogin and logout change logged_in and
    // check_sessions_count reads it.
    std::lock_guard lock(st.mutex);
    const Config& cfg = st.cfg;
    if (action == "check_sessions_count") {
        const std::string login = task.attribute("LOGIN").value();
        std::string exists = cfg.session_exists;
        // "auto" answers from the logins recorded in logged_in; any other configured value is
        // passed through as it stands.
        if (exists == "auto")
            exists = st.logged_in.count(lower(login)) ? "1" : "0";
        return answer_root("SESSIONPROVIDER", {{"session_already_exists", exists},
                                               {"can_overwrite_session", cfg.can_overwrite}});
    }
    if (action == "login") {
        const std::string login = task.attribute("LOGIN").value();
        // With no users configured, every login is accepted without a password check; otherwise
        // names compare case-insensitively and PASSWORD must equal the ver3 encoding of the
        // configured password.
        if (!cfg.users.empty()) {
            auto it = std::find_if(cfg.users.begin(), cfg.users.end(),
                                   [&](const auto& u) { return lower(u.first) == lower(login); });
            if (it == cfg.users.end() || encode_password(it->second) != task.attribute("PASSWORD").value())
                throw ProtocolError(1, "Неверное имя пользователя или пароль");
        }
        st.logged_in.insert(lower(login));
        // Every login is given the same configured session id.
        return answer_root("SESSIONPROVIDER",
                           {{"SESSION_ID", std::to_string(cfg.session_id)}, {"USER_NAME", login}});
    }
    if (action == "crtlogin") {
        std::string user = task.attribute("LOGIN").value();
        // crtlogin checks no password; an empty LOGIN takes the configured certificate user name.
        if (user.empty())
            user = cfg.cert_user_name;
        st.logged_in.insert(lower(user));
        return answer_root("SESSIONPROVIDER",
                           {{"SESSION_ID", std::to_string(cfg.session_id)}, {"USER_NAME", user}});
    }
    if (action == "logout") {
        if (std::string(task.attribute("SESSION_ID").value()) != std::to_string(cfg.session_id))
            throw ProtocolError(8, "Сессия не найдена");
        // Logout forgets all logins, not just the caller's, since every session shares the one id.
        st.logged_in.clear();
        return answer_root("SESSIONPROVIDER", {{"result", "ok"}});
    }
    throw ProtocolError(5, "Неизвестное действие SESSIONPROVIDER: " + action);
}

std::string handle_public(ServerState&, pugi::xml_node task) {
    const std::string action = task.attribute("action").value();
    // Only the presence of cert is checked; any non-empty value is answered as verified.
    if (action == "verify_cert") {
        if (std::string(task.attribute("cert").value()).empty())
            throw ProtocolError(9, "Сертификат не передан");
        return answer_root("PUBLIC", {{"verified", "1"}});
    }
    throw ProtocolError(5, "Неизвестное действие PUBLIC: " + action);
}

} // namespace refserver
