#pragma once

#include "office/DocumentModel.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

std::unique_ptr<QObject> makeDocumentPlannerTest();
std::unique_ptr<QObject> makeCachedTranslationTest();
std::unique_ptr<QObject> makeOfficeRoundTripTest();
std::unique_ptr<QObject> makeDoctoolPlanTest();
std::unique_ptr<QObject> makeDocumentRepairsTest();

namespace OfficeTranslationFixtures {

// A body paragraph of word/document.xml, keyed like extraction keys it.
DocumentTextUnit unit(int index, const QString &text, DocumentUnitKind kind = DocumentUnitKind::Body);
QList<DocumentTextUnit> units(const QStringList &texts);
// The committed Office packages of the package tests (tests/office/data)
// that extraction reads.
QStringList packages();

} // namespace OfficeTranslationFixtures
