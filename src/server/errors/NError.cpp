/*
 * Builds ENError exceptions from plain failure texts and from server error documents, and writes
 * ignore_exception requests into task documents. CreateFromServerResult parses an answer, reads
 * its ignore entries through TIgnoreParams::Load and its code attribute, and keeps the raw answer.
 * AssignIgnoreParams later hands the collected entries and the code to TIgnoreParams::AssignAll,
 * which appends the requests to a task root.
 */
#include "server/errors/NError.h"

#include "common/SysUtils.h"
#include "common/Variants.h"
#include "common/XMLUtils.h"

namespace qub {

namespace {

const QString kAlterMsgMarker = QStringLiteral("<ALTERMSG>");
const QString kExInfoMarker = QStringLiteral("<EXINFO>");

// Characters 5 to 8 of a "QUB-nnnn" text as a decimal code; -1 when they are not one.
int codeFromQubText(const QString& text) {
    // mid(4, 4) skips the four-character prefix: for "QUB-0042 text" it reads "0042", so the code
    // is 42. A text too short or not numeric there gives -1.
    int code = -1;
    return TryStrToInt(text.mid(4, 4), code) ? code : -1;
}

} // namespace

bool TIgnoreParams::Load(const XmlNode& data) {
    const XmlNode outer = FindChildElement(data, QStringLiteral("IGNORE_PARAMS"));
    if (!outer)
        return false;
    // Entries are IGNORE_PARAMS elements nested inside the outer IGNORE_PARAMS, read in document
    // order. Load answers true whenever the outer one exists, even if it holds no entries.
    for (XmlNode e = FindChildElement(outer, QStringLiteral("IGNORE_PARAMS")); e; e = NextSameNameElement(e))
        append(
            {VarToStr(e.attribute(QStringLiteral("CODE"))), VarToStr(e.attribute(QStringLiteral("PARAM")))});
    return true;
}

XmlNode TIgnoreParams::AssignParam(XmlNode taskData, const QString& code) {
    XmlNode e = taskData.appendElement(QStringLiteral("ignore_exception"));
    e.setAttribute(QStringLiteral("id"), code);
    return e;
}

XmlNode TIgnoreParams::AssignParam(XmlNode taskData, const QString& code, const QString& param) {
    XmlNode e = AssignParam(taskData, code);
    e.setAttribute(QStringLiteral("param"), param);
    return e;
}

ENError::ENError(const QString& source, const QString& msg, const QString& info, int code)
    : Exception(source), FCode(code), FMsg(msg), FInfo(info) {}

ENError::ENError(const QString& msg, const QString& info) : ENError(msg, msg, info, -1) {}

// Example: "A<ALTERMSG>B<EXINFO>C" gives message "A", details "B", parameters "C". "A<EXINFO>C"
// gives message "A", no details, parameters "C". A text with neither marker becomes the whole
// message. The full text always stays the source text.
ENError::ENError(const QString& msg, int code) : Exception(msg), FCode(code) {
    QString rest = msg;
    QString message;
    const qsizetype p = msg.indexOf(kAlterMsgMarker);
    const bool hasAlter = p >= 0;
    if (hasAlter) {
        message = msg.left(p);
        rest = msg.mid(p + kAlterMsgMarker.size());
    }
    QString head = rest;
    const qsizetype q = rest.indexOf(kExInfoMarker);
    if (q >= 0) {
        head = rest.left(q);
        FParams = rest.mid(q + kExInfoMarker.size());
    }
    if (hasAlter)
        FInfo = head;
    else
        message = head;
    FMsg = message;
}

ENError ENError::CreateFromServerResult(const QString& msg) {
    const XmlNode doc = XmlNode::Parse(msg);
    const XmlNode root = doc ? doc.documentElement() : XmlNode();
    if (!root) {
        // An answer that does not parse keeps the whole text as source and message. Its code comes
        // from the "QUB-nnnn" position, or -1.
        ENError e(QStringLiteral("Произошла серверная ошибка \r") + msg, codeFromQubText(msg));
        e.FResponseData = msg;
        return e;
    }
    TIgnoreParams ignore;
    const bool ignorable = ignore.Load(root);
    int code = -1;
    // A missing, non-integer or zero code attribute all end as -1.
    if (!TryStrToInt(VarToStr(root.attribute(QStringLiteral("code"))), code) || code == 0)
        code = -1;
    ENError e(msg, GetElementCDataText(root, QStringLiteral("MESSAGE")),
              GetElementCDataText(root, QStringLiteral("ALTERMSGE")), code);
    e.FParams = GetElementCDataText(root, QStringLiteral("PARAMS"));
    e.FResponseData = msg;
    e.FIgnoreParams = ignore;
    e.FIgnorable = ignorable;
    return e;
}

QString ENError::Msg() const {
    return FMsg.isEmpty() ? Message() : FMsg;
}

void ENError::AddIgnoreParam(const QString& code, const QString& param) {
    FIgnoreParams.append({code, param});
}

void TIgnoreParams::AssignAll(XmlNode taskData, const QList<TIgnoreParam>& entries, int errorCode,
                              bool codeOnly) {
    bool any = false;
    for (const TIgnoreParam& p : entries) {
        if (p.Code.isEmpty())
            continue;
        any = true;
        if (codeOnly)
            AssignParam(taskData, p.Code);
        else
            AssignParam(taskData, p.Code, p.Param);
    }
    // Example: entries [{"", "x"}] with errorCode 8 produce one element id="8". A code of -1 is
    // written as id="-1" too.
    if (!any)
        AssignParam(taskData, QString::number(errorCode));
}

void ENError::AssignIgnoreParams(XmlNode taskData, bool codeOnly) const {
    TIgnoreParams::AssignAll(taskData, FIgnoreParams, FCode, codeOnly);
}

} // namespace qub
