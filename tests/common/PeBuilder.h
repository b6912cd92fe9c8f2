#pragma once
// Builds small Windows PE images in memory for the version-resource tests:
// a PE32 or PE32+ image with one .rsrc section that holds a VERSIONINFO
// resource (or only some other resource), byte for byte as Windows lays it out.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace qub::test {

struct VersionFixture {
    quint32 fileVersionMS = 0;
    quint32 fileVersionLS = 0;
    quint32 productVersionMS = 0;
    quint32 productVersionLS = 0;
    quint16 language = 0x0419;
    quint16 codePage = 0x04E3;
    // Upper-case hexadecimal digits in the string table key, as some tools write it.
    bool upperCaseTableKey = false;
    bool withTranslation = true;
    QList<QPair<QString, QString>> strings;
};

// The VS_VERSIONINFO block of a version resource.
QByteArray buildVersionResource(const VersionFixture& fixture);

// A whole PE image whose resource section holds the given version resource
// (type 16); with an empty one, the section holds only an icon-group resource.
QByteArray buildPeImage(const QByteArray& versionResource, bool pe32Plus = false);

} // namespace qub::test
