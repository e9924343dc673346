#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

std::unique_ptr<QObject> makeDocumentRecordsTest();
std::unique_ptr<QObject> makeOoxmlPackageTest();
std::unique_ptr<QObject> makeOoxmlExtractionTest();
std::unique_ptr<QObject> makeOfficeDoctoolTest();
std::unique_ptr<QObject> makeOoxmlXmlWriterTest();
std::unique_ptr<QObject> makeOoxmlRewriteTest();
std::unique_ptr<QObject> makeOoxmlRewritePackagesTest();

namespace OfficeTestFiles {

QString dataDir();     // tests/office/data: small committed packages
QString fixtureScript(const QString &name);
// Damaged and unusual packages written once per run by make_bad_packages.py
// (with the 70,000-entry one); empty with *error set when generation failed.
QString badPackagesDir(QString *error);
// The entries of a ZIP file as Python's zipfile reads them, one object each.
QList<QJsonObject> pythonZipEntries(const QString &path, QString *error);

} // namespace OfficeTestFiles
